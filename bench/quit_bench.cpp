// How long the window program takes to end when its window is closed during a load: the
// close waits for the load (input is held while it runs), then the program goes down as
// main.cpp takes it down. Prints the time from the load's end to each step, and the load's
// end on the monotonic clock, which quit.sh compares with the moment the process is gone.
//
//     quit_bench PICTURE
//
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.

#include <QTimer>
#include <chrono>
#include <cstdio>

#include "TApplication.h"
#include "Unit1.h"
#include "imaging/image.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quit_bench PICTURE\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    imaging::ImagingStartup();
    Clock::time_point loaded, left;
    {
        TApplication app(argc, argv);
        Application->Initialize();
        Application->CreateForm(Form1);
        const QString picture = QString::fromLocal8Bit(argv[1]);
        QTimer::singleShot(0, [&] {
            Form1->findChild<TMyPanel*>()->LoadImageFromFile(picture);
            loaded = Clock::now();
            // A close the user gave during the load arrives now, as the load returns.
            Form1->close();
        });
        Application->Run();
        left = Clock::now();
    }
    const Clock::time_point destroyed = Clock::now();
    imaging::ImagingShutdown();
    const Clock::time_point end = Clock::now();
    auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - loaded).count(); };
    std::printf("event loop left %.1f ms after the load, windows and picture gone %.1f ms, library down %.1f ms\n",
                ms(left), ms(destroyed), ms(end));
    std::printf("load ended at %.6f\n", Seconds(loaded));
    std::fflush(stdout);
    return 0;
}
