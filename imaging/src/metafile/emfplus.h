#pragma once

// The EMF+ player: EMF+ records, carried in an EMF file's GDICOMMENT records, played
// onto the same canvas as the EMF records.

#include <memory>

#include "bytes.h"

namespace imaging::metafile {

class Canvas;

// The EMF+ records inside a GDICOMMENT record (type, size, data size, "EMF+", records),
// or an empty view when it carries none.
ByteView EmfPlusRecords(ByteView comment);
// True when the file's first EMF+ record, among the EMF records after the header, is an
// EMF+ header: the file is EMF+ only or dual and plays as EMF+.
bool StartsWithEmfPlus(ByteView emfRecords);

// The pictures a file's EMF+ image objects and texture brushes decode to, kept from one
// playback to the next (the tiles of a paint, later paints) so each is decoded once; the
// least recently used go first past a fixed number of pixels in all. Players of one file
// may share it from several threads.
class PlusPictureCache {
public:
    PlusPictureCache();
    ~PlusPictureCache();
    PlusPictureCache(const PlusPictureCache&) = delete;
    PlusPictureCache& operator=(const PlusPictureCache&) = delete;

private:
    friend class EmfPlusPlayer;
    struct Store;
    std::unique_ptr<Store> store_;
};

class EmfPlusPlayer {
public:
    // `cache`, when given, must outlive the player and be used only with the same file.
    explicit EmfPlusPlayer(Canvas& canvas, PlusPictureCache* cache = nullptr);
    ~EmfPlusPlayer();
    // Plays the EMF+ records of one comment; false when one is malformed or the EMF+
    // end-of-file record is reached: playback ends there.
    bool PlayRecords(ByteView records);
    // Whether EMF records are played now: only after a GetDC record, up to the next EMF+ record.
    bool EmfRecordsPlayed() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace imaging::metafile
