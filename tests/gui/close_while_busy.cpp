// A windowed process whose program is deep in a computation that never
// looks at the windows; its frame window is closed as soon as the program
// has said so. The process must end promptly all the same.

#include <QApplication>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "platform/windowed_host.hpp"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    vellara::platform::WindowedHost host(QStringLiteral("close_while_busy"));
    QObject::connect(&host, &vellara::platform::WindowedHost::frameClosed, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    QObject::connect(
        &host, &vellara::platform::WindowedHost::lineWritten, &host,
        [&host] {
            // On the system-wide monotonic clock, for the test to compare.
            std::fprintf(stderr, "closing at %lld\n",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                    std::chrono::steady_clock::now().time_since_epoch())
                                                    .count()));
            host.frame()->close();
        },
        Qt::QueuedConnection);
    static std::atomic<bool> never{false};
    host.start([] {
        vellara::host::write_line(" computing");
        volatile double x = 0.0;
        while (!never.load(std::memory_order_relaxed)) x = x + 1.0;
        return 0;
    });
    app.exec();
    return host.finish(vellara::platform::kCloseGrace);
}
