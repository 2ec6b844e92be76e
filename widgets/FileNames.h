#pragma once

#include <QString>

// A relative path made absolute against the process's current directory, with "."
// and ".." folded away without touching the disk. A trailing separator is kept, so
// "../" names the parent folder as a folder ("/home/", or "/" at the root).
QString ExpandFileName(const QString& fileName);

// The folder part of a full path without its trailing separator; for a file in
// the root, the root itself ("/"). Empty when the name has no folder part.
QString ExtractFileDir(const QString& fileName);
