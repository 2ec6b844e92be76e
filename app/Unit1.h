#pragma once

#include <QString>
#include <cstdint>
#include <memory>

#include "TCanvas.h"
#include "TForm.h"
#include "TMemoryStream.h"
#include "TObject.h"
#include "TPanel.h"
#include "imaging/graphics.h"
#include "imaging/image.h"
#include "imaging/status.h"
#include "ui_Form1.h"

using imaging::TGPBitmap;
using imaging::TGPGraphics;

// The image panel: holds one picture decoded from the file's bytes kept in memory
// and paints it at its top-left corner, DrawWidth wide and as high as the
// picture's aspect ratio makes it. Created with the panel's own constructor.
class TMyPanel : public TPanel {
    Q_OBJECT
public:
    using TPanel::TPanel;
    // Releases the saved image, the source, its bytes and any surface, in that order.
    ~TMyPanel() override;

    // Replaces the source with the picture in the file. A file that cannot be
    // opened or read raises the file-open or stream-read error (sizes unchanged);
    // one that cannot be decoded leaves no source, sizes 0, and is reported to the
    // user in a message box.
    void LoadImageFromFile(const QString& AFileName);

    int32_t DrawWidth() const { return FDrawWidth; }
    // The width rule: stores the value; a width of 10 or more asks for a repaint.
    void SetDrawWidth(int32_t Value);
    // The height of the last paint or load.
    int32_t DrawHeight() const { return FDrawHeight; }

    // Renders the source at DrawWidth x DrawHeight into a new 32-bit ARGB bitmap,
    // kept in FGPBitmap until the next save, and writes it as BMP. Without a decoded
    // source nothing is written. When nothing is written the user is told why; a
    // save that succeeds says nothing.
    void SaveImageToFile(const QString& AFileName);

protected:
    // Each field owns what it holds; releasing empties the field, then destroys
    // the object, so releasing twice is harmless.
    QString FImageFilePath;
    std::unique_ptr<TMemoryStream> FFileStream;
    std::unique_ptr<TGPGraphics> FGPGraphic;
    std::unique_ptr<TGPBitmap> FOriginGPBitmap;
    std::unique_ptr<TGPBitmap> FGPBitmap;
    int32_t FDrawWidth = 0;
    int32_t FDrawHeight = 0;
    bool FSaving = false;  // a save's worker is drawing through FGPGraphic

    void Paint() override;
    // Recomputes DrawHeight from the source's aspect ratio and draws the source
    // DrawWidth x DrawHeight at (0, 0) of the canvas.
    void PaintScaledImage(TCanvas* ACanvas);
};

// The main window: load and save buttons, the width entry and the height display
// above the image panel.
class TForm1 : public TForm, private Ui::Form1 {
    Q_OBJECT
public:
    explicit TForm1(QWidget* AOwner);

public slots:
    // Connected by the form description.
    void FormCreate(TObject* Sender);
    void Button1Click(TObject* Sender);
    void Button2Click(TObject* Sender);
    void SpinEdit1Change(TObject* Sender);

private:
    // Where the save button writes: Save.bmp in the parent of the current directory.
    static QString SavePath();
    // The save button's tooltip: where the next save lands.
    static QString SaveToolTip();

    TMyPanel* MyPanel = nullptr;
};

extern TForm1* Form1;
