#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace imaging {

// Why an operation failed, as data the program words in the user's language; the English
// sentence is kept beside it (GetLastErrorText, Image::error) for the command line and tests.
struct Reason {
    int code = -1;                  // index into ReasonTexts(); -1 when the words are not listed there
    std::string format;             // the format that failed ("PNG"), empty when none applies
    std::vector<std::string> args;  // the reason's %2, %3 ...
    int systemError = 0;            // errno, when the system refused a file
    std::string path;               // that file's path (UTF-8 bytes as the system has them)
    std::string writtenInPlace;     // why a save wrote into the file itself (one of ReasonTexts()),
                                    // when it stopped midway and left the file incomplete
};

// Every reason the library gives, in English as it follows the format's name ("is cut
// short" in "PNG is cut short"); %2, %3 ... stand for a failure's arguments.
std::span<const char* const> ReasonTexts();
// The index of the reason whose text is `what`; -1 when there is none.
int FindReason(std::string_view what);
// `what` with each %2, %3 ... replaced by args[0], args[1] ...
std::string FillReason(std::string_view what, std::span<const std::string> args);

}  // namespace imaging
