/*
 * Runs the main program on a second thread while the first thread owns the widgets. What the
 * program wants done to a window goes through post into one locked queue, which drain empties on
 * the window thread. When the program returns or throws, start records that it is done and posts
 * either the closing question or the error box. Closing the frame leads to shut_down, which drops
 * queued work, wakes waiting dialogs and ends the event loop; finish then waits a limited time for
 * the program and yields the exit status. The last part looks for a display before Qt starts.
 */
#include "platform/windowed_host.hpp"

#include "platform/close_requests.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QThread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vellara::platform {

namespace {
// Set by the constructor and cleared at the very end of the destructor, after the program's thread
// has been joined. Atomic because both threads read it.
std::atomic<WindowedHost*> current_host{nullptr};
}

// --- modal event queue ---------------------------------------------------------

void LiveDialog::push(int control_id) {
    {
        std::lock_guard lock(mutex_);
        // An event arriving after close is dropped, so the queue stays empty from then on.
        if (closed_) return;
        events_.push_back(control_id);
    }
    ready_.notify_one();
}

// Blocks until a control id is queued or the dialog is closed. Ids come out in the order they were
// pushed; nullopt means closed, and every later call returns it at once.
std::optional<int> LiveDialog::wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !events_.empty(); });
    if (closed_) return std::nullopt;
    const int id = events_.front();
    events_.pop_front();
    return id;
}

void LiveDialog::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Pending ids are thrown away: a waiter must see the close, not a click made before it.
        events_.clear();
    }
    // Wakes all waiters, where push wakes one, because a close concerns each of them while an id
    // can be taken only once.
    ready_.notify_all();
}

// --- frame window --------------------------------------------------------------

class FrameWindow final : public QMainWindow {
public:
    explicit FrameWindow(WindowedHost* host) : host_(host) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        event->accept();
        // May come after shut_down has already run; the second call returns at once.
        host_->shut_down();
    }

private:
    WindowedHost* host_;
};

// Builds the frame without showing it; start does that. The console and status label are children
// of the frame, so deleting the frame frees them.
WindowedHost::WindowedHost(const QString& title) {
    current_host.store(this);
    frame_ = new FrameWindow(this);
    frame_->setWindowTitle(title);
    console_ = new QPlainTextEdit(frame_);
    console_->setReadOnly(true);
    console_->setUndoRedoEnabled(false);
    console_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    console_->setObjectName(QStringLiteral("console"));
    frame_->setCentralWidget(console_);
    status_ = new QLabel(frame_);
    status_->setObjectName(QStringLiteral("status"));
    frame_->statusBar()->addWidget(status_, 1);
    frame_->resize(760, 520);
    // The window manager's close box ends the program even while a modal
    // window blocks the frame.
    close_requests_ = watch_close_requests(frame_, [this] { frame_->close(); });
}

// The order matters: the program's thread must be over before the widgets go, and the
// close-request watch is dropped before the frame it watches.
WindowedHost::~WindowedHost() {
    shut_down();
    {
        std::unique_lock lock(done_mutex_);
        // A host that was never started has no thread and done_ stays false, so the second
        // condition keeps this from waiting for ever.
        done_cv_.wait(lock, [this] { return done_ || !program_.joinable(); });
    }
    if (program_.joinable()) program_.join();
    close_requests_.reset();
    delete frame_;
    current_host.store(nullptr);
}

WindowedHost* WindowedHost::current() { return current_host.load(); }

QMainWindow* WindowedHost::frame() const { return frame_; }
QPlainTextEdit* WindowedHost::console() const { return console_; }
QString WindowedHost::status_text() const { return status_->text(); }
QString WindowedHost::console_text() const { return console_->toPlainText(); }

bool WindowedHost::program_done() const {
    std::lock_guard lock(done_mutex_);
    return done_;
}

