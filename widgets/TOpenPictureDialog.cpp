#include "TOpenPictureDialog.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QStyle>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "Exceptions.h"
#include "FileNames.h"
#include "TApplication.h"
#include "TCanvas.h"
#include "TMemoryStream.h"
#include "TStreamAdapter.h"
#include "imaging/fit.h"
#include "imaging/graphics.h"
#include "imaging/image.h"
#include "imaging/probe.h"

namespace {

constexpr int kPreviewSide = 160;
// Bigger files are not decoded just for a glance while browsing.
constexpr qint64 kPreviewMaxBytes = qint64{64} << 20;
// Enough of a bigger file to find its size: JPEG's metadata segments come before the frame header.
constexpr qint64 kHeaderBytes = qint64{1} << 20;

// "*.jpg" as "*.[jJ][pP][gG]": picture names match whatever their letters' case,
// as users of cameras (".JPG") expect.
QString AnyCasePattern(const QString& pattern) {
    QString out;
    for (QChar c : pattern) {
        if (c.isLetter() && c.toLower() != c.toUpper())
            out += QLatin1Char('[') + c.toLower() + c.toUpper() + QLatin1Char(']');
        else
            out += c;
    }
    return out;
}

// Qt's dialog reads the patterns from the last parenthesised, space-separated
// list and, with HideNameFilterDetails, shows only the text before it: the
// description exactly as written.
QString NameFilterFor(const FilterPair& pair) {
    QStringList patterns;
    for (const QString& p : pair.patterns.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        patterns << AnyCasePattern(p.trimmed());
    return pair.description + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

}  // namespace

std::vector<FilterPair> ParseFilter(const QString& filter) {
    std::vector<FilterPair> pairs;
    const QStringList parts = filter.split(QLatin1Char('|'));
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) pairs.push_back({parts[i], parts[i + 1]});
    return pairs;
}

TOpenPictureDialog::ExecuteHook& TOpenPictureDialog::Hook() {
    static ExecuteHook hook;
    return hook;
}

TOpenPictureDialog::TOpenPictureDialog(QWidget* owner) : QFileDialog(owner) {
    setOption(QFileDialog::DontUseNativeDialog, true);
    setOption(QFileDialog::HideNameFilterDetails, true);
    setAcceptMode(QFileDialog::AcceptOpen);
    // A name that does not exist may be accepted; opening it is the caller's matter.
    setFileMode(QFileDialog::AnyFile);
    setSizeGripEnabled(true);

    auto* pane = previewPane_ = new QWidget(this);
    auto* column = new QVBoxLayout(pane);
    previewImage_ = new QLabel(pane);
    previewImage_->setObjectName(QStringLiteral("previewImage"));
    previewImage_->setFixedSize(kPreviewSide + 2, kPreviewSide + 2);
    previewImage_->setAlignment(Qt::AlignCenter);
    previewImage_->setFrameShape(QFrame::StyledPanel);
    previewSize_ = new QLabel(pane);
    previewSize_->setObjectName(QStringLiteral("previewSize"));
    previewSize_->setAlignment(Qt::AlignHCenter);
    column->addWidget(previewImage_);
    column->addWidget(previewSize_);
    column->addStretch();
    if (auto* grid = qobject_cast<QGridLayout*>(layout()))
        grid->addWidget(pane, 0, grid->columnCount(), grid->rowCount(), 1);
    connect(this, &QFileDialog::currentChanged, this, &TOpenPictureDialog::ShowPreview);
    // Typed only: a click sets the box's text too, and has shown its preview already.
    if (auto* box = findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        connect(box, &QLineEdit::textEdited, this, &TOpenPictureDialog::PreviewTypedName);
}

void TOpenPictureDialog::SetFilter(const QString& filter) {
    filter_ = filter;
    nameFilters_.clear();
    descriptions_.clear();
    for (const FilterPair& pair : ParseFilter(filter)) {
        nameFilters_ << NameFilterFor(pair);
        descriptions_ << pair.description;
    }
}

QString TOpenPictureDialog::NameBoxText() const {
    auto* box = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    return box ? box->text() : QString();
}

bool TOpenPictureDialog::Execute() {
    setNameFilters(nameFilters_);  // selects the first pair
    if (filterIndex_ > 1 && filterIndex_ <= nameFilters_.size()) selectNameFilter(nameFilters_[filterIndex_ - 1]);
    setDirectory(initialDir_.isEmpty() ? CurrentFolder() : initialDir_);
    if (!fileName_.isEmpty()) {
        selectFile(fileName_);
        // The name box shows the name as given, a full path included.
        if (auto* box = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) box->setText(fileName_);
    }
    ShowPreview(QString());
    FitSizeColumn();
    if (!placed_) {
        placed_ = true;
        FitToScreen();
    }

    setResult(QDialog::Rejected);
    int result;
    if (Hook()) {
        Hook()(*this);
        result = this->result();
    } else {
        result = exec();
    }
    // The name box's completion list can outlive the dialog when Enter accepts a
    // typed name while it is open.
    if (auto* box = findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        if (QCompleter* completer = box->completer(); completer && completer->popup()) completer->popup()->hide();
    if (result != QDialog::Accepted || selectedFiles().isEmpty()) return false;

    fileName_ = QDir::cleanPath(QFileInfo(selectedFiles().first()).absoluteFilePath());
    // Qt reports the selected filter as shown (the description) or in full.
    qsizetype chosen = descriptions_.indexOf(selectedNameFilter());
    if (chosen < 0) chosen = nameFilters_.indexOf(selectedNameFilter());
    if (chosen >= 0) filterIndex_ = static_cast<int>(chosen) + 1;
    SetCurrentFolder(ExtractFileDir(fileName_));
    return true;
}

void TOpenPictureDialog::FitToScreen() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    // Before the first showing the window manager's frame is not known yet: leave
    // room for a title bar and borders.
    QMargins frame(8, 32, 8, 8);
    if (isVisible())
        frame = QMargins(geometry().left() - frameGeometry().left(), geometry().top() - frameGeometry().top(),
                         frameGeometry().right() - geometry().right(), frameGeometry().bottom() - geometry().bottom());
    const QSize room = screen->availableGeometry().marginsRemoved(frame).size();
    ensurePolished();
    // On a screen too narrow for the dialog with its preview, the preview gives way.
    if (minimumSizeHint().width() > room.width()) previewPane_->hide();
    const QSize wanted = (testAttribute(Qt::WA_Resized) ? size() : sizeHint()).boundedTo(room);
    resize(wanted.expandedTo(minimumSizeHint()));
}

void TOpenPictureDialog::FitSizeColumn() {
    auto* view = findChild<QTreeView*>(QStringLiteral("treeView"));
    if (!view) return;
    // The widest size text the list can show: three digits and a separator before
    // the point, in each unit, in the user's language.
    const QLocale locale = QLocale::system();
    int widest = view->header()->fontMetrics().horizontalAdvance(
        view->model() ? view->model()->headerData(1, Qt::Horizontal).toString() : QString());
    for (qint64 bytes = 1023; bytes > 0 && bytes < (qint64{1} << 50); bytes = bytes * 1024 + 1013)
        widest = std::max(widest, view->fontMetrics().horizontalAdvance(locale.formattedDataSize(bytes)));
    const int margin = view->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, view->header());
    const int needed = widest + 4 * margin;
    if (view->header()->sectionSize(1) < needed) view->header()->resizeSection(1, needed);
}

// What the worker made of one highlight. No picture and no size: nothing to show.
struct TOpenPictureDialog::PreviewResult {
    quint64 generation = 0;
    QImage picture;
    uint32_t width = 0, height = 0;  // the picture's own size, from its header
    bool tooLarge = false;
    imaging::Status status = imaging::Status::Ok;  // how the decode ended, when there was one
};

// One thread that makes previews. At most one decode runs and one highlight waits; a newer
// highlight replaces the waiting one and abandons the running decode between its rows, and a
// result that is no longer the latest is dropped.
class TOpenPictureDialog::PreviewWorker {
public:
    explicit PreviewWorker(TOpenPictureDialog* dialog) : dialog_(dialog) {}
    // Stops taking work, drops what waits, abandons the running decode and waits for it to
    // stop; after this nothing is delivered to the dialog.
    ~PreviewWorker() {
        {
            std::lock_guard lock(mutex_);
            dialog_ = nullptr;
            waiting_.reset();
            abandon_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    void Request(const QString& path, quint64 generation) {
        {
            std::lock_guard lock(mutex_);
            waiting_ = Job{path, generation};
            latest_ = generation;
            abandon_ = true;
        }
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
        wake_.notify_one();
    }

private:
    // Reads, decodes and draws the pane's picture: our decoders' own pixels, drawn by the
    // same filter as the panel.
    static void MakePreview(const QString& path, const std::atomic<bool>& abandon, PreviewResult& result);

    struct Job {
        QString path;
        quint64 generation;
    };

    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return waiting_ || !dialog_; });
            if (!dialog_) return;
            Job job = std::move(*waiting_);
            waiting_.reset();
            abandon_ = false;
            lock.unlock();
            PreviewResult result;
            result.generation = job.generation;
            if (const PreviewHook hook = CurrentPreviewHook()) hook(job.path);
            MakePreview(job.path, abandon_, result);
            if (const PreviewDecodedHook hook = CurrentPreviewDecodedHook()) hook(job.path, result.status);
            lock.lock();
            // Posted under the lock, so the dialog cannot be destroyed in between; a posted
            // call to a dialog destroyed later is discarded with it.
            if (dialog_ && job.generation == latest_) {
                TOpenPictureDialog* dialog = dialog_;
                QMetaObject::invokeMethod(
                    dialog, [dialog, result = std::move(result)] { dialog->ShowPreviewResult(result); },
                    Qt::QueuedConnection);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    TOpenPictureDialog* dialog_;
    std::optional<Job> waiting_;
    quint64 latest_ = 0;
    std::atomic<bool> abandon_{false};  // raised for the running decode by a newer highlight or the end
    std::thread thread_;
};

void TOpenPictureDialog::PreviewWorker::MakePreview(const QString& path, const std::atomic<bool>& abandon,
                                                    PreviewResult& result) {
    QFileInfo info(path);
    if (path.isEmpty() || !info.isFile()) return;
    try {
        if (info.size() > kPreviewMaxBytes) {
            result.tooLarge = true;
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) return;
            const QByteArray head = file.read(kHeaderBytes);
            // The size the header states, even where the probe cannot vouch for it (the
            // picture is over the limit, or its file goes on past what was read).
            imaging::PictureSize size;
            imaging::ProbePicture(reinterpret_cast<const uint8_t*>(head.constData()), static_cast<size_t>(head.size()),
                                  size);
            result.width = size.width, result.height = size.height;
            return;
        }
        TMemoryStream bytes;
        bytes.LoadFromFile(path);
        TStreamAdapter adapter(&bytes, soReference);
        imaging::FittedPicture fit;
        const bool decoded =
            imaging::DecodeToFit(adapter, kPreviewSide, kPreviewSide, fit, &abandon, imaging::FitReduction::Rows);
        result.status = fit.picture ? fit.picture->GetLastStatus() : imaging::Status::GenericError;
        if (!decoded || fit.width == 0 || fit.height == 0) return;
        // Shrunk to fit the pane, never enlarged; the size is the picture's own, not the decode's.
        const double scale = std::min({1.0, double(kPreviewSide) / fit.width, double(kPreviewSide) / fit.height});
        const int w = std::max(1, int(fit.width * scale + 0.5)), h = std::max(1, int(fit.height * scale + 0.5));
        TCanvas canvas;
        canvas.SetSize(w, h);
        canvas.Image().fill(Qt::white);
        {
            imaging::TGPGraphics graphics(canvas.Handle());
            graphics.DrawImage(fit.picture.get(), 0, 0, w, h);
        }
        result.picture = canvas.Image();
        result.width = fit.width;
        result.height = fit.height;
    } catch (...) {
        // A file that cannot be read simply has no preview.
    }
}

TOpenPictureDialog::~TOpenPictureDialog() = default;

namespace {
std::mutex previewHookMutex;
TOpenPictureDialog::PreviewHook previewHook;
TOpenPictureDialog::PreviewDecodedHook previewDecodedHook;
}  // namespace

void TOpenPictureDialog::SetPreviewHook(PreviewHook hook) {
    std::lock_guard lock(previewHookMutex);
    previewHook = std::move(hook);
}

TOpenPictureDialog::PreviewHook TOpenPictureDialog::CurrentPreviewHook() {
    std::lock_guard lock(previewHookMutex);
    return previewHook;
}

void TOpenPictureDialog::SetPreviewDecodedHook(PreviewDecodedHook hook) {
    std::lock_guard lock(previewHookMutex);
    previewDecodedHook = std::move(hook);
}

TOpenPictureDialog::PreviewDecodedHook TOpenPictureDialog::CurrentPreviewDecodedHook() {
    std::lock_guard lock(previewHookMutex);
    return previewDecodedHook;
}

void TOpenPictureDialog::ShowPreview(const QString& path) {
    previewImage_->clear();
    previewSize_->clear();
    ++previewGeneration_;
    if (!previewWorker_) previewWorker_ = std::make_unique<PreviewWorker>(this);
    previewWorker_->Request(path, previewGeneration_);
}

void TOpenPictureDialog::PreviewTypedName(const QString& name) {
    // The worker tells a file from anything else, so typing never waits for the disk.
    ShowPreview(name.isEmpty() ? QString() : directory().absoluteFilePath(name));
}

void TOpenPictureDialog::ShowPreviewResult(const PreviewResult& result) {
    if (result.generation != previewGeneration_) return;
    previewShownFor_ = result.generation;
    ++previewsShown_;
    if (!result.picture.isNull())
        previewImage_->setPixmap(QPixmap::fromImage(result.picture));
    else if (result.tooLarge)
        previewImage_->setText(tr("too large to preview"));
    if (result.width && result.height)
        previewSize_->setText(tr("%1 × %2", "the picture's width and height").arg(result.width).arg(result.height));
}
