#include "TForm.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <cstdlib>

#include "TApplication.h"

int MulDiv(int value, int numerator, int denominator) {
    if (denominator == 0) return -1;
    int64_t product = static_cast<int64_t>(value) * numerator;
    int64_t half = std::llabs(denominator) / 2;
    // Round half away from zero, whatever the signs.
    bool negative = (product < 0) != (denominator < 0);
    int64_t quotient = (std::llabs(product) + half) / std::llabs(denominator);
    return static_cast<int>(negative ? -quotient : quotient);
}

namespace {

// Faces that stand in for a described face this system may lack. The first has its
// metrics (DejaVu Sans, like Tahoma, sets text 13 pixels high at 11), the others
// the Japanese glyphs of the captions. Without them fontconfig chooses by the
// locale, and a Japanese face changes the text height and with it the form's size.
struct StandIn {
    const char* face;
    const char* faces[3];
};
constexpr StandIn kStandIns[] = {{"Tahoma", {"DejaVu Sans", "IPAGothic", "Noto Sans CJK JP"}}};

QStringList WithStandIns(const QStringList& families) {
    QStringList out = families;
    for (const QString& family : families)
        for (const StandIn& s : kStandIns)
            if (family.compare(QLatin1String(s.face), Qt::CaseInsensitive) == 0)
                for (const char* face : s.faces)
                    if (!out.contains(QLatin1String(face))) out << QLatin1String(face);
    return out;
}

}  // namespace

TForm::TForm(QWidget* owner) : QWidget(owner, Qt::Window) {}

int TForm::MeasuredTextHeight() const { return QFontMetrics(font()).height(); }

void TForm::Loaded() {
    if (const QStringList families = WithStandIns(font().families()); families != font().families()) {
        QFont described = font();
        described.setFamilies(families);
        setFont(described);
    }
    if (fontHeight_ != 0) {
        QFont scaled = font();
        int dpi = screen() ? qRound(screen()->logicalDotsPerInchY()) : pixelsPerInch_;
        scaled.setPixelSize(std::max(1, MulDiv(std::abs(fontHeight_), dpi, pixelsPerInch_)));
        setFont(scaled);
    }

    int height = MeasuredTextHeight();
    if (textHeight_ > 0 && height != textHeight_) {
        for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child->isWindow()) continue;
            QRect r = child->geometry();
            child->setGeometry(MulDiv(r.x(), height, textHeight_), MulDiv(r.y(), height, textHeight_),
                               MulDiv(r.width(), height, textHeight_), MulDiv(r.height(), height, textHeight_));
        }
        resize(MulDiv(width(), height, textHeight_), MulDiv(this->height(), height, textHeight_));
    }

    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (borderIcons_ & biSystemMenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (borderIcons_ & biMinimize) flags |= Qt::WindowMinimizeButtonHint;
    if (borderIcons_ & biMaximize) flags |= Qt::WindowMaximizeButtonHint;
    setWindowFlags(flags);

    RunHandler([this] { emit OnCreate(this); });
}

void TForm::setVisible(bool visible) {
    if (visible && !shown_) {
        shown_ = true;
        PlaceAtFirstShow();
    }
    QWidget::setVisible(visible);
}

void TForm::PlaceAtFirstShow() {
    QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary || position_ == poDesigned) return;
    // The main form centres itself on the primary screen, never left of or above
    // the desktop's edge.
    QRect screenRect = primary->geometry(), desktop = primary->virtualGeometry();
    // The native window first, so that the frame is counted where the system knows it.
    winId();
    QSize frame = frameGeometry().size();
    int left = std::max((screenRect.width() - frame.width()) / 2, desktop.left());
    int top = std::max((screenRect.height() - frame.height()) / 2, desktop.top());
    move(left, top);
}
