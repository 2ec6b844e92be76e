// What a preview of a big picture costs the open dialog: how long a newer highlight waits
// for its preview while the big one decodes, how long the dialog takes to go (as when the
// program quits) during that decode, and the peak memory of a whole preview of it.
//
//     preview_bench BIG SMALL
//
// BIG is the big picture, SMALL a small one. Runs on the offscreen platform unless
// QT_QPA_PLATFORM says otherwise.

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "TOpenPictureDialog.h"

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The process's peak resident memory so far, in MiB (VmHWM).
double PeakMiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    return 0;
}

void WaitForPreview(TOpenPictureDialog& dialog) {
    while (dialog.PreviewPending()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: preview_bench BIG SMALL\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString big = QString::fromLocal8Bit(argv[1]), small = QString::fromLocal8Bit(argv[2]);
    const auto settle = std::chrono::milliseconds(100);  // the big decode is well under way
    std::printf("peak before any preview: %.0f MiB\n", PeakMiB());

    {
        TOpenPictureDialog dialog(nullptr);
        emit dialog.currentChanged(big);
        std::this_thread::sleep_for(settle);
        const auto start = Clock::now();
        emit dialog.currentChanged(small);
        WaitForPreview(dialog);
        std::printf("next preview while the big one decodes: %.1f ms\n", MillisecondsSince(start));
    }
    {
        auto* dialog = new TOpenPictureDialog(nullptr);
        emit dialog->currentChanged(big);
        std::this_thread::sleep_for(settle);
        const auto start = Clock::now();
        delete dialog;
        std::printf("dialog gone during the big decode: %.1f ms\n", MillisecondsSince(start));
    }
    std::printf("peak after the abandoned previews: %.0f MiB\n", PeakMiB());
    {
        TOpenPictureDialog dialog(nullptr);
        const auto start = Clock::now();
        emit dialog.currentChanged(big);
        WaitForPreview(dialog);
        std::printf("whole preview of the big one: %.0f ms, %s\n", MillisecondsSince(start),
                    dialog.PreviewSize()->text().toStdString().c_str());
    }
    std::printf("peak after the whole preview: %.0f MiB\n", PeakMiB());
    return 0;
}
