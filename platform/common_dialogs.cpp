/*
 * Offers file and message dialogs as plain calls that return an answer, built on Qt widgets that
 * are shown rather than executed. Each call builds its widget inside gui_call, then waits on a
 * future that a signal of the widget fulfils through a shared promise. File requests are checked
 * before any widget exists, and the chosen path is written back into the caller's record
 * afterwards. The outcome of the latest file request stays in one atomic error code, which message
 * boxes leave alone.
 */
#include "platform/common_dialogs.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <string>

#include "platform/windowed_host.hpp"

namespace vellara {

namespace {

// Reset at the start of each file request, so a cancel leaves 0 behind. It is shared by all
// threads: a later request overwrites the code of an earlier one.
std::atomic<std::uint32_t> last_error{0};

// Qt's file dialog with the window system's overwrite prompt: asked by a box
// of our own shown without a nested event loop, so the dialog stays up when
// the user says No.
class GridFileDialog final : public QFileDialog {
public:
    GridFileDialog(QWidget* owner, bool confirm_overwrite) : QFileDialog(owner), confirm_(confirm_overwrite) {}

    void accept() override {
        // Only an existing regular file is asked about. A new name, a directory or an open dialog
        // goes straight to Qt's own accept().
        const QStringList files = selectedFiles();
        if (!confirm_ || acceptMode() != AcceptSave || files.isEmpty() || !QFileInfo(files.first()).isFile()) {
            QFileDialog::accept();
            return;
        }
        auto* box = new QMessageBox(
            QMessageBox::Warning, QStringLiteral("Confirm Save As"),
            QStringLiteral("%1 already exists.\nDo you want to replace it?").arg(QFileInfo(files.first()).fileName()),
            QMessageBox::Yes | QMessageBox::No, this);
        box->setObjectName(QStringLiteral("confirmOverwrite"));
        box->setDefaultButton(QMessageBox::No);
        box->setWindowModality(Qt::ApplicationModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // Only Yes goes on to accept the dialog, and it does so queued, after the box has finished
        // handling its click. It calls the base class's accept(), as this class's own would find
        // the file again and ask once more.
        connect(box, &QMessageBox::buttonClicked, this, [this, box](QAbstractButton* button) {
            if (box->standardButton(button) == QMessageBox::Yes)
                QMetaObject::invokeMethod(
                    this, [this] { QFileDialog::accept(); }, Qt::QueuedConnection);
        });
        box->show();
        if (auto* host = platform::WindowedHost::current()) host->announce(box);
    }

    // The name field's completion list is a window of its own; it would stay
    // up after the dialog has gone and swallow the user's next click.
    void done(int result) override {
        // Accepting and rejecting both end in done(), so the popups are hidden whichever way the
        // dialog closes.
        for (auto* edit : findChildren<QLineEdit*>())
            if (QCompleter* completer = edit->completer()) completer->popup()->hide();
        QFileDialog::done(result);
    }

private:
    bool confirm_;
};

// The filter list of the request: pairs of NUL-ended texts (description,
// patterns separated by semicolons), ended by an empty text.
QStringList name_filters(const char* filter) {
    // Turns "Grids", "*.grd;*.flt" into "Grids (*.grd *.flt)", the form Qt parses. A description
    // that already ends in its patterns, such as "Grids (*.grd)" with "*.grd", stays as it is.
    // Each description must be followed by a patterns text, because the loop looks for the closing
    // empty text only between pairs.
    QStringList out;
    if (!filter) return out;
    const char* p = filter;
    while (*p != '\0') {
        const QString description = QString::fromUtf8(p);
        p += std::strlen(p) + 1;
        QString patterns = QString::fromUtf8(p);
        p += std::strlen(p) + 1;
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        const QString suffix = QStringLiteral("(%1)").arg(patterns);
        out << (description.endsWith(suffix) ? description : description + QLatin1Char(' ') + suffix);
    }
    return out;
}

// What the dialog hands back to the waiting call. A cancel leaves it at its defaults, so an empty
// path is never taken for a choice.
struct Choice {
    bool accepted = false;
    std::string path;
};

// Runs one request from check to written-back result, returning 1 for a choice and 0 otherwise.
// The record's file buffer is both input, as the suggested name, and output. It is changed only on
// success, so a cancel or a path that is too long leaves the caller's text intact.
int file_dialog(OPENFILENAME& request, bool save) {
    last_error = 0;
    if (request.lStructSize != kOpenFileNameSize) {
        last_error = CDERR_STRUCTSIZE;
        return 0;
    }
    if (!request.lpstrFile || request.nMaxFile == 0) {
        last_error = FNERR_INVALIDFILENAME;
        return 0;
    }
    const QStringList filters = name_filters(request.lpstrFilter);
    // The filter index counts from 1. With 0 or a number past the list, no filter is selected
    // explicitly.
    const QString selected = request.nFilterIndex >= 1 && request.nFilterIndex <= std::uint32_t(filters.size())
                                 ? filters[qsizetype(request.nFilterIndex - 1)]
                                 : QString();
    // The search for the NUL stops at nMaxFile, so a buffer filled to its end is not read beyond
    // it.
    const QString start = QString::fromUtf8(
        request.lpstrFile,
        qsizetype(std::find(request.lpstrFile, request.lpstrFile + request.nMaxFile, '\0') - request.lpstrFile));
    const QString directory = request.lpstrInitialDir ? QString::fromUtf8(request.lpstrInitialDir) : QString();
    const QString title = request.lpstrTitle ? QString::fromUtf8(request.lpstrTitle)
                          : save             ? QStringLiteral("Save As")
                                             : QStringLiteral("Open");
    const QString suffix = request.lpstrDefExt ? QString::fromUtf8(request.lpstrDefExt) : QString();
    const bool overwrite_prompt = (request.Flags & OFN_OVERWRITEPROMPT) != 0;
    const bool must_exist = (request.Flags & OFN_FILEMUSTEXIST) != 0;

    // Shared, because the closure given to gui_call and the handler of the finished signal each
    // need to hold it, and a std::promise cannot be copied.
    auto promise = std::make_shared<std::promise<Choice>>();
    std::future<Choice> future = promise->get_future();
    // The promise is captured by copy, so the reset below does not empty the closure's own
    // pointer. The other locals are captured by reference and must outlive the closure's run. A
    // current host is required here, as it is used without a test.
    platform::gui_call([&, promise] {
        auto* host = platform::WindowedHost::current();
        auto* dialog = new GridFileDialog(host->frame(), save && overwrite_prompt);
        dialog->setObjectName(save ? QStringLiteral("saveFileDialog") : QStringLiteral("openFileDialog"));
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        // Qt's own overwrite question is turned off, since GridFileDialog asks it in accept().
        dialog->setOption(QFileDialog::DontConfirmOverwrite);
        dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        dialog->setFileMode(must_exist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
        dialog->setWindowTitle(title);
        dialog->setNameFilters(filters);
        if (!selected.isEmpty()) dialog->selectNameFilter(selected);
        if (!directory.isEmpty()) dialog->setDirectory(directory);
        if (!start.isEmpty()) dialog->selectFile(start);
        dialog->setDefaultSuffix(suffix);
        dialog->setWindowModality(Qt::ApplicationModal);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, promise](int result) {
            Choice choice;
            if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) {
                choice.accepted = true;
                choice.path = QDir::toNativeSeparators(dialog->selectedFiles().first()).toStdString();
            }
            promise->set_value(std::move(choice));
        });
        dialog->show();
        host->announce(dialog);
    });
    // Once the dialog's copy goes too, an unfulfilled promise makes the future ready with a
    // broken_promise error instead of leaving it pending for good.
    promise.reset();  // from here on only the dialog holds it
    const Choice choice = platform::wait_for(future);
    if (!choice.accepted) return 0;
    // The NUL needs room as well: a buffer of 256 takes a path of 255 bytes, and one of 256 bytes
    // fails.
    if (choice.path.size() + 1 > request.nMaxFile) {
        last_error = FNERR_BUFFERTOOSMALL;
        return 0;
    }
    std::memcpy(request.lpstrFile, choice.path.c_str(), choice.path.size() + 1);
    // Both offsets count bytes. "/data/a.grd" gives 6 for the name and 8 for the extension. In
    // "/data.v1/a" the dot lies before the name at 9, so it is no extension and the offset becomes
    // 10, the position of the NUL.
    const std::size_t slash = choice.path.find_last_of('/');
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = choice.path.find_last_of('.');
    request.nFileOffset = std::uint16_t(name_at);
    request.nFileExtension = std::uint16_t(dot == std::string::npos || dot < name_at ? choice.path.size() : dot + 1);
    return 1;
}

}  // namespace

