#include "FileNames.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cstdlib>

namespace {

QString& ChosenFolder() {
    static QString folder;
    return folder;
}

// True when `folder` is an absolute path to the directory `here` describes.
bool Names(const QString& folder, const struct stat& here) {
    struct stat st {};
    return QDir::isAbsolutePath(folder) && ::stat(QFile::encodeName(folder).constData(), &st) == 0 &&
        st.st_dev == here.st_dev && st.st_ino == here.st_ino;
}

}  // namespace

QString CurrentFolder() {
    struct stat here {};
    if (::stat(".", &here) == 0)
        for (const QString& folder : {ChosenFolder(), qEnvironmentVariable("PWD")})
            if (Names(folder, here)) return QDir::cleanPath(folder);
    // Once the directory has been deleted it has no path, and getcwd says so.
    char* physical = ::getcwd(nullptr, 0);
    const QString folder = physical && physical[0] == '/' ? QFile::decodeName(physical) : QString();
    std::free(physical);
    return folder;
}

bool SetCurrentFolder(const QString& folder) {
    if (!QDir::setCurrent(folder)) return false;
    ChosenFolder() = QDir::isAbsolutePath(folder) ? folder : QString();
    return true;
}

QString ExpandFileName(const QString& fileName) {
    QString absolute = fileName;
    if (!QDir::isAbsolutePath(fileName)) {
        const QString current = CurrentFolder();
        if (current.isEmpty()) return {};
        absolute = current + QLatin1Char('/') + fileName;
    }
    QStringList parts;
    for (const QString& part : absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".")) continue;
        if (part == QLatin1String("..")) {
            // Above the root is the root.
            if (!parts.isEmpty()) parts.removeLast();
            continue;
        }
        parts << part;
    }
    QString full = QLatin1Char('/') + parts.join(QLatin1Char('/'));
    if (fileName.endsWith(QLatin1Char('/')) && !full.endsWith(QLatin1Char('/'))) full += QLatin1Char('/');
    return full;
}

QString ExtractFileDir(const QString& fileName) {
    qsizetype slash = fileName.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) return {};
    // Keep the separator when it is the root's (or one of a run, as in "//name").
    if (slash == 0 || fileName.at(slash - 1) == QLatin1Char('/')) return fileName.left(slash + 1);
    return fileName.left(slash);
}
