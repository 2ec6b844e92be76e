/*
 * Holds the fixed table of failure texts and the two lookups built on it: from a text to its
 * numeric code, and from a text with placeholders to the finished sentence. A code is just the
 * text's position in the table, so the table's order ties the list handed out to the codes. A
 * lookup needs the text with its placeholders still in it, because a filled sentence no longer
 * equals its entry. Filling never consults the table and works on whatever text it is given.
 * Nothing here changes after start-up, so the functions share no mutable state.
 */
#include "imaging/reason.h"

#include <cstring>
#include <iterator>

#include "translatable.h"

namespace imaging {

namespace {

// The one list of the library's reasons. A failure site names its reason by this text; the
// program's catalogues translate each (a new reason goes here, then into both catalogues).
constexpr const char* kReasons[] = {
    // Without a format: about the file or the wrapper as a whole.
    IMAGING_NOOP("Reason", "the file is empty"),
    IMAGING_NOOP("Reason", "not a picture format this program reads"),
    IMAGING_NOOP("Reason", "the decoder failed unexpectedly"),
    IMAGING_NOOP("Reason", "no memory to turn the picture upright"),
    IMAGING_NOOP("Reason", "the picture's bytes could not be read"),
    IMAGING_NOOP("Reason", "a bitmap needs a width and height of 1 or more"),
    IMAGING_NOOP("Reason", "the bitmap is too large for memory"),
    IMAGING_NOOP("Reason", "no encoder with that class identifier"),
    IMAGING_NOOP("Reason", "the picture is too large to render"),
    IMAGING_NOOP("Reason", "out of memory"),
    IMAGING_NOOP("Reason", "the name is another user's link in a shared folder"),
    IMAGING_NOOP("Reason", "the file is another user's, in a shared folder"),
    // Why a save wrote into the file itself (save_file.cpp).
    IMAGING_NOOP("Reason", "the folder allows no new file"),
    IMAGING_NOOP("Reason", "the folder lets only the file's owner replace it"),
    IMAGING_NOOP("Reason", "the file has other names"),
    IMAGING_NOOP("Reason", "the decode was abandoned"),
    // After a format's name.
    IMAGING_NOOP("Reason", "has Lab samples of unsupported bits"),
    IMAGING_NOOP("Reason", "has LogLuv samples without SGILog compression"),
    IMAGING_NOOP("Reason", "has a bad checksum on a critical chunk"),
    IMAGING_NOOP("Reason", "has a compression this program cannot decode"),
    IMAGING_NOOP("Reason", "has a damaged image data stream (IDAT)"),
    IMAGING_NOOP("Reason", "has a frame without a colour table"),
    IMAGING_NOOP("Reason", "has a palette of unsupported bits per sample"),
    IMAGING_NOOP("Reason", "has a row out of range"),
    IMAGING_NOOP("Reason", "has a row too wide for the memory available"),
    IMAGING_NOOP("Reason", "has a row too wide to decode"),
    IMAGING_NOOP("Reason", "has a tile size that does not fit the picture"),
    IMAGING_NOOP("Reason", "has a truncated AND mask"),
    IMAGING_NOOP("Reason", "has a truncated directory"),
    IMAGING_NOOP("Reason", "has a truncated file header"),
    IMAGING_NOOP("Reason", "has a truncated header"),
    IMAGING_NOOP("Reason", "has an empty directory"),
    IMAGING_NOOP("Reason", "has an empty frame"),
    IMAGING_NOOP("Reason", "has an empty image size"),
    IMAGING_NOOP("Reason", "has an empty logical screen"),
    IMAGING_NOOP("Reason", "has an empty placeable bounding box"),
    IMAGING_NOOP("Reason", "has an invalid header size"),
    IMAGING_NOOP("Reason", "has an invalid record type"),
    IMAGING_NOOP("Reason", "has an invalid signature"),
    IMAGING_NOOP("Reason", "has an unexpected decoded size"),
    IMAGING_NOOP("Reason", "has an unsupported photometric interpretation"),
    IMAGING_NOOP("Reason", "has an unusable frame"),
    IMAGING_NOOP("Reason", "has inks other than CMYK"),
    IMAGING_NOOP("Reason", "has invalid RLE data"),
    IMAGING_NOOP("Reason", "has invalid bit count"),
    IMAGING_NOOP("Reason", "has invalid colour masks"),
    IMAGING_NOOP("Reason", "has invalid compression"),
    IMAGING_NOOP("Reason", "has invalid data offset"),
    IMAGING_NOOP("Reason", "has invalid data"),
    IMAGING_NOOP("Reason", "has invalid entry offset or size"),
    IMAGING_NOOP("Reason", "has invalid file size"),
    IMAGING_NOOP("Reason", "has invalid header size"),
    IMAGING_NOOP("Reason", "has invalid height (top-down RLE)"),
    IMAGING_NOOP("Reason", "has invalid height"),
    IMAGING_NOOP("Reason", "has invalid image data"),
    IMAGING_NOOP("Reason", "has invalid image size"),
    IMAGING_NOOP("Reason", "has invalid palette size"),
    IMAGING_NOOP("Reason", "has invalid planes"),
    IMAGING_NOOP("Reason", "has invalid width"),
    IMAGING_NOOP("Reason", "has more pixels than its frame"),
    IMAGING_NOOP("Reason", "has no colour map"),
    IMAGING_NOOP("Reason", "has no colour table"),
    IMAGING_NOOP("Reason", "has no image descriptor"),
    IMAGING_NOOP("Reason", "has no image size"),
    IMAGING_NOOP("Reason", "has no image"),
    IMAGING_NOOP("Reason", "has no memory for its decoder"),
    IMAGING_NOOP("Reason", "has no memory for the decoder"),
    IMAGING_NOOP("Reason", "has no memory for the picture"),
    IMAGING_NOOP("Reason", "has no memory for its strips or tiles"),
    IMAGING_NOOP("Reason", "has no memory for its tiles"),
    IMAGING_NOOP("Reason", "has no readable header"),
    IMAGING_NOOP("Reason", "has no readable strip or tile"),
    IMAGING_NOOP("Reason", "has no screen descriptor"),
    IMAGING_NOOP("Reason", "has no units per inch in its placeable header"),
    IMAGING_NOOP("Reason", "has no window extent"),
    IMAGING_NOOP("Reason", "has strip or tile sizes that do not match the picture"),
    IMAGING_NOOP("Reason", "has strips or tiles larger than this program decodes"),
    IMAGING_NOOP("Reason", "has too few samples per pixel for its photometric"),
    IMAGING_NOOP("Reason", "has too little image data (IDAT)"),
    IMAGING_NOOP("Reason", "has truncated RLE data"),
    IMAGING_NOOP("Reason", "has truncated colour masks"),
    IMAGING_NOOP("Reason", "has truncated data"),
    IMAGING_NOOP("Reason", "has truncated image data"),
    IMAGING_NOOP("Reason", "has truncated pixel data"),
    IMAGING_NOOP("Reason", "has unsupported bit count 64"),
    IMAGING_NOOP("Reason", "has unsupported bits per sample or sample format"),
    IMAGING_NOOP("Reason", "has unsupported compression (CMYK)"),
    IMAGING_NOOP("Reason", "has unsupported compression (Huffman 1D)"),
    IMAGING_NOOP("Reason", "has unsupported compression (JPEG)"),
    IMAGING_NOOP("Reason", "has unsupported compression (PNG)"),
    IMAGING_NOOP("Reason", "is cut short in IDAT"),
    IMAGING_NOOP("Reason", "is cut short"),
    IMAGING_NOOP("Reason", "is damaged: its RLE data is far too short for its size"),
    IMAGING_NOOP("Reason", "is damaged: its image data (IDAT) cannot fill its size"),
    IMAGING_NOOP("Reason", "is damaged: its image data is far too short for its size"),
    IMAGING_NOOP("Reason", "is damaged: its scan data cannot fill its frame"),
    IMAGING_NOOP("Reason", "is damaged: its scans hold too little data for their number"),
    IMAGING_NOOP("Reason", "is damaged: its strips or tiles hold too little data for its image size"),
    IMAGING_NOOP("Reason", "is too large for the memory available"),
    IMAGING_NOOP("Reason", "needs more decoder memory than this program allows"),
    IMAGING_NOOP("Reason", "needs more memory than is available"),
    IMAGING_NOOP("Reason", "has more scans than %2"),
    IMAGING_NOOP("Reason", "is damaged: %2"),
    IMAGING_NOOP("Reason", "has an unsupported layout: %2"),
    IMAGING_NOOP("Reason", "has %2"),
    IMAGING_NOOP("Reason", "has no readable strip or tile (%2)"),
    IMAGING_NOOP("Reason", "has no readable header (%2)"),
    IMAGING_NOOP("Reason", "is %2 × %3 pixels, more than this program decodes (%4 pixels, %5 along a side)"),
    IMAGING_NOOP("Reason", "is larger than this program decodes (%2 pixels, %3 along a side)"),
};

}  // namespace

// The span views the static table itself, so it stays valid for the whole run and nobody has to
// free it. Position i in it is the entry for which FindReason gives i: 0 is "the file is empty", 1
// is "not a picture format this program reads". Inserting or moving an entry shifts the codes
// after it, so a code means something only against this same table.
std::span<const char* const> ReasonTexts() { return kReasons; }

// Compares whole contents, not pointers, so a text built at run time matches as well as a literal.
// The match is exact in case, length and placeholders: "has invalid data" does not stop at "has
// invalid data offset", and "has more scans than %2" is found while "has more scans than 500" is
// not.
int FindReason(std::string_view what) {
    for (size_t i = 0; i < std::size(kReasons); ++i)
        if (what == kReasons[i]) return static_cast<int>(i);
    // Minus one cannot be a table position, so it marks a text that is not listed, the empty text
    // included. A caller must test for it before using the result as an index.
    return -1;
}

// Makes one pass over the text, copying it byte by byte and putting args[0] in place of %2,
// args[1] in place of %3, and so on. With args {"500"}, "has more scans than %2" becomes "has more
// scans than 500". A placeholder without an argument stays in the result as written, as does %1,
// so too few arguments give a readable text and not an error; surplus arguments are ignored.
std::string FillReason(std::string_view what, std::span<const std::string> args) {
    std::string out;
    for (size_t i = 0; i < what.size(); ++i) {
        // The argument index a placeholder at i would name, worked out for every byte but used
        // only after a '%'. '3' - '2' gives 1, while '1' - '2' gives -1, which the cast turns into
        // a huge value that the bound below rejects. At the last byte there is no next one to
        // read, so args.size() stands in as an index that always fails, and a closing '%' is
        // copied as it is.
        const size_t n = i + 1 < what.size() ? static_cast<size_t>(what[i + 1] - '2') : args.size();
        // The one bound check before args[n]. Only a single character after the '%' is looked at,
        // so "%25" is %2 followed by a plain 5.
        if (what[i] == '%' && n < args.size()) {
            // The argument goes straight to the output and is not scanned again, so a "%3" inside
            // an argument's own text stays literal.
            out += args[n];
            // Steps over the digit, and the loop's own increment then moves on from there. Without
            // it the digit would be copied too, giving "5002" for "%2" filled with "500".
            ++i;
        } else {
            // Multi-byte characters such as the × in the size text pass through here one byte at a
            // time and come out whole.
            out += what[i];
        }
    }
    return out;
}

}  // namespace imaging