// Call once per host: assigning to a std::thread that is still joinable terminates the process.
void WindowedHost::start(host::Program program) {
    status_->setText(QStringLiteral("Running"));
    frame_->show();
    // Every exception is caught inside the thread, since one that escaped would terminate the
    // process. HostClosed and RuntimeFault derive from std::exception, so their handlers must
    // stand before the general one.
    program_ = std::thread([this, program = std::move(program)] {
        enum class End { Stopped, Fault, Closed } end = End::Stopped;
        int code = 0;
        std::string report;
        try {
            code = program();
        } catch (const host::ProgramStop& stop) {
            code = stop.code;
        } catch (const host::HostClosed&) {
            // Nothing is posted for this end: the frame is gone and shut_down has already chosen
            // the status.
            end = End::Closed;
        } catch (const host::RuntimeFault& fault) {
            end = End::Fault;
            report = fault.what();
        } catch (const std::exception& error) {
            end = End::Fault;
            report = error.what();
        } catch (...) {
            end = End::Fault;
            report = "unknown error";
        }
        {
            // Set before the closing question is posted, so that closing the frame from that
            // question finds the program done and keeps its exit code.
            std::lock_guard lock(done_mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        if (end == End::Stopped)
            post([this, code] { end_of_run(code); });
        else if (end == End::Fault)
            post([this, text = QString::fromStdString(report)] { report_runtime_error(text); });
    });
}

bool WindowedHost::on_gui_thread() const { return QThread::currentThread() == thread(); }

// Callable from either thread. False means the host is closing and the task will not run; true
// means it was queued, though a shutdown may still drop it.
bool WindowedHost::post(std::function<void()> task) {
    {
        std::lock_guard lock(queue_mutex_);
        // Tested under the lock that shut_down holds while it sets the flag and empties the queue,
        // so no task can slip in afterwards.
        if (closing_.load()) return false;
        queue_.push_back(std::move(task));
    }
    // Each post asks for one drain, but a drain takes all it finds. After three quick posts the
    // first drain may run three tasks and the other two find the queue empty.
    QMetaObject::invokeMethod(
        this, [this] { drain(); }, Qt::QueuedConnection);
    return true;
}

void WindowedHost::drain() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(queue_mutex_);
            // Tested again before each task, because the previous one may have closed the frame.
            if (closing_.load() || queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs with the lock released, so a task may itself call post.
        task();
    }
}

void WindowedHost::announce(QWidget* window) { emit windowShown(window); }

void WindowedHost::track(const std::shared_ptr<LiveDialog>& live) {
    std::lock_guard lock(live_mutex_);
    // The list holds weak references and does not keep dialogs alive; expired ones are swept out
    // here so that it cannot grow without end.
    std::erase_if(live_, [](const std::weak_ptr<LiveDialog>& w) { return w.expired(); });
    live_.push_back(live);
}

void WindowedHost::write_line(const QString& line) {
    console_->appendPlainText(line);
    emit lineWritten(line);
}

// Runs its body once, whoever calls first: the frame's close event, finish or the destructor. Must
// be on the window thread, as it deletes widgets.
void WindowedHost::shut_down() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(queue_mutex_);
        if (closing_.exchange(true)) return;
        // Moved out under the lock but destroyed after it, so whatever the tasks' destructors set
        // off does not run while the queue is locked.
        dropped.swap(queue_);
    }
    // Only a program still running gets this status; one that has ended keeps what end_of_run or
    // report_runtime_error stored.
    if (!program_done() && program_.joinable()) exit_status_ = host::kClosedWhileRunning;
    dropped.clear();  // breaks the promises of calls that never ran
    {
        std::lock_guard lock(live_mutex_);
        for (auto& weak : live_)
            if (auto live = weak.lock()) live->close();
        live_.clear();
    }
    // Deleting a dialog drops what waits on its `finished`, which breaks
    // those promises too.
    const auto children = frame_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    // Only children that are windows of their own are deleted; the console and the status bar stay
    // until the frame itself is deleted.
    for (QWidget* child : children)
        if (child->isWindow()) delete child;
    emit frameClosed();
}

