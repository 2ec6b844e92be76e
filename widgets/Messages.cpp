/*
 * Turns library statuses, library reasons and errno values into text for the user. English source
 * texts serve as keys into the translation catalogues, and a reason then has its format and
 * arguments filled in. An errno value without a sentence here goes to the C library, whose text is
 * produced in the locale MessageLocale picks and converted by Decode. That locale is the only
 * state kept between calls.
 */
#include "Messages.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// %1 is the format, %2, %3 ... the arguments. A translation may leave out an argument that
// only the English needs (a codec library's own English words).
QString Fill(const QString& text, const QString& format, const std::vector<std::string>& args) {
    // One pass over the text, so a percent sign inside an argument is not expanded again. With
    // format "PNG" and the single argument "7", "%1 has %2 of %3" gives "PNG has 7 of %3": for %3,
    // n - 2 is 1, not below the size 1, so it stays as written.
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Only one digit counts: "%12" is %1 followed by a 2. A percent sign at the very end gets
        // -1 and is copied.
        const int n = i + 1 < text.size() ? text[i + 1].digitValue() : -1;
        if (text[i] == QLatin1Char('%') && n == 1) {
            out += format;
        } else if (text[i] == QLatin1Char('%') && n >= 2 && size_t(n - 2) < args.size()) {
            out += QString::fromStdString(args[size_t(n - 2)]);
        } else {
            out += text[i];
            continue;
        }
        ++i;
    }
    return out;
}

// The user's locale from the environment, as the C library reads it; "C" when it is not
// installed or the program has no catalogue for its language (a German system text inside
// an English sentence helps nobody).
locale_t MessageLocale() {
    // Made at the first call and kept, so a later change of the environment has no effect.
    static const locale_t locale = [] {
        const QString language = QLocale::system().name().section(QLatin1Char('_'), 0, 0);
        const bool ours = QFile::exists(QStringLiteral(":/i18n/imageresize_%1.qm").arg(language));
        // LC_CTYPE is needed beside LC_MESSAGES: it supplies the codeset that SystemText passes to
        // Decode.
        locale_t own = ours ? ::newlocale(LC_MESSAGES_MASK | LC_CTYPE_MASK, "", locale_t(0)) : locale_t(0);
        return own ? own : ::newlocale(LC_ALL_MASK, "C", locale_t(0));
    }();
    return locale;
}

// Text in the codeset `codeset` names, as UTF-16; bytes iconv cannot convert are dropped.
QString Decode(const char* text, const char* codeset) {
    iconv_t cd = ::iconv_open("UTF-8", codeset);
    // When iconv does not know the codeset, each byte becomes one character, which keeps ASCII
    // readable.
    if (cd == iconv_t(-1)) return QString::fromLatin1(text);
    // Reserves four output bytes per input byte. On EILSEQ the loop steps over one byte and goes
    // on; another error, such as a sequence cut off at the end, stops it and keeps what was
    // converted so far.
    std::string in(text), out(in.size() * 4 + 4, '\0');
    char* from = in.data();
    char* to = out.data();
    size_t left = in.size(), room = out.size();
    while (left > 0 && ::iconv(cd, &from, &left, &to, &room) == size_t(-1) && errno == EILSEQ) ++from, --left;
    ::iconv_close(cd);
    return QString::fromUtf8(out.data(), to - out.data());
}

// The C library's text for `error` in the message locale.
QString SystemText(int error) {
    const locale_t locale = MessageLocale();
    // Creating even the "C" locale can fail; the bare number then stands in.
    if (!locale) return QStringLiteral("error %1").arg(error);
    return Decode(::strerror_l(error, locale), ::nl_langinfo_l(CODESET, locale));
}

}  // namespace

QString StatusPhrase(imaging::Status status) {
    // The English text is the lookup key, and translate returns it unchanged when no translation
    // is found.
    return QCoreApplication::translate("Status", imaging::StatusText(status));
}

QString ReasonPhrase(imaging::Status status, const imaging::Reason& reason, const std::string& english) {
    const auto texts = imaging::ReasonTexts();
    if (reason.code < 0 || size_t(reason.code) >= texts.size()) {
        const QString phrase = StatusPhrase(status);
        return english.empty() ? phrase : QStringLiteral("%1 (%2)").arg(phrase, QString::fromStdString(english));
    }
    const QString format = QString::fromStdString(reason.format);
    // The placeholder is put in front rather than the name itself, so Fill inserts the name
    // untouched: "is damaged" with "PNG" becomes "%1 is damaged", then "PNG is damaged".
    QString text = QCoreApplication::translate("Reason", texts[size_t(reason.code)]);
    // The English text follows the format's name; a translation places it with %1.
    if (!text.contains(QLatin1String("%1")) && !format.isEmpty()) text = QStringLiteral("%1 ") + text;
    return Fill(text, format, reason.args);
}

QString SystemErrorText(int error) {
    switch (error) {
        case ENOENT: return QCoreApplication::translate("SystemError", "There is no such file or folder.");
        case ENOTDIR: return QCoreApplication::translate("SystemError", "A part of the path is not a folder.");
        case EISDIR: return QCoreApplication::translate("SystemError", "It is a folder.");
        case EACCES: return QCoreApplication::translate("SystemError", "Permission denied.");
        case EPERM: return QCoreApplication::translate("SystemError", "The operation is not permitted.");
        case EROFS: return QCoreApplication::translate("SystemError", "The file system is read-only.");
        case ENOSPC: return QCoreApplication::translate("SystemError", "There is no space left on the disk.");
        case EDQUOT: return QCoreApplication::translate("SystemError", "The disk quota is used up.");
        case EFBIG: return QCoreApplication::translate("SystemError", "The file would be too large.");
        case EIO: return QCoreApplication::translate("SystemError", "An input/output error occurred.");
        case ELOOP: return QCoreApplication::translate("SystemError", "The path has too many symbolic links.");
        case ENAMETOOLONG: return QCoreApplication::translate("SystemError", "The name is too long.");
        case ETXTBSY: return QCoreApplication::translate("SystemError", "The file is a program that is running.");
        case EBUSY: return QCoreApplication::translate("SystemError", "The file is busy.");
        case EMFILE:
        case ENFILE: return QCoreApplication::translate("SystemError", "Too many files are open.");
        case ENOMEM: return QCoreApplication::translate("SystemError", "There is not enough memory.");
        case ENXIO:
        case ENODEV: return QCoreApplication::translate("SystemError", "The device is not there.");
        case EAGAIN: return QCoreApplication::translate("SystemError", "The file is not ready to be read.");
        case ESTALE: return QCoreApplication::translate("SystemError", "The network file is no longer there.");
        case EOVERFLOW: return QCoreApplication::translate("SystemError", "The file is too large to open.");
        case EXDEV: return QCoreApplication::translate("SystemError", "The file is on another file system.");
    }
    // Errors without a case above take the C library's words.
    return SystemText(error);
}
