/*
 * Converts text between UTF-8, UTF-16 and UTF-32, and decodes UTF-16LE bytes and single-byte code
 * pages to UTF-32. Utf8ToUtf16 keeps each byte that is not well-formed UTF-8 as a lone unit 0xDC80
 * to 0xDCFF, and Utf16ToUtf8 turns such units back into bytes, so any byte string survives that
 * round trip. The UTF-32 routes have no such escape and put U+FFFD in place of what they cannot
 * convert.
 */
#include "imaging/text.h"

#include <iconv.h>

namespace imaging {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Does no checking: callers replace surrogates and values past U+10FFFF first. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D give D83D and its low ten bits 0x200 give
// DE00.
void AppendUtf16(std::u16string& out, uint32_t c) {
    if (c >= 0x10000) {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
        out += static_cast<char16_t>(c);
    }
}

// The length of the well-formed UTF-8 sequence at `s[i]`, or 0 when there is none.
// Overlong forms, surrogates and values past U+10FFFF are not well formed.
size_t SequenceAt(std::string_view s, size_t i, uint32_t& c) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
    const uint8_t lead = byte(0);
    // C0 and C1 could only begin overlong forms, and F5 and above only values past U+10FFFF, so
    // they start nothing.
    size_t length = lead < 0x80        ? 1
        : lead >= 0xC2 && lead <= 0xDF ? 2
        : lead >= 0xE0 && lead <= 0xEF ? 3
        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                       : 0;
    // Must come before the loop, which reads length bytes from i without checking the end.
    if (length == 0 || length > s.size() - i) return 0;
    // The mask strips the length marker from the lead: for three bytes, 0x7F >> 3 leaves the low
    // four bits.
    c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
        c = c << 6 | (byte(k) & 0x3F);
    }
    static constexpr uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below the 0x800 a three-byte
    // form needs.
    if (c < kSmallest[length] || c > 0x10FFFF || IsSurrogate(c)) return 0;
    return length;
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            out += static_cast<char>(c - 0xDC00);  // an escaped raw byte
            continue;
        } else if (IsSurrogate(c)) {
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t c = 0;
        const size_t length = SequenceAt(text, i, c);
        if (length == 0) {
            // Only one byte is consumed, so decoding resumes at the very next: E2 41 becomes DCE2
            // and then a plain A.
            out += static_cast<char16_t>(0xDC00 + static_cast<uint8_t>(text[i++]));
            continue;
        }
        AppendUtf16(out, c);
        i += length;
    }
    return out;
}

std::string Utf32ToUtf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        // Drops the zeros that Utf16LEToUtf32 puts after a joined pair, along with any other zero.
        if (c == 0) continue;
        AppendUtf8(out, c > 0x10FFFF || IsSurrogate(c) ? kReplacement : c);
    }
    return out;
}

std::u32string Utf16LEToUtf32(std::span<const uint8_t> bytes) {
    std::u32string out;
    // An odd last byte is ignored.
    const size_t units = bytes.size() / 2;
    out.reserve(units);
    const auto unit = [&](size_t k) { return static_cast<uint32_t>(bytes[2 * k] | bytes[2 * k + 1] << 8); };
    for (size_t k = 0; k < units; ++k) {
        const uint32_t u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
            out += static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (unit(++k) - 0xDC00));
            // The filler keeps one output element per input unit, so index k means the same place
            // in both.
            out += U'\0';
        } else {
            out += IsSurrogate(u) ? kReplacement : static_cast<char32_t>(u);
        }
    }
    return out;
}

std::u32string CodePageToUtf32(std::span<const uint8_t> bytes, uint32_t codePage) {
    if (codePage < 1250 || codePage > 1258) codePage = 1252;
    const std::string name = "CP" + std::to_string(codePage);
    std::u32string out;
    out.reserve(bytes.size());
    iconv_t cd = iconv_open("UTF-32LE", name.c_str());
    for (uint8_t b : bytes) {
        // One byte at a time: a single-byte code page maps each byte alone, and a byte
        // it leaves undefined then costs only itself.
        char32_t c = b < 0x80 ? b : kReplacement;
        // If iconv_open failed, ASCII still comes through and every byte from 0x80 up becomes
        // U+FFFD.
        if (b >= 0x80 && cd != reinterpret_cast<iconv_t>(-1)) {
            char in = static_cast<char>(b);
            uint8_t utf32[4];
            char* inPtr = &in;
            char* outPtr = reinterpret_cast<char*>(utf32);
            size_t inLeft = 1, outLeft = sizeof utf32;
            if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1) && outLeft == 0)
                c = utf32[0] | utf32[1] << 8 | utf32[2] << 16 | static_cast<char32_t>(utf32[3]) << 24;
            // Resets the converter, so that a byte it refused leaves no state behind for the next.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
        out += c;
    }
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    return out;
}

}  // namespace imaging
