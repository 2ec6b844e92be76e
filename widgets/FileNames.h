#pragma once

#include <QString>

// The current folder by the path the user took to it: the folder the dialog last moved
// into, or else $PWD (the path the program was started from, links and all), while that
// still names the process's current directory; otherwise the physical path. Empty when
// the current directory no longer exists.
QString CurrentFolder();

// Makes `folder` the process's current directory, remembered by this path. False when it
// cannot be entered.
bool SetCurrentFolder(const QString& folder);

// A relative path made absolute against the current folder, with "." and ".." folded away
// without touching the disk. A trailing separator is kept, so "../" names the parent folder
// as a folder ("/home/", or "/" at the root). Empty for a relative path when the current
// folder no longer exists.
QString ExpandFileName(const QString& fileName);

// The folder part of a full path without its trailing separator; for a file in
// the root, the root itself ("/"). Empty when the name has no folder part.
QString ExtractFileDir(const QString& fileName);
