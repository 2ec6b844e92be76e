/*
 * Checks the sentences a user gets when decoding or file access fails, in English and in Japanese.
 * Bytes are decoded, or a failure is recorded by hand, and its status, reason and library text go
 * through ReasonPhrase to be compared with the expected words. The installed translation is state
 * shared through Application, so a test reads the English first and then creates a Catalogue,
 * whose end brings the source texts back. System errors are checked the same way by their number,
 * with one test that depends on the locale in the environment.
 */
#include <gtest/gtest.h>
#include <locale.h>

#include <QCoreApplication>
#include <QLocale>
#include <QRegularExpression>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Messages.h"
#include "TApplication.h"
#include "codecs/codecs.h"
#include "imaging/reason.h"
#include "imaging/status.h"
#include "pixels.h"

namespace {

const QLocale kJapanese(QLocale::Japanese, QLocale::Japan);

// The catalogue of `locale` while it lives; the source texts again afterwards.
struct Catalogue {
    // The destructor undoes the load, so a failed ASSERT, which returns early, still leaves the
    // next test with the source texts.
    explicit Catalogue(const QLocale& locale) { Application->LoadTranslations(locale); }
    ~Catalogue() { Application->LoadTranslations(QLocale::c()); }
};

// What a decode of `bytes` says, as the window words it.
QString DecodeFailure(const std::vector<uint8_t>& bytes, std::string* english = nullptr) {
    imaging::Image image;
    const imaging::Status status = imaging::DecodeAny(imaging::ByteView(bytes.data(), bytes.size()), image);
    EXPECT_NE(status, imaging::Status::Ok);
    if (english) *english = image.error;
    // The library's English goes along as the third argument because a reason outside the table
    // has no sentence of its own to translate.
    return ReasonPhrase(status, image.reason, image.error);
}

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A BMP header declaring width x height at 24 bits, without pixels.
std::vector<uint8_t> BmpHeader(uint32_t width, uint32_t height) {
    // 54 bytes are the 14-byte file header and the 40-byte info header; fields not set below stay
    // zero.
    std::vector<uint8_t> b(54, 0);
    auto put32 = [&b](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    };
    b[0] = 'B', b[1] = 'M';
    // Offset 2 is the file size, 10 the start of the pixels, 14 the info header's size, then width
    // and height. Both sizes of 54 say that the pixels would start where the file ends.
    put32(2, 54), put32(10, 54), put32(14, 40), put32(18, width), put32(22, height);
    b[26] = 1, b[28] = 24;
    return b;
}

}  // namespace

TEST(MessageTable, EveryReasonAndStatusHasAJapaneseSentenceThatPlacesTheFormat) {
    Catalogue japanese(kJapanese);
    for (const char* text : imaging::ReasonTexts()) {
        SCOPED_TRACE(text);
        const QString source = QString::fromUtf8(text);
        const QString translated = QCoreApplication::translate("Reason", text);
        ASSERT_NE(translated, source) << "no Japanese for this reason";
        // A reason that follows a format's name says where the name goes in Japanese.
        const bool afterFormat = QRegularExpression(QStringLiteral("^(has|is|needs) ")).match(source).hasMatch();
        // %1 is where the format's name goes. A reason such as "is cut short" needs it, while "the
        // file is empty" has no name to place.
        EXPECT_EQ(translated.contains(QLatin1String("%1")), afterFormat) << translated.toStdString();
        EXPECT_TRUE(translated.contains(QRegularExpression(QStringLiteral("[\\x{3040}-\\x{30ff}]"))))
            << "a sentence in kana: " << translated.toStdString();
    }
    // The loop relies on the Status values being consecutive from Ok to Aborted; a status added
    // after Aborted would not be checked.
    for (int s = int(imaging::Status::Ok); s <= int(imaging::Status::Aborted); ++s) {
        const char* text = imaging::StatusText(imaging::Status(s));
        SCOPED_TRACE(text);
        EXPECT_NE(StatusPhrase(imaging::Status(s)), QString::fromUtf8(text));
    }
}

TEST(MessageTable, EachFailureIsWordedInEnglishAndJapanese) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* english;  // the library's own text, which the English window shows too
        const char* japanese;
    };
    // The 8-byte PNG signature, a chunk length of 13 and the first two letters of IHDR: enough to
    // be recognised as PNG, too little to hold its header.
    const std::vector<uint8_t> cutPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H'};
    const Case cases[] = {
        {"an empty file", {}, "the file is empty", "ファイルが空です"},
        {"not a picture", Bytes("just some text"), "not a picture format this program reads",
         "このプログラムが読める画像形式ではありません"},
        {"over the pixel limit", BmpHeader(65536, 65536),
         "BMP is 65536 × 65536 pixels, more than this program decodes (1,073,741,824 pixels, 16,777,216 along a side)",
         "BMP の画像は 65536 × 65536 画素で、このプログラムが展開できる大きさ (1,073,741,824 画素、一辺 16,777,216 "
         "画素) を超えています"},
        {"a bad field", BmpHeader(0, 4), "BMP has invalid width", "BMP の幅が不正です"},
        {"a PNG cut short", cutPng, "PNG is cut short", "PNG のファイルが途中で切れています"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string english;
        // This must run before the Catalogue below exists. That object ends with the loop body, so
        // the next case starts in English again.
        EXPECT_EQ(DecodeFailure(c.bytes, &english), QString::fromUtf8(c.english));
        EXPECT_EQ(english, c.english) << "the command line's text";
        Catalogue japanese(kJapanese);
        EXPECT_EQ(DecodeFailure(c.bytes), QString::fromUtf8(c.japanese));
    }
}

