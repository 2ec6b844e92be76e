/*
 * Tests how the application object reports exceptions that escape event handlers, how the wait
 * cursor is undone, and how work runs on another thread while a window keeps painting. The fixture
 * replaces the message box with a hook that records each call, so a test can run the event loop
 * without a user and look at `shown` afterwards. The global Application object must exist before
 * any of these tests starts.
 */
#include <gtest/gtest.h>

#include <QCursor>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "Exceptions.h"
#include "TApplication.h"
#include "TButton.h"
#include "gui_test_support.h"

namespace {

struct Shown {
    QMessageBox::Icon icon;
    QString caption, text;
};

class ApplicationTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(Application, nullptr);
        Application->SetMessageBoxHook([this](QMessageBox::Icon icon, const QString& caption, const QString& text) {
            shown.push_back({icon, caption, text});
        });
    }
    // The hook holds a pointer to this fixture, so it has to go before the fixture is destroyed.
    void TearDown() override { Application->SetMessageBoxHook({}); }
    std::vector<Shown> shown;
};

TEST_F(ApplicationTest, AnErrorInAHandlerIsShownAndTheLoopCarriesOn) {
    int after = 0;
    // The delays of 0, 10 and 20 ms put both errors ahead of the exit, so the last handler runs
    // only if the loop outlived them.
    QTimer::singleShot(0, [] { throw EFOpenError(QStringLiteral("/x/501.bmp"), QStringLiteral("No such file")); });
    QTimer::singleShot(10, [] { throw std::runtime_error("plain error"); });
    QTimer::singleShot(20, [&after] {
        ++after;
        // An exit code other than 0 shows that exec() ended through this call.
        QCoreApplication::exit(7);
    });
    EXPECT_EQ(Application->exec(), 7);
    EXPECT_EQ(after, 1);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].icon, QMessageBox::Critical);
    EXPECT_EQ(shown[0].text, QStringLiteral("Cannot open file \"/x/501.bmp\". No such file"));
    EXPECT_EQ(shown[0].caption, Application->Title());
    EXPECT_EQ(shown[1].text, QStringLiteral("plain error"));
}

TEST_F(ApplicationTest, AButtonWhoseHandlerFailedStillWorks) {
    TButton button(nullptr);
    button.resize(75, 25);
    button.show();
    int clicks = 0;
    QObject::connect(&button, &TButton::OnClick, [&clicks](TObject*) {
        // Only the first click throws; the count is raised before that, so both clicks are seen.
        if (++clicks == 1) throw EReadError();
    });
    TButton other(nullptr);
    other.resize(75, 25);
    other.show();
    int otherClicks = 0;
    QObject::connect(&other, &TButton::OnClick, [&otherClicks](TObject*) { ++otherClicks; });
    QTest::mouseClick(&button, Qt::LeftButton);
    QTest::mouseClick(&other, Qt::LeftButton);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(clicks, 2);
    EXPECT_EQ(otherClicks, 1) << "the mouse is not left grabbed by the failed button";
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, QStringLiteral("Stream read error"));
    EXPECT_FALSE(button.isDown());
}

TEST_F(ApplicationTest, TheDefaultBoxIsAModalMessageBoxWithTheErrorIcon) {
    // An empty hook brings back the real box, which the handler below looks up as the active modal
    // widget.
    Application->SetMessageBoxHook({});
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString text;
    QTimer::singleShot(0, [] { throw EReadError(); });
    // Runs inside the box's own loop.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        icon = box->icon();
        text = box->text();
        // Closing the box ends its own loop and lets the failed handler's report return.
        box->accept();
    });
    // Due later than the two zero timers, so the error and its box come first.
    QTimer::singleShot(50, [] { QCoreApplication::exit(0); });
    Application->exec();
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_EQ(text, QStringLiteral("Stream read error"));
}

TEST_F(ApplicationTest, TheWaitCursorIsRestoredWhenAnErrorLeavesItsScope) {
    // A cursor left over from an earlier test would make the last check meaningless.
    ASSERT_EQ(QApplication::overrideCursor(), nullptr);
    try {
        WaitCursor wait;
        ASSERT_NE(QApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        throw EReadError();
    } catch (const EReadError&) {}
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(ApplicationTest, WorkRunWhilePaintingRunsOnAWorkerWhileTheWindowAnswersPaintEvents) {
    QWidget window;
    window.resize(100, 100);
    window.show();
    // Qt paints only what is on the screen, so the window must be exposed before a repaint is
    // asked for.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    guitest::PaintCounter paints(&window);
    const std::thread::id gui = std::this_thread::get_id();
    bool offTheGuiThread = false, paintedMeanwhile = false;
    // The work writes to this test's locals by reference, so the call must not return before the
    // work is done. The repaint is requested through a queued call, because update() belongs on
    // the GUI thread.
    RunWhilePainting([&] {
        offTheGuiThread = std::this_thread::get_id() != gui;
        // Held until the GUI thread has painted what it was asked to meanwhile.
        QMetaObject::invokeMethod(
            &window, [&window] { window.update(); }, Qt::QueuedConnection);
        // The deadline keeps a window that never paints from hanging the test: after ten seconds
        // the loop ends and the flag stays false.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (paints.count == 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        paintedMeanwhile = paints.count > 0;
    });
    EXPECT_TRUE(offTheGuiThread);
    EXPECT_TRUE(paintedMeanwhile) << "the window answered no paint event while the work ran";
}

TEST_F(ApplicationTest, AnErrorRaisedByWorkRunWhilePaintingIsRaisedAgainOnTheCallersThread) {
    EXPECT_THROW(RunWhilePainting([] { throw EReadError(); }), EReadError);
    bool ran = false;
    // A second run shows that the failed one does not prevent later work.
    RunWhilePainting([&] { ran = true; });
    EXPECT_TRUE(ran);
}

}  // namespace
