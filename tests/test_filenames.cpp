#include <gtest/gtest.h>

#include <QDir>

#include "FileNames.h"
#include "test_support.h"

namespace {

// Runs a test from a chosen current directory and puts the old one back.
class CurrentDir {
public:
    explicit CurrentDir(const QString& dir) : saved_(QDir::currentPath()) { QDir::setCurrent(dir); }
    ~CurrentDir() { QDir::setCurrent(saved_); }

private:
    QString saved_;
};

TEST(ExpandFileNameTest, ResolvesAgainstTheCurrentDirectoryWithoutTouchingTheDisk) {
    testsupport::TempDir temp;
    QString base = QString::fromStdString(temp.Path().string());
    QDir(base).mkpath(QStringLiteral("a/b"));
    CurrentDir cd(base + QStringLiteral("/a/b"));
    struct Case {
        const char* in;
        QString out;
    };
    const Case cases[] = {{"../", base + QStringLiteral("/a/")},
                          {"../Save.bmp", base + QStringLiteral("/a/Save.bmp")},
                          {"..", base + QStringLiteral("/a")},
                          {"x.bmp", base + QStringLiteral("/a/b/x.bmp")},
                          {"./c/../d.bmp", base + QStringLiteral("/a/b/d.bmp")},
                          {"missing/../../e.bmp", base + QStringLiteral("/a/e.bmp")},
                          {"/abs/./f.bmp", QStringLiteral("/abs/f.bmp")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ExpandFileName(QString::fromUtf8(c.in)), c.out);
    }
}

TEST(ExpandFileNameTest, TheParentOfTheRootIsTheRoot) {
    CurrentDir cd(QStringLiteral("/"));
    EXPECT_EQ(ExpandFileName(QStringLiteral("../")), QStringLiteral("/"));
    EXPECT_EQ(ExpandFileName(QStringLiteral("../Save.bmp")), QStringLiteral("/Save.bmp"));
}

TEST(ExtractFileDirTest, TakesTheFolderWithoutItsSeparatorExceptAtTheRoot) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {{"/home/user/pic.bmp", "/home/user"},
                          {"/pic.bmp", "/"},
                          {"/home/user/", "/home/user"},
                          {"pic.bmp", ""},
                          {"dir/pic.bmp", "dir"},
                          {"//pic.bmp", "//"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ExtractFileDir(QString::fromUtf8(c.in)), QString::fromUtf8(c.out));
    }
}

}  // namespace
