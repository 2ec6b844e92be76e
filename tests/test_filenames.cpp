#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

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

// Sets $PWD for a test and puts the old value back.
class PwdVariable {
public:
    explicit PwdVariable(const QString& value) : saved_(qgetenv("PWD")), had_(qEnvironmentVariableIsSet("PWD")) {
        qputenv("PWD", QFile::encodeName(value));
    }
    ~PwdVariable() { had_ ? (void)qputenv("PWD", saved_) : (void)qunsetenv("PWD"); }

private:
    QByteArray saved_;
    bool had_;
};

// Started in a folder reached through a link, the current folder is the path taken ($PWD),
// so that "../" is the link's parent, as in the shell; a $PWD that names another folder,
// or none, leaves the physical path.
TEST(CurrentFolderTest, FollowsPwdWhileItNamesTheCurrentDirectory) {
    testsupport::TempDir temp;
    const QString base = QString::fromStdString(temp.Path().string());
    QDir(base).mkpath(QStringLiteral("real/inner"));
    QDir(base).mkpath(QStringLiteral("other"));
    ASSERT_TRUE(QFile::link(base + QStringLiteral("/real/inner"), base + QStringLiteral("/linked")));
    CurrentDir cd(base + QStringLiteral("/linked"));
    struct Case {
        const char* what;
        QString pwd;
        QString folder;
    };
    const Case cases[] = {
        {"through the link", base + QStringLiteral("/linked"), base + QStringLiteral("/linked")},
        {"through the link, with a trailing separator", base + QStringLiteral("/linked/"),
         base + QStringLiteral("/linked")},
        {"another folder", base + QStringLiteral("/other"), base + QStringLiteral("/real/inner")},
        {"a relative path", QStringLiteral("linked"), base + QStringLiteral("/real/inner")},
        {"empty", QString(), base + QStringLiteral("/real/inner")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PwdVariable pwd(c.pwd);
        EXPECT_EQ(CurrentFolder(), c.folder);
        EXPECT_EQ(ExpandFileName(QStringLiteral("../Save.bmp")),
                  QDir::cleanPath(c.folder + QStringLiteral("/..")) + QStringLiteral("/Save.bmp"));
    }
}

// A folder entered by its path is known by that path, links and all, until the process
// moves elsewhere by other means.
TEST(CurrentFolderTest, AFolderEnteredByAPathThroughALinkKeepsThatPath) {
    testsupport::TempDir temp;
    const QString base = QString::fromStdString(temp.Path().string());
    QDir(base).mkpath(QStringLiteral("real/inner"));
    ASSERT_TRUE(QFile::link(base + QStringLiteral("/real/inner"), base + QStringLiteral("/linked")));
    PwdVariable pwd(QStringLiteral("/"));
    CurrentDir cd(QStringLiteral("/"));
    ASSERT_TRUE(SetCurrentFolder(base + QStringLiteral("/linked")));
    EXPECT_EQ(CurrentFolder(), base + QStringLiteral("/linked"));
    EXPECT_EQ(ExpandFileName(QStringLiteral("../")), base + QStringLiteral("/"));
    QDir::setCurrent(base + QStringLiteral("/real"));
    EXPECT_EQ(CurrentFolder(), base + QStringLiteral("/real"));
    EXPECT_FALSE(SetCurrentFolder(base + QStringLiteral("/missing")));
    EXPECT_EQ(CurrentFolder(), base + QStringLiteral("/real"));
}

// A deleted current folder has no path: a relative name expands to nothing rather than
// to a name in the root.
TEST(CurrentFolderTest, ADeletedCurrentFolderHasNoPath) {
    testsupport::TempDir temp;
    const QString gone = QString::fromStdString((temp.Path() / "gone").string());
    QDir().mkpath(gone);
    PwdVariable pwd(gone);
    CurrentDir cd(gone);
    ASSERT_TRUE(QDir().rmdir(gone));
    EXPECT_EQ(CurrentFolder(), QString());
    EXPECT_EQ(ExpandFileName(QStringLiteral("../Save.bmp")), QString());
    EXPECT_EQ(ExpandFileName(QStringLiteral("/abs/f.bmp")), QStringLiteral("/abs/f.bmp"));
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
