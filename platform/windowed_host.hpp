#pragma once
// The Qt side of the host. Widgets live on the GUI thread only; the program's
// thread reaches them through gui_call(), which queues the call to the GUI
// thread and waits on a promise that only the queued call holds. Closing the
// frame window stops the queue, drops what is pending (breaking those
// promises, which the waiting side sees as HostClosed), wakes any modal loop
// and deletes the dialogs before the program's thread is joined.

#include <QMainWindow>
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/dialogs.hpp"
#include "platform/host.hpp"
#include "platform/templates.hpp"

class QDialog;
class QLabel;
class QMessageBox;
class QPlainTextEdit;

namespace vellara::platform {

// The window of a dialog record while it exists, and the queue of button
// events that DLGMODAL takes on the program's thread.
struct LiveDialog {
    QPointer<QDialog> widget;  // GUI thread only
    bool modal = false;
    int template_id = 0;

    void push(int control_id);
    // The next event, or nullopt once the host has closed.
    std::optional<int> wait();
    void close();

    bool exit_requested = false;  // program thread only
    int exit_id = -1;

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<int> events_;
    bool closed_ = false;
};

class FrameWindow;
class CloseRequestWatch;

// How long a closed host waits for the program's thread to unwind before it
// ends the process.
inline constexpr std::chrono::milliseconds kCloseGrace{500};

class WindowedHost : public QObject {
    Q_OBJECT
public:
    explicit WindowedHost(const QString& title);
    ~WindowedHost() override;
    WindowedHost(const WindowedHost&) = delete;
    WindowedHost& operator=(const WindowedHost&) = delete;

    static WindowedHost* current();

    // Shows the frame window and starts the program on its own thread.
    void start(host::Program program);

    QMainWindow* frame() const;
    QPlainTextEdit* console() const;
    QString status_text() const;
    QString console_text() const;

    // After the frame has closed: joins the program's thread when it ends
    // within `grace`, otherwise ends the process at once (the program may be
    // deep in a computation that nobody is waiting for any more).
    int finish(std::chrono::milliseconds grace);

    // The exit status so far: the program's code, kRuntimeErrorStatus after a
    // run-time error, kClosedWhileRunning when the frame closed first.
    int exit_status() const { return exit_status_; }
    bool program_done() const;
    bool closed() const { return closing_.load(); }

    // Queues `task` for the GUI thread; false once the host has closed.
    bool post(std::function<void()> task);
    bool on_gui_thread() const;

    // Every dialog, box and progress window the program shows is announced,
    // so tests (and nothing else) can find them.
    void announce(QWidget* window);
    void track(const std::shared_ptr<LiveDialog>& live);

    void write_line(const QString& line);

signals:
    void windowShown(QWidget* window);
    void lineWritten(const QString& line);
    void programEnded(int code);
    void runtimeErrorShown(const QString& report);
    void frameClosed();

private:
    friend class FrameWindow;
    void drain();
    void shut_down();
    void end_of_run(int code);
    void report_runtime_error(const QString& report);

    FrameWindow* frame_ = nullptr;
    std::unique_ptr<CloseRequestWatch> close_requests_;
    QPlainTextEdit* console_ = nullptr;
    QLabel* status_ = nullptr;

    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
    std::atomic<bool> closing_{false};

    std::mutex live_mutex_;
    std::vector<std::weak_ptr<LiveDialog>> live_;

    std::thread program_;
    mutable std::mutex done_mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    int exit_status_ = 0;
};

// Runs `f` on the GUI thread and returns its result; throws HostClosed when
// the host has closed or closes before the call has run.
template <class F>
auto gui_call(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    WindowedHost* host = WindowedHost::current();
    if (!host) throw host::HostClosed();
    if (host->on_gui_thread()) return f();
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> future = promise->get_future();
    const bool queued = host->post([promise, fn = std::forward<F>(f)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                promise->set_value();
            } else {
                promise->set_value(fn());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    if (!queued) throw host::HostClosed();
    try {
        return future.get();
    } catch (const std::future_error&) {
        throw host::HostClosed();
    }
}

// Waits on the program's thread for a result that a widget delivers later
// (a dialog's `finished`); a broken promise means the host has closed.
template <class R>
R wait_for(std::future<R>& future) {
    try {
        return future.get();
    } catch (const std::future_error&) {
        throw host::HostClosed();
    }
}

// The window manager's frame around a shown window (title bar and borders);
// none before it has framed the window, or where there is no window manager.
QMargins decoration(const QWidget* window);
// The end-of-run prompt's size, without the window manager's frame: the
// surface check keeps room for it.
QSize end_prompt_size();

// Base units of the dialog font, the way the window system measures them:
// the average width of the 52 letters (rounded) and the character height.
struct BaseUnits {
    int x = 0;
    int y = 0;
};
BaseUnits base_units(const QFont& font);
int dialog_units_to_x(int units, BaseUnits base);
int dialog_units_to_y(int units, BaseUnits base);

// Creates the template's window for a record (hidden), owned by the frame,
// with the record's values applied. Used by DLGMODAL, DLGMODELESS and tests.
QDialog* create_dialog(int template_id, const DIALOG& dlg, QWidget* owner);
// Looks up a control of a dialog window by id.
QWidget* control(QDialog* dialog, int control_id);

}  // namespace vellara::platform
