#include <QIcon>

#include "TApplication.h"
#include "Unit1.h"
#include "imaging/image.h"

int main(int argc, char* argv[]) {
    // The imaging library is up before the first window and picture exist and goes
    // down only after the last is gone.
    imaging::ImagingStartup();
    int exitCode = 0;
    {
        TApplication app(argc, argv);
        QIcon icon;
        for (const char* name :
             {":/imageresize-16.png", ":/imageresize-32.png", ":/imageresize-48.png", ":/imageresize.png"})
            icon.addFile(QString::fromLatin1(name));
        app.setWindowIcon(icon);
        app.setDesktopFileName(QStringLiteral("imageresize"));
        Application->Initialize();
        Application->MainFormOnTaskBar = true;
        Application->CreateForm(Form1);
        exitCode = Application->Run();
    }
    imaging::ImagingShutdown();
    return exitCode;
}
