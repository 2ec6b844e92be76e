#pragma once

// The symbol fonts' characters as Unicode. Records written with Symbol, Wingdings,
// Wingdings 2, Wingdings 3 or Webdings carry the fonts' own codes (0x20-0xFF, or the same
// in the private-use block U+F020-U+F0FF); drawn in any other font those would show as the
// Latin letters of the codes.

#include <string_view>

namespace imaging::metafile {

enum class SymbolFont { kNone, kSymbol, kWingdings, kWingdings2, kWingdings3, kWebdings };

// The symbol font a face name (any case) names, or kNone.
SymbolFont SymbolFontOf(std::string_view face);
// What the font draws for `c`; `c` itself where it has no Unicode equivalent.
char32_t SymbolToUnicode(SymbolFont font, char32_t c);

// An installed face that holds the symbols' Unicode characters.
inline constexpr const char* kSymbolFace = "Symbola";

}  // namespace imaging::metafile
