// GUI tests run headless: without a platform chosen, the offscreen one.
#include <QApplication>

#include <gtest/gtest.h>

#include "ui/templates.hpp"

namespace {
QtMessageHandler default_handler = nullptr;
// The offscreen platform warns about every fixed-size window.
void quiet(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (text.contains(QLatin1String("propagateSizeHints"))) return;
    if (default_handler) default_handler(type, context, text);
}
}  // namespace

int main(int argc, char** argv) {
    default_handler = qInstallMessageHandler(quiet);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
