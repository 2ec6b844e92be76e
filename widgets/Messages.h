#pragma once

#include <QString>
#include <string>

#include "imaging/reason.h"
#include "imaging/status.h"

// The window's words for what the imaging library and the system report, in the user's
// language (through the program's catalogues); the library keeps its English for the
// command line.

// A status of the imaging library as a phrase ("damaged file").
QString StatusPhrase(imaging::Status status);

// Why the library failed, as a phrase: its reason with the format and arguments, or the
// status phrase when it gave no listed reason (then with its English words, if any).
QString ReasonPhrase(imaging::Status status, const imaging::Reason& reason, const std::string& english = {});

// A system error (errno) as a sentence in the user's language ("Permission denied."): the
// program's own words for the errors a file open or a save meets, else the system's text,
// decoded from the locale's codeset (in English when the program has no catalogue for the
// user's language).
QString SystemErrorText(int error);
