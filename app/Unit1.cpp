#include "Unit1.h"

#include <QCoreApplication>
#include <QLocale>

#include "FileNames.h"
#include "Messages.h"
#include "TApplication.h"
#include "TStreamAdapter.h"
#include "imaging/encoders.h"
#include "imaging/height_rule.h"
#include "imaging/limits.h"
#include "imaging/status.h"

TForm1* Form1 = nullptr;

namespace {

// From about this size (16 MiB of pixels, some tens of milliseconds) a save's draw and
// write no longer pass in a moment.
constexpr uint64_t kPaintWhileSavingPixels = uint64_t{1} << 22;

}  // namespace

TMyPanel::~TMyPanel() {
    // The source goes before the bytes it was decoded from.
    FGPBitmap.reset();
    FOriginGPBitmap.reset();
    FFileStream.reset();
    FGPGraphic.reset();
}

void TMyPanel::LoadImageFromFile(const QString& AFileName) {
    imaging::Status status;
    {
        // A big photo takes seconds to read and decode; the cursor tells the user
        // the program is working, and comes back however the load ends.
        WaitCursor wait;
        FOriginGPBitmap.reset();
        FFileStream.reset();
        FFileStream = std::make_unique<TMemoryStream>();
        FFileStream->LoadFromFile(AFileName);
        TStreamAdapter Adapter(FFileStream.get(), soReference);
        // The decode runs on a worker while the window goes on painting (without the old
        // picture, which is gone); the user's input waits until it is done.
        std::unique_ptr<TGPBitmap> decoded;
        RunWhilePainting([&] { decoded = std::make_unique<TGPBitmap>(Adapter, false); });
        FOriginGPBitmap = std::move(decoded);
        // Taken now: reading the size of an empty wrapper records a failure of its own.
        status = FOriginGPBitmap->GetLastStatus();
        FDrawWidth = static_cast<int32_t>(FOriginGPBitmap->GetWidth());
        FDrawHeight = static_cast<int32_t>(FOriginGPBitmap->GetHeight());
        Invalidate();
    }
    if (FOriginGPBitmap->HoldsImage()) return;
    // Undecodable: the panel is left empty as above, and the user learns why.
    const QString why = ReasonPhrase(status, FOriginGPBitmap->GetLastReason(), FOriginGPBitmap->GetLastErrorText());
    Application->MessageBox(QMessageBox::Warning, tr("The picture \"%1\" cannot be shown: %2.").arg(AFileName, why));
}

// Why a save wrote nothing, in words for the user; empty when it wrote the file.
static QString SaveFailure(const QString& AFileName, int32_t w, int32_t h, bool hasSource, TGPBitmap& bitmap,
                           int encoder, imaging::Status saved) {
    const QString size = TMyPanel::tr("%1 x %2", "a bitmap's width and height").arg(w).arg(h);
    if (!hasSource) return TMyPanel::tr("no picture is loaded.");
    if (w <= 0 || h <= 0) return TMyPanel::tr("the picture's size, %1, has no pixels.").arg(size);
    if (!bitmap.HoldsImage() && !imaging::WithinLimit(uint64_t(w), uint64_t(h))) {
        const QLocale grouped(QLocale::English, QLocale::UnitedStates);
        return TMyPanel::tr("a %1 bitmap is more than this program makes (%2 pixels, %3 along a side).")
            .arg(size, grouped.toString(qulonglong(imaging::kMaxPixels)), grouped.toString(imaging::kMaxSide));
    }
    if (!bitmap.HoldsImage()) return TMyPanel::tr("a %1 bitmap is too large for memory.").arg(size);
    if (encoder < 0) return TMyPanel::tr("no BMP encoder is installed.");
    // "../Save.bmp" names nothing once the current folder is gone; it is not the root's.
    if (AFileName.isEmpty())
        return TMyPanel::tr("the current folder no longer exists, so Save.bmp has no folder to go in.");
    if (saved == imaging::Status::Ok) return {};
    // The path is said once: the library's reason names it too, for the command line.
    const imaging::Reason& reason = bitmap.GetLastReason();
    QString text = reason.systemError
        ? TMyPanel::tr("%1 could not be written. %2").arg(AFileName, SystemErrorText(reason.systemError))
        : TMyPanel::tr("%1 could not be written: %2.").arg(AFileName, ReasonPhrase(saved, reason));
    if (!reason.writtenInPlace.empty())
        text += TMyPanel::tr(" It was written in place, as %1, and is left incomplete.")
                    .arg(QCoreApplication::translate("Reason", reason.writtenInPlace.c_str()));
    return text;
}