namespace {

// Shared by end_of_run and end_prompt_size, so the size reserved on screen is measured on the same
// box that is shown later.
QMessageBox* end_prompt(QWidget* frame, int code) {
    auto* box = new QMessageBox(QMessageBox::Question, frame->windowTitle(),
                                QStringLiteral("Program Terminated with exit code %1\nExit Window?").arg(code),
                                QMessageBox::Yes | QMessageBox::No, frame);
    box->setObjectName(QStringLiteral("endOfRunPrompt"));
    // Enter on its own therefore leaves the window open.
    box->setDefaultButton(QMessageBox::No);
    return box;
}

// Below the surface check, or else beside it, where the screen has room:
// a planner answers No to read the check, so the prompt must not hide it.
// Left where Qt puts it (over the frame) when there is no check or no room.
void place_clear_of_the_check(QMessageBox* box, const QWidget* frame) {
    const QWidget* check = nullptr;
    for (const QWidget* child :
         frame->findChildren<QWidget*>(QStringLiteral("surfaceCheck"), Qt::FindDirectChildrenOnly))
        if (child->isVisible()) check = child;
    if (!check || !check->screen()) return;
    const QRect screen = check->screen()->availableGeometry();
    // The check as the window manager frames it. Before it has, the frame
    // goes where the check asked to be, and is as thick as the frame
    // window's.
    const QRect outer = !decoration(check).isNull()
                            ? check->frameGeometry()
                            : QRect(check->geometry().topLeft(), check->size().grownBy(decoration(frame)));
    // The box has not been shown yet, so it must be laid out before its size means anything. Its
    // borders are taken to be as thick as the frame window's.
    box->adjustSize();
    const QRect prompt = QRect(QPoint(0, 0), box->size()).marginsAdded(decoration(frame));
    constexpr int kGap = 8;
    // QRect's bottom is the last row inside, hence the 1. With a check ending at row 799 the
    // prompt starts at 808; on a screen of 1080 rows one 200 high fits, one 300 high does not and
    // the place beside is tried.
    const QPoint below(
        std::clamp(outer.left(), screen.left(), std::max(screen.left(), screen.right() - prompt.width())),
        outer.bottom() + 1 + kGap);
    // The inner max keeps clamp's upper bound from falling below its lower one when the prompt is
    // taller than the screen.
    const QPoint beside(
        outer.right() + 1 + kGap,
        std::clamp(outer.top(), screen.top(), std::max(screen.top(), screen.bottom() - prompt.height())));
    for (const QPoint& at : {below, beside})
        if (screen.contains(QRect(at, prompt.size()))) {
            // A window's position is its frame's.
            box->move(at);
            return;
        }
}

}  // namespace

// The thickness of the window manager's border on each side: contents starting at (104, 130) in a
// frame at (100, 100) give left 4 and top 30. All zero while the window has no border yet.
QMargins decoration(const QWidget* window) {
    const QRect inner = window->geometry(), outer = window->frameGeometry();
    return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
            outer.bottom() - inner.bottom()};
}

QSize end_prompt_size() {
    QWidget owner;
    QMessageBox* box = end_prompt(&owner, 0);
    box->adjustSize();
    const QSize size = box->size();
    delete box;
    return size;
}

// Shows the question without waiting for the answer, so the event loop goes on. After No the frame
// stays up, and closing it later still returns the stored code.
void WindowedHost::end_of_run(int code) {
    exit_status_ = code;
    status_->setText(QStringLiteral("Finished"));
    emit programEnded(code);
    QMessageBox* box = end_prompt(frame_, code);
    box->setWindowModality(Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    place_clear_of_the_check(box, frame_);
    // The close is queued because it deletes the frame's child windows, this box among them, which
    // must not happen inside the box's own signal.
    connect(box, &QMessageBox::buttonClicked, this, [this, box](QAbstractButton* button) {
        if (box->standardButton(button) == QMessageBox::Yes)
            QMetaObject::invokeMethod(
                frame_, [this] { frame_->close(); }, Qt::QueuedConnection);
    });
    box->show();
    announce(box);
}

void WindowedHost::report_runtime_error(const QString& report) {
    exit_status_ = host::kRuntimeErrorStatus;
    status_->setText(QStringLiteral("Finished"));
    std::fprintf(stderr, "vellara: run-time error: %s\n", report.toLocal8Bit().constData());
    std::fflush(stderr);
    auto* box =
        new QMessageBox(QMessageBox::Critical, QStringLiteral("Run-Time Error"), report, QMessageBox::Ok, frame_);
    box->setObjectName(QStringLiteral("runtimeError"));
    box->setWindowModality(Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Listens to finished rather than to the button, so dismissing the box with Escape closes the
    // frame as well.
    connect(box, &QMessageBox::finished, this, [this] {
        QMetaObject::invokeMethod(
            frame_, [this] { frame_->close(); }, Qt::QueuedConnection);
    });
    box->show();
    emit runtimeErrorShown(report);
    announce(box);
}

// Called after the event loop has ended. A program that stops within the grace time is joined;
// otherwise the process ends here and nothing is returned.
int WindowedHost::finish(std::chrono::milliseconds grace) {
    shut_down();
    // Objects given to deleteLater wait for an event that the ended loop no longer delivers.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    {
        std::unique_lock lock(done_mutex_);
        if (program_.joinable() && !done_cv_.wait_for(lock, grace, [this] { return done_; })) {
            // The program is computing and cannot be interrupted; its
            // windows are gone, so the process ends here.
            std::fflush(nullptr);
            // Skips destructors and exit handlers, which could touch what the program's thread is
            // still using; that is why the streams are flushed by hand first.
            std::_Exit(exit_status_);
        }
    }
    if (program_.joinable()) program_.join();
    return exit_status_;
}

}  // namespace vellara::platform

