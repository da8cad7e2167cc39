#include "report/offscreen.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>

#include <cstdio>

namespace vellara {

bool ensure_offscreen_application(std::string& error) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        if (qobject_cast<QGuiApplication*>(app)) return true;
        error = "the picture needs a GUI application, but a non-GUI one is running";
        return false;
    }
    // Left to itself the platform chats on standard error (no runtime folder,
    // font paths) about things that do not touch an offscreen picture; a
    // command's error stream is for its own messages.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", qPrintable(message));
    });
    static int argc = 3;
    static char name[] = "vellara", option[] = "-platform", platform[] = "offscreen";
    static char* argv[] = {name, option, platform, nullptr};
    static QGuiApplication* const app = new QGuiApplication(argc, argv);
    return app != nullptr;
}

}  // namespace vellara
