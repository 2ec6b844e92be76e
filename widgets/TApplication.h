#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QTranslator>
#include <exception>
#include <functional>
#include <vector>

// The application object: owns the forms it creates, runs the event loop, and
// is the default handler for errors raised in event handlers: the error's
// message is shown in a message box and the loop carries on.
class TApplication : public QApplication {
    Q_OBJECT
public:
    // What a message box would show; tests replace the modal box with one of these.
    using MessageBoxHook = std::function<void(QMessageBox::Icon icon, const QString& caption, const QString& text)>;

    TApplication(int& argc, char** argv);
    ~TApplication() override;

    // Loads the translations for the system's language.
    void Initialize();
    // Qt's own translations (the standard dialogs) and the program's catalogue
    // (built in under :/i18n) for the locale, in place of any loaded before.
    void LoadTranslations(const QLocale& locale);

    // Creates a form of type T owned by the application and stores it in ref; the
    // first form created is the main form, shown by Run. Forms are held as the widgets
    // they are, all this needs of them, so that TForm may use RunHandler without a loop.
    template <class T>
    void CreateForm(T*& ref) {
        ref = new T(nullptr);
        Adopt(ref);
    }

    // Shows the main form and runs the event loop until it closes; returns the
    // loop's exit code.
    int Run();

    // Shows text in a modal message box with the application's title.
    void MessageBox(QMessageBox::Icon icon, const QString& text);
    // The default handler: the error's message with the critical icon.
    void ShowException(const std::exception& error);

    QString Title() const { return applicationName(); }
    QWidget* MainForm() const { return forms_.empty() ? nullptr : forms_.front(); }

    // Dispatches every event; an exception that leaves any other code run from the
    // loop ends here.
    bool notify(QObject* receiver, QEvent* event) override;

    void SetMessageBoxHook(MessageBoxHook hook) { messageBoxHook_ = std::move(hook); }

    // The main window owns the taskbar button (every top-level window has its own
    // here, so this only records the wish).
    bool MainFormOnTaskBar = false;

private:
    void Adopt(QWidget* form);

    std::vector<QWidget*> forms_;
    QTranslator qtTranslator_;
    QTranslator ownTranslator_;
    MessageBoxHook messageBoxHook_;
};

// The one application object, set while it exists.
extern TApplication* Application;

// Runs one of the program's event handlers. An error it raises is shown by the
// application's default handler right here, so that it never unwinds through the
// toolkit's own frames (built without exception support, they would skip their
// clean-up); the event loop carries on either way.
void RunHandler(const std::function<void()>& handler);

// Runs `work` on a worker thread while this (the GUI) thread goes on painting: its loop
// handles everything but the user's input, which waits until `work` has returned, so to the
// program the call is as synchronous as a plain one, and the window never looks hung. An
// error `work` raises is raised again here.
void RunWhilePainting(const std::function<void()>& work);

// Shows the wait cursor while it lives, and restores the previous one however the
// scope is left.
class WaitCursor {
public:
    WaitCursor();
    ~WaitCursor();
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};
