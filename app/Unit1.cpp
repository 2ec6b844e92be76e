#include "Unit1.h"

#include "FileNames.h"
#include "TApplication.h"
#include "TStreamAdapter.h"
#include "imaging/height_rule.h"
#include "imaging/status.h"

TForm1* Form1 = nullptr;

TMyPanel::~TMyPanel() {
    // The source goes before the bytes it was decoded from.
    FGPBitmap.reset();
    FOriginGPBitmap.reset();
    FFileStream.reset();
    FGPGraphic.reset();
}

void TMyPanel::LoadImageFromFile(const QString& AFileName) {
    imaging::Status status;
    std::string reason;
    {
        // A big photo takes seconds to read and decode; the cursor tells the user
        // the program is working, and comes back however the load ends.
        WaitCursor wait;
        FOriginGPBitmap.reset();
        FFileStream.reset();
        FFileStream = std::make_unique<TMemoryStream>();
        FFileStream->LoadFromFile(AFileName);
        TStreamAdapter Adapter(FFileStream.get(), soReference);
        FOriginGPBitmap = std::make_unique<TGPBitmap>(Adapter, false);
        // Taken now: reading the size of an empty wrapper records a failure of its own.
        status = FOriginGPBitmap->GetLastStatus();
        reason = FOriginGPBitmap->GetLastErrorText();
        FDrawWidth = static_cast<int32_t>(FOriginGPBitmap->GetWidth());
        FDrawHeight = static_cast<int32_t>(FOriginGPBitmap->GetHeight());
        Invalidate();
    }
    if (FOriginGPBitmap->HoldsImage()) return;
    // Undecodable: the panel is left empty as above, and the user learns why.
    QString why = QString::fromUtf8(imaging::StatusText(status));
    if (!reason.empty()) why += QStringLiteral(" (%1)").arg(QString::fromStdString(reason));
    Application->MessageBox(QMessageBox::Warning,
                            QStringLiteral("The picture \"%1\" cannot be shown: %2.").arg(AFileName, why));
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
    FGPGraphic.reset();
    uint32_t h = FOriginGPBitmap->GetHeight();
    uint32_t w = FOriginGPBitmap->GetWidth();
    FDrawHeight = imaging::ScaledHeight(w, h, FDrawWidth);
    FGPGraphic = std::make_unique<TGPGraphics>(ACanvas->Handle());
    FGPGraphic->DrawImage(FOriginGPBitmap.get(), 0, 0, FDrawWidth, FDrawHeight);
    FGPGraphic.reset();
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
}

void TForm1::Button1Click(TObject* Sender) {
    (void)Sender;
    if (!OpenPictureDialog1->Execute()) return;
    QString path = OpenPictureDialog1->FileName();
    // Before the load, so the next dialog opens here even when the load fails.
    OpenPictureDialog1->SetInitialDir(ExtractFileDir(path));
    MyPanel->LoadImageFromFile(path);
    SpinEdit1->SetValue(MyPanel->DrawWidth());
    SpinEdit2->SetValue(MyPanel->DrawHeight());
}

void TForm1::Button2Click(TObject* Sender) { (void)Sender; }

void TForm1::SpinEdit1Change(TObject* Sender) {
    (void)Sender;
    MyPanel->SetDrawWidth(SpinEdit1->Value());
    // The height of the paint before: the repaint just asked for has not run yet.
    SpinEdit2->SetValue(MyPanel->DrawHeight());
}
