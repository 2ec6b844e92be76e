#include "FileNames.h"

#include <QDir>

QString ExpandFileName(const QString& fileName) {
    QString absolute = QDir::isAbsolutePath(fileName) ? fileName : QDir::currentPath() + QLatin1Char('/') + fileName;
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