// The overwrite flag has no effect here, because the prompt is enabled only for a save.
int GetOpenFileNameA(OPENFILENAME& request) { return file_dialog(request, false); }
int GetSaveFileNameA(OPENFILENAME& request) { return file_dialog(request, true); }
std::uint32_t CommDlgExtendedError() { return last_error.load(); }

int MessageBoxA(void* /*owner*/, const char* text, const char* caption, unsigned style) {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // The style packs the icon into bits 4 to 7 and the button set into bits 0 to 3: 0x34 is a
    // warning icon (0x30) with Yes and No (0x4). An unlisted icon value shows none, and an
    // unlisted button set falls back to a lone OK.
    switch (style & 0xF0u) {
        case MB_ICONERROR:
            icon = QMessageBox::Critical;
            break;
        case MB_ICONQUESTION:
            icon = QMessageBox::Question;
            break;
        case MB_ICONWARNING:
            icon = QMessageBox::Warning;
            break;
        case MB_ICONINFORMATION:
            icon = QMessageBox::Information;
            break;
        default:
            break;
    }
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    if ((style & 0x0Fu) == MB_OKCANCEL) buttons = QMessageBox::Ok | QMessageBox::Cancel;
    if ((style & 0x0Fu) == MB_YESNO) buttons = QMessageBox::Yes | QMessageBox::No;
    const QString body = QString::fromUtf8(text ? text : "");
    const QString title = QString::fromUtf8(caption ? caption : "Error");

    // The same hand-over as in file_dialog, except that the promise carries the id of the clicked
    // button. A promise takes one value only, which fits because a click on a standard button
    // closes the box.
    auto promise = std::make_shared<std::promise<int>>();
    std::future<int> future = promise->get_future();
    platform::gui_call([&, promise] {
        auto* host = platform::WindowedHost::current();
        auto* box = new QMessageBox(icon, title, body, buttons, host->frame());
        box->setObjectName(QStringLiteral("messageBox"));
        box->setWindowModality(Qt::ApplicationModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QMessageBox::buttonClicked, box, [box, promise](QAbstractButton* button) {
            switch (box->standardButton(button)) {
                case QMessageBox::Cancel:
                    promise->set_value(IDCANCEL_RESULT);
                    break;
                case QMessageBox::Yes:
                    promise->set_value(IDYES_RESULT);
                    break;
                case QMessageBox::No:
                    promise->set_value(IDNO_RESULT);
                    break;
                default:
                    promise->set_value(IDOK_RESULT);
                    break;
            }
        });
        box->show();
        host->announce(box);
    });
    promise.reset();
    return platform::wait_for(future);
}

}  // namespace vellara
