/*
 * Collects the windows a host announces and lets a test act on them as a user would. The host's
 * signals fill a list of shown windows, the recorded bar positions and the end flags, all on the
 * GUI thread. The next_ functions wait on the event loop and move a single cursor through that
 * list, so a test must ask for windows in the order they appear. The free functions find controls,
 * click and type, and the rest prepares grid files and temporary folders.
 */
#include "tests/gui/gui_driver.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QPlainTextEdit>

#include <cstring>
#include <fstream>
#include <random>

#include "grid/grid_header.hpp"
#include "support/grid_files.hpp"
#include "support/terrain.hpp"

namespace vellara::testing {

GuiSession::GuiSession() : host_(std::make_unique<platform::WindowedHost>(QStringLiteral("vellara"))) {
    // Connected in the constructor, before start() can be called, so no window of the program is
    // missed.
    QObject::connect(host_.get(), &platform::WindowedHost::windowShown, host_.get(), [this](QWidget* window) {
        shown_.emplace_back(window);
        auto* dialog = qobject_cast<QDialog*>(window);
        if (!dialog || !dialog->property("templateId").isValid()) return;
        const int id = dialog->property("templateId").toInt();
        for (auto* bar : dialog->findChildren<QProgressBar*>()) {
            bars_[id];  // the window was shown, even if its bar never moves
            QObject::connect(bar, &QProgressBar::valueChanged, host_.get(),
                             [this, id](int value) { bars_[id].push_back(value); });
        }
    });
    QObject::connect(host_.get(), &platform::WindowedHost::programEnded, host_.get(), [this] { ended_ = true; });
    QObject::connect(host_.get(), &platform::WindowedHost::runtimeErrorShown, host_.get(),
                     [this](const QString& report) {
                         // An error report also counts as an end, so wait_for_end does not sit out
                         // its timeout after a failed run.
                         ended_ = true;
                         report_ = report;
                     });
    QObject::connect(host_.get(), &platform::WindowedHost::frameClosed, host_.get(), [this] { frame_closed_ = true; });
}

GuiSession::~GuiSession() = default;

QWidget* GuiSession::next_window(const std::function<bool(QWidget*)>& match, int timeout_ms) {
    QWidget* found = nullptr;
    wait_until(
        [&] {
            while (next_ < shown_.size()) {
                // The cursor advances past windows that do not match and past those already
                // destroyed, whose pointer is null. Neither can be found by a later call.
                QWidget* w = shown_[next_++].data();
                if (w && match(w)) {
                    found = w;
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return found;
}

QDialog* GuiSession::next_template(int template_id) {
    return qobject_cast<QDialog*>(next_window([template_id](QWidget* w) {
        return w->property("templateId").isValid() && w->property("templateId").toInt() == template_id;
    }));
}

QFileDialog* GuiSession::next_file_dialog() {
    return qobject_cast<QFileDialog*>(next_window([](QWidget* w) { return qobject_cast<QFileDialog*>(w) != nullptr; }));
}

QMessageBox* GuiSession::next_box() {
    return qobject_cast<QMessageBox*>(next_window([](QWidget* w) { return qobject_cast<QMessageBox*>(w) != nullptr; }));
}

bool GuiSession::any_template_shown(int template_id) const { return bars_.count(template_id) != 0; }

QMessageBox* GuiSession::wait_for_end() {
    if (!wait_until([this] { return ended_; })) return nullptr;
    // The flag may be set before the box is announced, so this waits again, passing over windows
    // the test did not ask for.
    return qobject_cast<QMessageBox*>(next_window([](QWidget* w) {
        return w->objectName() == QLatin1String("endOfRunPrompt") || w->objectName() == QLatin1String("runtimeError");
    }));
}

QStringList GuiSession::console_lines() const {
    const QString text = host_->console_text();
    // Splitting an empty text would give one empty line instead of none.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

QWidget* control_of(QDialog* dialog, int id) { return platform::control(dialog, id); }
QLineEdit* edit_of(QDialog* dialog, int id) { return qobject_cast<QLineEdit*>(control_of(dialog, id)); }
QPushButton* button_of(QDialog* dialog, int id) { return qobject_cast<QPushButton*>(control_of(dialog, id)); }

void type_file_name(QFileDialog* dialog, const QString& name) {
    // A user typing a name has the name field focused, which drops the
    // selection an earlier name left in the file list; do the same.
    for (auto* view : dialog->findChildren<QAbstractItemView*>()) view->clearSelection();
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    edit->setText(name);
    // The accept is queued, so this returns before the dialog closes; it runs when the test next
    // waits. The cast is needed because accept() is protected in QFileDialog but public in
    // QDialog, and the virtual call still reaches the file dialog's own version.
    QMetaObject::invokeMethod(
        dialog, [dialog] { static_cast<QDialog*>(dialog)->accept(); }, Qt::QueuedConnection);
}

void click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

void click_box_button(QMessageBox* box, QMessageBox::StandardButton which) { click(box->button(which)); }

void write_grid(const std::filesystem::path& path, std::int32_t nv, std::int32_t ne, double de, std::uint64_t seed) {
    HeaderFields fields;
    fields.NE = ne;
    fields.NV = nv;
    fields.DE = de;
    write_grid_file(path, fields, synthetic_terrain(nv, ne, seed));
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Binary mode keeps each byte as stored, so files can be compared exactly.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TempDir::TempDir() {
    std::random_device rd;
    // Two random numbers in the name keep test processes that run at the same time apart.
    path_ = std::filesystem::temp_directory_path() / ("vellara-gui-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error code overload reports failure without throwing, as an exception leaving a
    // destructor would end the process.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace vellara::testing