TEST(MessageTable, AnArgumentOnlyTheEnglishNeedsIsLeftOutOfTheJapanese) {
    imaging::Image image;
    // The list fills the placeholders from %2 on, %1 being the format. The Japanese sentence has
    // no %2, so the detail drops out instead of appearing in English.
    imaging::Fail(image, imaging::Status::CorruptData, "JPEG", "is damaged: %2", {"Bogus marker length"});
    EXPECT_EQ(image.error, "JPEG is damaged: Bogus marker length");
    EXPECT_EQ(ReasonPhrase(imaging::Status::CorruptData, image.reason),
              QStringLiteral("JPEG is damaged: Bogus marker length"));
    Catalogue japanese(kJapanese);
    EXPECT_EQ(ReasonPhrase(imaging::Status::CorruptData, image.reason), QString::fromUtf8("JPEG が壊れています"));
}

TEST(MessageTable, AnUnlistedReasonFallsBackOnTheStatusWithItsEnglish) {
    imaging::Image image;
    imaging::Fail(image, imaging::Status::CorruptData, "XYZ", "has a reason nobody listed");
    // A code of -1 marks a text that is not in the table, which leaves the phrase to be built from
    // the status with the English in brackets.
    EXPECT_EQ(image.reason.code, -1);
    EXPECT_EQ(ReasonPhrase(imaging::Status::CorruptData, image.reason, image.error),
              QStringLiteral("damaged file (XYZ has a reason nobody listed)"));
}

TEST(SystemErrors, TheErrorsAFileOpenOrSaveMeetsAreTheProgramsOwnWords) {
    const int errors[] = {ENOENT,       ENOTDIR, EISDIR, EACCES, EPERM,  EROFS, ENOSPC, EDQUOT, EFBIG,     EIO,  ELOOP,
                          ENAMETOOLONG, ETXTBSY, EBUSY,  EMFILE, ENOMEM, ENXIO, EAGAIN, ESTALE, EOVERFLOW, EXDEV};
    for (int error : errors) {
        SCOPED_TRACE(std::strerror(error));
        const QString english = SystemErrorText(error);
        EXPECT_TRUE(english.endsWith(QLatin1Char('.'))) << english.toStdString();
        Catalogue japanese(kJapanese);
        const QString translated = SystemErrorText(error);
        // A sentence missing from the catalogue would come back as its English source, which this
        // comparison catches.
        EXPECT_NE(translated, english);
        EXPECT_TRUE(translated.endsWith(QString::fromUtf8("。"))) << translated.toStdString();
    }
    EXPECT_EQ(SystemErrorText(ENOENT), QStringLiteral("There is no such file or folder."));
    Catalogue japanese(kJapanese);
    EXPECT_EQ(SystemErrorText(EISDIR), QString::fromUtf8("フォルダーです。"));
}

// Run under ja_JP.EUC-JP and de_DE.UTF-8 as well (see CMakeLists.txt): the system's own text
// for a rare error is decoded from the locale's codeset, and is English where the program
// has no catalogue for the language.
TEST(SystemErrorsInThisLocale, ARareErrorIsTheSystemsTextInTheProgramsLanguage) {
    const char* lang = std::getenv("LC_ALL");
    if (!lang || !*lang || std::strcmp(lang, "C") == 0) GTEST_SKIP() << "run by the locale tests";
    // Created just to learn whether the system has this locale, and freed at once.
    locale_t installed = ::newlocale(LC_ALL_MASK, lang, locale_t(0));
    if (!installed) GTEST_SKIP() << lang << " is not installed (localedef -i ja_JP -f EUC-JP ja_JP.EUC-JP)";
    ::freelocale(installed);
    // The same text read independently: from the UTF-8 form of the language, or in English.
    const bool japanese = QLocale::system().language() == QLocale::Japanese;
    locale_t reference = ::newlocale(LC_ALL_MASK, japanese ? "ja_JP.UTF-8" : "C", locale_t(0));
    if (!reference) GTEST_SKIP() << "ja_JP.UTF-8 is not installed";
    // Reading as UTF-8 suits both references: ja_JP.UTF-8 yields UTF-8, and the C locale's
    // messages are ASCII.
    const QString expected = QString::fromUtf8(::strerror_l(ENOTUNIQ, reference));
    ::freelocale(reference);
    Application->Initialize();
    const QString text = SystemErrorText(ENOTUNIQ);
    // No Catalogue is used here, so the source texts are put back by hand, before any expectation.
    Application->LoadTranslations(QLocale::c());
    EXPECT_EQ(text, expected);
    if (japanese) {
        // Without this, a system lacking the Japanese message would give English on both sides and
        // pass.
        EXPECT_NE(text, QStringLiteral("Name not unique on network"));
    }
}
