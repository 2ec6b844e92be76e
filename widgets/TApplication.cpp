#include "TApplication.h"

#include <QEventLoop>
#include <QLibraryInfo>
#include <QLocale>
#include <exception>
#include <thread>

#include "Exceptions.h"

TApplication* Application = nullptr;

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) { Application = this; }

TApplication::~TApplication() {
    // Forms go first, while the window system is still there to take them down.
    for (auto it = forms_.rbegin(); it != forms_.rend(); ++it) delete *it;
    forms_.clear();
    if (Application == this) Application = nullptr;
}

void TApplication::Initialize() { LoadTranslations(QLocale::system()); }

void TApplication::LoadTranslations(const QLocale& locale) {
    removeTranslator(&qtTranslator_);
    removeTranslator(&ownTranslator_);
    // A failed load leaves a translator empty, so a language without a catalogue
    // shows the source texts.
    if (qtTranslator_.load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        installTranslator(&qtTranslator_);
    if (ownTranslator_.load(locale, QStringLiteral("imageresize"), QStringLiteral("_"), QStringLiteral(":/i18n")))
        installTranslator(&ownTranslator_);
}

void TApplication::Adopt(QWidget* form) { forms_.push_back(form); }

int TApplication::Run() {
    if (QWidget* main = MainForm()) main->show();
    return exec();
}

void TApplication::MessageBox(QMessageBox::Icon icon, const QString& text) {
    if (messageBoxHook_) {
        messageBoxHook_(icon, Title(), text);
        return;
    }
    QMessageBox box(icon, Title(), text, QMessageBox::Ok, activeWindow());
    box.exec();
}

void TApplication::ShowException(const std::exception& error) {
    auto* own = dynamic_cast<const Exception*>(&error);
    MessageBox(QMessageBox::Critical, own ? own->Message() : QString::fromLocal8Bit(error.what()));
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        ShowException(error);
    } catch (...) {
        MessageBox(QMessageBox::Critical, tr("An unexpected error occurred."));
    }
    return false;
}

void RunHandler(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        if (!Application) throw;
        Application->ShowException(error);
    } catch (...) {
        if (!Application) throw;
        Application->MessageBox(QMessageBox::Critical, TApplication::tr("An unexpected error occurred."));
    }
}

void RunWhilePainting(const std::function<void()>& work) {
    QEventLoop loop;
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        // Queued to the loop's thread: it ends the loop even when posted before the loop starts,
        // and is dropped with the loop if the loop ended some other way.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
    if (error) std::rethrow_exception(error);
}

WaitCursor::WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }

WaitCursor::~WaitCursor() { QApplication::restoreOverrideCursor(); }
