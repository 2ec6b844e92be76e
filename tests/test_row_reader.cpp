// Every row reader gives exactly the rows of the whole decode: the same size, form,
// palette and bytes, and never claims an opaque picture that the decode finds is not.
// Run over every file the project keeps (corpus, fixtures, crashers), read in uneven
// steps so that a reader that loses its place between calls shows.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "codecs/codecs.h"
#include "test_support.h"

using namespace imaging;
using testsupport::Bytes;

namespace {

std::vector<std::filesystem::path> EveryKeptFile() {
    std::vector<std::filesystem::path> files;
    // The fixtures' folder is named with a trailing separator; its sibling holds the crashers.
    std::vector<std::filesystem::path> roots = {testsupport::FixturePath(""),
                                                (testsupport::FixturePath("") / "..").lexically_normal() / "crashers"};
    if (!testsupport::CorpusDir().empty()) roots.push_back(testsupport::CorpusDir());
    for (const auto& root : roots) {
        if (!std::filesystem::is_directory(root)) continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
            if (entry.is_regular_file() && entry.path().extension() != ".tsv" && entry.path().extension() != ".md")
                files.push_back(entry.path());
    }
    return files;
}

// Reads every row of `reader` in steps of 1, 2, 3, ... rows.
Status ReadAll(RowReader& reader, std::vector<uint8_t>& rows, size_t& stride) {
    stride = RowBytes(reader.Form(), reader.Width()) + 3;  // a stride wider than the row
    rows.assign(stride * reader.Height(), 0xA5);
    for (uint32_t step = 1; reader.RowsRead() < reader.Height(); ++step) {
        const uint32_t count = std::min(step, reader.Height() - reader.RowsRead());
        const Status status = reader.Read(count, rows.data() + stride * reader.RowsRead(), stride);
        if (status != Status::Ok) return status;
    }
    return Status::Ok;
}

}  // namespace

TEST(RowReader, GivesTheRowsOfTheWholeDecode) {
    size_t readers = 0;
    for (const auto& path : EveryKeptFile()) {
        SCOPED_TRACE(path.string());
        const Bytes bytes = testsupport::ReadFileBytes(path);
        std::unique_ptr<RowReader> reader = OpenRowReader(ByteView(bytes.data(), bytes.size()));
        if (!reader) continue;
        ++readers;
        Image whole;
        const Status decoded = testsupport::Decode(bytes, whole);
        std::vector<uint8_t> rows;
        size_t stride = 0;
        const Status status = ReadAll(*reader, rows, stride);
        if (decoded != Status::Ok) {
            // Damage that only reading the data shows (a stream broken under sound checksums)
            // fails a Read on the way; the caller then decodes whole and refuses.
            EXPECT_NE(status, Status::Ok) << "a reader gave every row of a file the decode refuses";
            continue;
        }
        ASSERT_EQ(reader->Width(), whole.pixels.Width());
        ASSERT_EQ(reader->Height(), whole.pixels.Height());
        ASSERT_EQ(reader->Form(), whole.pixels.Form());
        if (reader->Opaque()) {
            EXPECT_TRUE(whole.opaque);
        }
        // A reader may give up (the caller then decodes whole), but what it gave must be right.
        const uint32_t given = status == Status::Ok ? reader->Height() : reader->RowsRead();
        const size_t rowBytes = RowBytes(reader->Form(), reader->Width());
        for (uint32_t y = 0; y < given; ++y)
            ASSERT_EQ(std::memcmp(rows.data() + stride * y, whole.pixels.Bytes(y), rowBytes), 0) << "row " << y;
        if (BitsPerPixel(reader->Form()) <= 8 && reader->Form() != PixelForm::Grey8) {
            for (int i = 0; i < 256; ++i) EXPECT_EQ(reader->Palette()[i], whole.pixels.Palette()[i]) << "entry " << i;
        }
    }
    RecordProperty("readers", static_cast<int>(readers));
}

TEST(RowReader, RefusesToReadPastTheLastRow) {
    for (const auto& path : EveryKeptFile()) {
        const Bytes bytes = testsupport::ReadFileBytes(path);
        std::unique_ptr<RowReader> reader = OpenRowReader(ByteView(bytes.data(), bytes.size()));
        if (!reader) continue;
        SCOPED_TRACE(path.string());
        std::vector<uint8_t> rows(RowBytes(reader->Form(), reader->Width()) * (size_t{reader->Height()} + 1));
        EXPECT_EQ(reader->Read(reader->Height() + 1, rows.data(), RowBytes(reader->Form(), reader->Width())),
                  Status::InvalidParameter);
        EXPECT_EQ(reader->RowsRead(), 0u);
    }
}

TEST(RowReader, NothingOpensARowReaderForBytesNoDecoderTakes) {
    const Bytes empty, text = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(OpenRowReader(ByteView(empty.data(), empty.size())), nullptr);
    EXPECT_EQ(OpenRowReader(ByteView(text.data(), text.size())), nullptr);
}
