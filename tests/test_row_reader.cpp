// Every row reader gives exactly the rows of the whole decode: the same size, form,
// palette and bytes, and never claims an opaque picture that the decode finds is not; one
// that gives up midway gave the whole decode's rows as far as it read.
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

// The rows a reader gave before it gave up, widened to BGRA where the whole decode, which
// shows the damage the reader met, keeps another form.
void ExpectTheRowsGiven(const RowReader& reader, const std::vector<uint8_t>& rows, size_t stride, const Image& whole) {
    ASSERT_EQ(reader.Width(), whole.pixels.Width());
    ASSERT_EQ(reader.Height(), whole.pixels.Height());
    PixelBuffer given;
    ASSERT_EQ(given.Allocate(reader.Width(), 1, false, reader.Form()), Status::Ok);
    if (given.Palette()) std::memcpy(given.Palette(), reader.Palette(), 256 * sizeof(uint32_t));
    std::vector<uint32_t> ours(reader.Width()), theirs(reader.Width());
    const size_t rowBytes = RowBytes(reader.Form(), reader.Width());
    for (uint32_t y = 0; y < reader.RowsRead(); ++y) {
        if (reader.Form() == whole.pixels.Form()) {
            ASSERT_EQ(std::memcmp(rows.data() + stride * y, whole.pixels.Bytes(y), rowBytes), 0) << "row " << y;
            continue;
        }
        std::memcpy(given.Bytes(0), rows.data() + stride * y, rowBytes);
        ASSERT_EQ(std::memcmp(given.Span(0, 0, reader.Width(), ours.data()),
                              whole.pixels.Span(y, 0, reader.Width(), theirs.data()), reader.Width() * 4),
                  0)
            << "row " << y;
    }
}

}  // namespace

TEST(RowReader, GivesTheRowsOfTheWholeDecode) {
    size_t readers = 0;
    for (const auto& path : testsupport::EveryKeptFile()) {
        SCOPED_TRACE(path.string());
        const Bytes bytes = testsupport::ReadFileBytes(path);
        std::unique_ptr<RowReader> reader = OpenRowReader(ByteView(bytes.data(), bytes.size()));
        if (!reader) continue;
        ++readers;
        Image whole;
        const Status decoded = testsupport::Decode(bytes, whole);
        std::vector<uint8_t> rows;
        size_t stride = 0;
        if (ReadAll(*reader, rows, stride) != Status::Ok) {
            // The reader met damage that only reading the data shows; the whole decode shows
            // it in its own way (transparent rows, or a refusal), and agrees as far as the
            // reader read.
            if (decoded == Status::Ok) ExpectTheRowsGiven(*reader, rows, stride, whole);
            continue;
        }
        ASSERT_EQ(decoded, Status::Ok) << "a reader gave every row of a file the decode refuses";
        ASSERT_EQ(reader->Width(), whole.pixels.Width());
        ASSERT_EQ(reader->Height(), whole.pixels.Height());
        ASSERT_EQ(reader->Form(), whole.pixels.Form());
        if (reader->Opaque()) {
            EXPECT_TRUE(whole.opaque);
        }
        const size_t rowBytes = RowBytes(reader->Form(), reader->Width());
        for (uint32_t y = 0; y < reader->Height(); ++y)
            ASSERT_EQ(std::memcmp(rows.data() + stride * y, whole.pixels.Bytes(y), rowBytes), 0) << "row " << y;
        if (BitsPerPixel(reader->Form()) <= 8 && reader->Form() != PixelForm::Grey8) {
            for (int i = 0; i < 256; ++i) EXPECT_EQ(reader->Palette()[i], whole.pixels.Palette()[i]) << "entry " << i;
        }
    }
    RecordProperty("readers", static_cast<int>(readers));
}

TEST(RowReader, RefusesToReadPastTheLastRow) {
    for (const auto& path : testsupport::EveryKeptFile()) {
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
