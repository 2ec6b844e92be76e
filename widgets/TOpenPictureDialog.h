#pragma once

#include <QFileDialog>
#include <QStringList>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "imaging/status.h"

class QLabel;

// One pair of a dialog filter: what the user reads, and the patterns that apply.
struct FilterPair {
    QString description;
    QString patterns;  // ";"-separated, as written in the filter
    friend bool operator==(const FilterPair&, const FilterPair&) = default;
};

// Splits a filter "desc|patterns|desc|patterns..." into its pairs; a trailing
// description without patterns is dropped.
std::vector<FilterPair> ParseFilter(const QString& filter);

// The open-file dialog with a preview pane: Qt's own dialog (never the desktop's),
// which accepts names that do not exist and, on acceptance, makes the chosen
// file's folder the process's current directory.
class TOpenPictureDialog : public QFileDialog {
    Q_OBJECT
    Q_PROPERTY(QString Filter READ Filter WRITE SetFilter)
public:
    // Stands in for the user while the dialog is up: it is called instead of the
    // modal loop and must end with accept() or reject().
    using ExecuteHook = std::function<void(TOpenPictureDialog& dialog)>;

    explicit TOpenPictureDialog(QWidget* owner);
    // Abandons a preview decode still running and waits for it to stop; its result is dropped.
    ~TOpenPictureDialog() override;

    // Shows the dialog modally; true when the user accepted a name, which
    // FileName() then holds as a full path.
    bool Execute();

    QString Filter() const { return filter_; }
    void SetFilter(const QString& filter);
    // 1-based, the pair selected when the dialog opens; kept from the last accept.
    int FilterIndex() const { return filterIndex_; }
    void SetFilterIndex(int index) { filterIndex_ = index; }
    QString InitialDir() const { return initialDir_; }
    void SetInitialDir(const QString& dir) { initialDir_ = dir; }
    QString FileName() const { return fileName_; }
    void SetFileName(const QString& name) { fileName_ = name; }

    // The name filters as handed to the dialog, and the descriptions it shows, one per pair.
    const QStringList& NameFilters() const { return nameFilters_; }
    const QStringList& Descriptions() const { return descriptions_; }
    // What the name box shows.
    QString NameBoxText() const;
    // The preview pane's picture and its size line, for the look of it.
    QLabel* PreviewImage() const { return previewImage_; }
    QLabel* PreviewSize() const { return previewSize_; }

    static void SetExecuteHook(ExecuteHook hook) { Hook() = std::move(hook); }
    // For tests: called on the preview's worker thread before each file is read, so a test can hold
    // a decode at will.
    using PreviewHook = std::function<void(const QString& path)>;
    static void SetPreviewHook(PreviewHook hook);
    // For tests: called on the worker thread after each file's decode with how it ended
    // (Status::Aborted when a newer highlight or the dialog's end abandoned it).
    using PreviewDecodedHook = std::function<void(const QString& path, imaging::Status status)>;
    static void SetPreviewDecodedHook(PreviewDecodedHook hook);
    // How many previews reached the pane; a superseded highlight's result never does.
    int PreviewsShown() const { return previewsShown_; }
    // True while the latest highlight's preview is being made or is on its way to the pane.
    bool PreviewPending() const { return previewShownFor_ != previewGeneration_; }
    // What the Open button does, for the hook.
    using QFileDialog::accept;

private:
    static ExecuteHook& Hook();
    static PreviewHook CurrentPreviewHook();
    static PreviewDecodedHook CurrentPreviewDecodedHook();
    struct PreviewResult;
    class PreviewWorker;
    // Clears the pane and hands the path to the worker; never waits for it.
    void ShowPreview(const QString& path);
    // The preview of the file the user types into the name box (relative to the folder shown);
    // the pane clears while the name is no file.
    void PreviewTypedName(const QString& name);
    // The first size: the dialog's own, within the primary screen's free area.
    void FitToScreen();
    // Widens the Size column, never narrows it, until any size text fits.
    void FitSizeColumn();
    void ShowPreviewResult(const PreviewResult& result);

    QString filter_;
    QStringList nameFilters_;
    QStringList descriptions_;
    int filterIndex_ = 1;
    QString initialDir_;
    QString fileName_;
    QLabel* previewImage_;
    QLabel* previewSize_;
    QWidget* previewPane_;
    bool placed_ = false;
    std::unique_ptr<PreviewWorker> previewWorker_;
    quint64 previewGeneration_ = 0;  // counts highlights; a result is shown only for the latest
    quint64 previewShownFor_ = 0;
    int previewsShown_ = 0;
};
