// The text conversions: round trips, the escaped bytes of non-UTF-8 names, code pages.

#include <gtest/gtest.h>

#include <string>

#include "imaging/text.h"

namespace {

using imaging::CodePageToUtf32;
using imaging::Utf16LEToUtf32;
using imaging::Utf16ToUtf8;
using imaging::Utf32ToUtf8;
using imaging::Utf8ToUtf16;

TEST(Text, Utf8RoundTripsEveryByteString) {
    const std::string cases[] = {
        "plain.bmp",
        "\xE7\x94\xBB\xE5\x83\x8F.png",  // 画像: three-byte sequences
        "\xF0\x9F\x98\x80",              // a code point beyond the BMP
        "lat\xE9.bmp",                   // Latin-1, not UTF-8
        "\xC0\xAF",                      // overlong '/'
        "\xED\xA0\x80",                  // an encoded surrogate
        "\xE7\x94",                      // a sequence cut short
        "\xFF\xFE\x80",
    };
    for (const std::string& s : cases) {
        SCOPED_TRACE(s);
        EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s);
    }
}

TEST(Text, ConvertsWellFormedText) {
    EXPECT_EQ(Utf8ToUtf16("\xE7\x94\xBB"), u"\u753B");
    EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
    EXPECT_EQ(Utf8ToUtf16("lat\xE9"), std::u16string(u"lat") + char16_t(0xDCE9));
    EXPECT_EQ(Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
    // A lone surrogate that is not an escaped byte cannot be spelt in UTF-8.
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(Utf32ToUtf8(std::u32string(U"a\0b", 3)), "ab");
    EXPECT_EQ(Utf32ToUtf8(std::u32string(1, char32_t(0x110000))), "\xEF\xBF\xBD");
}

TEST(Text, Utf16LEKeepsOneCodePointPerUnit) {
    const uint8_t bytes[] = {'A', 0, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xDC, 'z'};  // A, U+1F600, lone low, odd byte
    EXPECT_EQ(Utf16LEToUtf32(bytes), (std::u32string{U'A', U'\U0001F600', U'\0', U'\uFFFD'}));
}

TEST(Text, CodePages) {
    const uint8_t bytes[] = {'a', 0x80, 0x81, 0x9F, 0xE9};
    EXPECT_EQ(CodePageToUtf32(bytes), (std::u32string{U'a', U'\u20AC', U'\uFFFD', U'\u0178', U'\u00E9'}));
    const uint8_t cyrillic[] = {0xC0};
    EXPECT_EQ(CodePageToUtf32(cyrillic, 1251), std::u32string(1, U'\u0410'));
    EXPECT_EQ(CodePageToUtf32(cyrillic, 99999), std::u32string(1, U'\u00C0'));  // unknown: 1252
}

}  // namespace
