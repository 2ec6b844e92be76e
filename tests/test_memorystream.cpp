/*
 * Checks how a TMemoryStream is filled from a file and read back, and how a TStreamAdapter reads
 * through it. The fixture gives each test a temporary directory and writes the bytes that the
 * stream then loads. Failed loads must raise EFOpenError and leave the stream empty.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QString>
#include <cstring>
#include <fstream>

#include "Exceptions.h"
#include "TMemoryStream.h"
#include "TStreamAdapter.h"
#include "test_support.h"

namespace {

QString Q(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

class MemoryStreamTest : public testing::Test {
protected:
    // Declared before `file`, whose initializer calls temp.Path(); members are initialized in
    // declaration order.
    testsupport::TempDir temp;
    std::filesystem::path file = temp.Path() / "bytes.bin";
    // The temporary ofstream closes at the end of the statement, so the bytes are written out
    // before a test loads them.
    void Write(const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }
};

TEST_F(MemoryStreamTest, LoadsTheWholeFileAndStartsAtItsBeginning) {
    // The explicit length keeps the embedded NUL; without it the string would stop at "abc".
    Write(std::string("abc\0def", 7));
    TMemoryStream stream;
    stream.LoadFromFile(Q(file));
    ASSERT_EQ(stream.Size(), 7);
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_EQ(std::memcmp(stream.Memory(), "abc\0def", 7), 0);

    char buffer[4] = {};
    EXPECT_EQ(stream.Read(buffer, 4), 4);
    // Only 3 of the 7 bytes remain, so the read comes up short and "def" replaces the start of the
    // buffer.
    EXPECT_EQ(stream.Read(buffer, 4), 3);
    EXPECT_EQ(stream.Read(buffer, 4), 0);
    EXPECT_EQ(std::memcmp(buffer, "def", 3), 0);
    // Seeking to the size, 7, is allowed as the end position; one past it is refused.
    EXPECT_FALSE(stream.Seek(8));
    EXPECT_TRUE(stream.Seek(7));
}

TEST_F(MemoryStreamTest, AnEmptyFileGivesAnEmptyStream) {
    Write("");
    TMemoryStream stream;
    stream.LoadFromFile(Q(file));
    EXPECT_EQ(stream.Size(), 0);
}

TEST_F(MemoryStreamTest, WhatCannotBeOpenedRaisesTheFileOpenErrorNamingTheFile) {
    // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here.
    mkfifo((temp.Path() / "fifo").c_str(), 0600);
    const std::filesystem::path cases[] = {temp.Path() / "missing.bmp", temp.Path(), temp.Path() / "fifo"};
    for (const auto& path : cases) {
        SCOPED_TRACE(path.string());
        TMemoryStream stream;
        try {
            stream.LoadFromFile(Q(path));
            ADD_FAILURE() << "no error raised";
        } catch (const EFOpenError& error) {
            EXPECT_TRUE(error.Message().startsWith(QStringLiteral("Cannot open file \"%1\". ").arg(Q(path))))
                << error.what();
        }
        EXPECT_EQ(stream.Size(), 0);
    }
}

TEST_F(MemoryStreamTest, AdapterReadsTheStreamInPlaceWithoutOwningIt) {
    Write("picture");
    // On the heap because `owner` deletes it at the end of the test.
    auto* stream = new TMemoryStream;
    stream->LoadFromFile(Q(file));
    {
        TStreamAdapter adapter(stream, soReference);
        EXPECT_EQ(adapter.Size(), 7);
        EXPECT_EQ(adapter.Contiguous(), stream->Memory());
        char buffer[3];
        ASSERT_TRUE(adapter.Seek(4));
        EXPECT_EQ(adapter.Read(buffer, 3), 3);
        EXPECT_EQ(std::string(buffer, 3), "ure");
        EXPECT_FALSE(adapter.Seek(-1));
    }
    EXPECT_EQ(stream->Size(), 7);           // still alive and whole
    TStreamAdapter owner(stream, soOwned);  // frees it; the sanitizer build checks
}

}  // namespace