void TMyPanel::SaveImageToFile(const QString& AFileName) {
    FGPBitmap.reset();
    FGPGraphic.reset();
    // Taken now: a paint while the worker below runs may set the height again.
    const int32_t w = FDrawWidth, h = FDrawHeight;
    FGPBitmap = std::make_unique<TGPBitmap>(w, h, imaging::kPixelFormat32bppARGB);
    FGPGraphic = std::make_unique<TGPGraphics>(FGPBitmap.get());
    imaging::Guid encoderClsid{};
    const int encoder = imaging::LookupImageEncoder(u"image/bmp", encoderClsid);
    // Without a decoded source the bitmap holds nothing but its blank start; writing
    // it would replace a good Save.bmp with an empty picture.
    const bool hasSource = FOriginGPBitmap && FOriginGPBitmap->HoldsImage();
    imaging::Status saved = imaging::Status::WrongState;
    const auto drawAndWrite = [&] {
        FGPGraphic->DrawImage(FOriginGPBitmap.get(), imaging::TGPRect{0, 0, w, h});
        if (encoder >= 0 && hasSource && !AFileName.isEmpty()) {
            const std::u16string name = AFileName.toStdU16String();
            saved = FGPBitmap->Save(name.c_str(), encoderClsid, nullptr);
        }
    };
    if (FGPBitmap->HoldsImage() && uint64_t(w) * uint64_t(h) >= kPaintWhileSavingPixels) {
        // That takes a while: it runs on a worker while the window goes on painting (through
        // a graphics of its own), the user's input waiting.
        WaitCursor wait;
        FSaving = true;
        RunWhilePainting(drawAndWrite);
        FSaving = false;
    } else {
        drawAndWrite();
    }
    FGPGraphic.reset();

    // Every step above runs as it would anyway; only then is a failure explained,
    // since a click that writes nothing must not pass for a save.
    const QString why = SaveFailure(AFileName, w, h, hasSource, *FGPBitmap, encoder, saved);
    if (!why.isEmpty()) Application->MessageBox(QMessageBox::Warning, tr("Nothing was saved: %1").arg(why));
}

void TMyPanel::SetDrawWidth(int32_t Value) {
    FDrawWidth = Value;
    if (FDrawWidth >= 10) Invalidate();
}

void TMyPanel::Paint() {
    TPanel::Paint();
    PaintScaledImage(Canvas());
}

void TMyPanel::PaintScaledImage(TCanvas* ACanvas) {
    // The test is on the 32-bit sum: width -100 with height 100 draws nothing.
    if (static_cast<uint32_t>(FDrawWidth) + static_cast<uint32_t>(FDrawHeight) == 0) return;
    if (!FOriginGPBitmap || FOriginGPBitmap->GetWidth() == 0) return;
    // While a save draws through FGPGraphic on its worker, a paint draws through its own.
    std::unique_ptr<TGPGraphics> own;
    std::unique_ptr<TGPGraphics>& graphics = FSaving ? own : FGPGraphic;
    graphics.reset();
    uint32_t h = FOriginGPBitmap->GetHeight();
    uint32_t w = FOriginGPBitmap->GetWidth();
    FDrawHeight = imaging::ScaledHeight(w, h, FDrawWidth);
    graphics = std::make_unique<TGPGraphics>(ACanvas->Handle());
    graphics->DrawImage(FOriginGPBitmap.get(), 0, 0, FDrawWidth, FDrawHeight);
    graphics.reset();
}

TForm1::TForm1(QWidget* AOwner) : TForm(AOwner) {
    setupUi(this);
    Loaded();
}

void TForm1::FormCreate(TObject* Sender) {
    (void)Sender;
    setWindowTitle(QStringLiteral("GDI+  イメージのリサイズ"));
    MyPanel = new TMyPanel(this);
    // Fixed margins, never scaled with the text: 5 left, right and below, top 35.
    MyPanel->SetBounds(5, 35, width() - 10, height() - 35 - 5);
    MyPanel->SetAnchors(akLeft | akTop | akRight | akBottom);
    MyPanel->SetColor(Qt::white);
    MyPanel->SetParentBackground(false);
    MyPanel->SetDoubleBuffered(true);
    OpenPictureDialog1->SetInitialDir(ExpandFileName(QStringLiteral("../")));
    OpenPictureDialog1->SetFileName(QStringLiteral("501.bmp"));
    Button2->setToolTip(SaveToolTip());
    SpinEdit1->SetAccessibleNames(tr("Width"), tr("Increase the width"), tr("Decrease the width"));
    SpinEdit2->SetAccessibleNames(tr("Height"), tr("Increase the height"), tr("Decrease the height"));
}

void TForm1::Button1Click(TObject* Sender) {
    (void)Sender;
    if (!OpenPictureDialog1->Execute()) return;
    QString path = OpenPictureDialog1->FileName();
    // The dialog has moved the current directory, and with it where a save lands.
    Button2->setToolTip(SaveToolTip());
    // Before the load, so the next dialog opens here even when the load fails.
    OpenPictureDialog1->SetInitialDir(ExtractFileDir(path));
    MyPanel->LoadImageFromFile(path);
    SpinEdit1->SetValue(MyPanel->DrawWidth());
    SpinEdit2->SetValue(MyPanel->DrawHeight());
}

void TForm1::Button2Click(TObject* Sender) {
    (void)Sender;
    // Resolved at the click: the open dialog may have moved the current directory.
    MyPanel->SaveImageToFile(SavePath());
}

QString TForm1::SavePath() { return ExpandFileName(QStringLiteral("../Save.bmp")); }

QString TForm1::SaveToolTip() { return tr("Saves the picture as %1").arg(SavePath()); }

void TForm1::SpinEdit1Change(TObject* Sender) {
    (void)Sender;
    MyPanel->SetDrawWidth(SpinEdit1->Value());
    // The height of the paint before: the repaint just asked for has not run yet.
    SpinEdit2->SetValue(MyPanel->DrawHeight());
}
