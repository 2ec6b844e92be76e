#pragma once

// The library's one place for text conversions: UTF-8, UTF-16 and UTF-32 between
// each other, and the code pages that metafile text is written in.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace imaging {

// UTF-16 to UTF-8. A lone surrogate U+DC80..U+DCFF stands for the raw byte 0x80..0xFF
// of a name that was not UTF-8 (see Utf8ToUtf16) and is written back as that byte; any
// other lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16. A byte that does not start a well-formed sequence becomes the lone
// surrogate U+DC00 + byte, so any byte string survives the round trip through
// Utf16ToUtf8 unchanged: file names are bytes, and not every name is UTF-8.
std::u16string Utf8ToUtf16(std::string_view text);

// UTF-32 to UTF-8. Nulls are dropped; values that are not scalar values become U+FFFD.
std::string Utf32ToUtf8(std::u32string_view text);

// Little-endian UTF-16 bytes (an odd last byte is ignored) to UTF-32 with one code
// point per code unit: a surrogate pair gives its code point followed by a null, so
// per-unit advances stay aligned. Lone surrogates become U+FFFD.
std::u32string Utf16LEToUtf32(std::span<const uint8_t> bytes);

// Bytes in a single-byte Windows code page (1250-1258, or 0 for the default 1252) to
// UTF-32 through iconv. Bytes the code page leaves undefined become U+FFFD; an unknown
// code page reads as 1252.
std::u32string CodePageToUtf32(std::span<const uint8_t> bytes, uint32_t codePage = 0);

}  // namespace imaging
