#pragma once
// Drives the windowed program as a user would, on the offscreen platform:
// every window the program shows is announced by the host and collected
// here; the test waits for the one it expects, then clicks, types or closes.
// Waiting runs the event loop until a condition holds (never a fixed sleep).

#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/windowed_host.hpp"

namespace vellara::testing {

// Runs the event loop until `done` holds or `timeout_ms` has passed.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) return false;
        QEventLoop loop;
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

class GuiSession {
public:
    GuiSession();
    ~GuiSession();

    platform::WindowedHost& host() { return *host_; }
    void start(host::Program program) { host_->start(std::move(program)); }

    // The next announced window that satisfies `match` (windows announced
    // before it are passed over); null on timeout.
    QWidget* next_window(const std::function<bool(QWidget*)>& match, int timeout_ms = 30000);
    QDialog* next_template(int template_id);
    QFileDialog* next_file_dialog();
    QMessageBox* next_box();

    // Every window announced so far.
    const std::vector<QPointer<QWidget>>& shown() const { return shown_; }
    bool any_template_shown(int template_id) const;

    // Positions the bar of each progress window took after it was shown.
    const std::map<int, std::vector<int>>& bar_values() const { return bars_; }

    // Waits for the program's end: the end-of-run prompt, or the run-time
    // error report. Returns the box.
    QMessageBox* wait_for_end();
    bool ended() const { return ended_; }
    bool frame_closed() const { return frame_closed_; }
    QString runtime_report() const { return report_; }

    QStringList console_lines() const;

private:
    std::unique_ptr<platform::WindowedHost> host_;
    std::vector<QPointer<QWidget>> shown_;
    std::size_t next_ = 0;
    std::map<int, std::vector<int>> bars_;
    bool ended_ = false;
    bool frame_closed_ = false;
    QString report_;
};

// The widget of control `id` of a template window.
QWidget* control_of(QDialog* dialog, int id);
QLineEdit* edit_of(QDialog* dialog, int id);
QPushButton* button_of(QDialog* dialog, int id);

// Fills the file dialog's name field and accepts it, as a user typing a
// name and pressing Open or Save.
void type_file_name(QFileDialog* dialog, const QString& name);
void click(QAbstractButton* button);
void click_box_button(QMessageBox* box, QMessageBox::StandardButton which);

// A grid file of NV x NE values with cell size `de`.
void write_grid(const std::filesystem::path& path, std::int32_t nv, std::int32_t ne, double de, std::uint64_t seed);
std::string file_bytes(const std::filesystem::path& path);

// A fresh folder for one test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace vellara::testing