namespace vellara::host {

namespace {

// A variable set to an empty text counts as not set.
bool is_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// Whether the local X server of display ":N" answers on its socket (the
// abstract one first, then the file).
bool local_x_server_answers(int number) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    for (bool abstract : {true, false}) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return true;  // cannot tell; let the window system try
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // An abstract socket name starts with a zero byte, already there from the zeroed address,
        // so the path is copied one byte further on.
        const std::size_t offset = abstract ? 1 : 0;
        std::memcpy(address.sun_path + offset, path.data(), path.size());
        // Counts exactly the bytes of the name, because in an abstract name a trailing zero would
        // count as part of it. For display 0 the path has 17 characters, so the abstract length is
        // offsetof + 18.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
        const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
        ::close(fd);
        if (answered) return true;
    }
    return false;
}

}  // namespace

std::string missing_display() {
    const std::string advice = "; run vellara-batch INPUT OUTPUT for a run without windows";
    // Another platform has been chosen or Wayland is present, so the X display is not examined.
    if (is_set("QT_QPA_PLATFORM") || is_set("WAYLAND_DISPLAY")) return {};
    if (!is_set("DISPLAY")) return "vellara: no display to open its windows on (DISPLAY is not set)" + advice;
    // A local display ":N" or ":N.S" that nobody serves would make the window
    // system abort; say so instead.
    const std::string display = std::getenv("DISPLAY");
    // Only displays written with a leading colon are probed; one with a host name is left to the
    // window system.
    if (display.size() >= 2 && display[0] == ':') {
        int number = 0;
        std::size_t i = 1;
        // The bound keeps the number from overflowing. For ":1234567" it stops at 123456 with a
        // digit left over, so the test below fails and no probe is made.
        while (i < display.size() && display[i] >= '0' && display[i] <= '9' && number < 100000)
            number = number * 10 + (display[i++] - '0');
        if (i > 1 && (i == display.size() || display[i] == '.') && !local_x_server_answers(number))
            return "vellara: cannot reach the display " + display + advice;
    }
    return {};
}

namespace {

// The program's icon: terrain with the drape surface above it, drawn rather
// than shipped so no image plugin is needed.
QIcon program_icon() {
    QPixmap pixmap(64, 64);
    pixmap.fill(QColor(214, 232, 248));
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath terrain;
    terrain.moveTo(0, 64);
    const int heights[] = {40, 30, 46, 22, 34, 52, 28, 38, 44};
    // Measured downwards, so the smallest value is the highest peak: 22 at x = 24, where the red
    // line passes at 15, just above it.
    for (int k = 0; k < 9; ++k) terrain.lineTo(k * 8, heights[k]);
    terrain.lineTo(64, 64);
    terrain.closeSubpath();
    painter.fillPath(terrain, QColor(122, 96, 64));
    painter.setPen(QPen(QColor(200, 30, 30), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPolyline(QPolygonF({QPointF(0, 26), QPointF(24, 15), QPointF(44, 17), QPointF(64, 24)}));
    painter.end();
    return QIcon(pixmap);
}

}  // namespace

// The display is checked first because Qt aborts when it cannot open one. The host is declared
// after the application, so its widgets are destroyed while the application still exists.
int run(int argc, char** argv, Program program) {
    const std::string missing = missing_display();
    if (!missing.empty()) {
        std::fprintf(stderr, "%s\n", missing.c_str());
        return kNoDisplayStatus;
    }
    QApplication app(argc, argv);
    // The loop ends through frameClosed alone, not because some window happened to be the last one
    // visible.
    app.setQuitOnLastWindowClosed(false);
    app.setWindowIcon(program_icon());
    const QString title = argc > 0 ? QFileInfo(QString::fromLocal8Bit(argv[0])).fileName() : QStringLiteral("vellara");
    platform::WindowedHost host(title);
    // Queued, so the close event that set off the shutdown finishes before the loop is told to
    // quit.
    QObject::connect(&host, &platform::WindowedHost::frameClosed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    host.start(std::move(program));
    app.exec();
    return host.finish(platform::kCloseGrace);
}

void write_line(std::string_view line) {
    // The text is copied into the task, which then does not depend on the caller's buffer.
    platform::gui_call([text = QString::fromUtf8(line.data(), qsizetype(line.size()))] {
        platform::WindowedHost::current()->write_line(text);
    });
}

// Unwinds the program's stack up to the handler in start, so it works only on the program's thread
// and only if nothing in between swallows the exception.
void stop(int code) { throw ProgramStop{code}; }

void runtime_error(const std::string& report) { throw RuntimeFault(report); }

}  // namespace vellara::host
