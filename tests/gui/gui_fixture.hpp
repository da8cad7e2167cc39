#pragma once
// A windowed program under test: a fresh host, the stored templates, a
// folder for its files and the run parameters its parameter dialog fills.

#include <gtest/gtest.h>

#include <QPlainTextEdit>

#include <fstream>

#include "platform/windowed_host.hpp"
#include "tests/gui/gui_driver.hpp"
#include "ui/parameter_dialog.hpp"
#include "ui/templates.hpp"
#include "windowed/windowed_program.hpp"

namespace vellara::testing {

class WindowedProgram : public ::testing::Test {
protected:
    WindowedProgram() {
        platform::template_table().clear();
        ui::register_templates();
        ui::reset_parameter_dialog();
    }
    ~WindowedProgram() override {
        platform::template_table().clear();
        ui::register_templates();
    }

    void start(RunOptions options = {}) {
        session.start([this, options] { return windowed_program(parameters, options); });
    }

    QDialog* parameter_dialog() { return session.next_template(ui::kParameterTemplate); }

    // Presses a browse button and types `name` into the file dialog that
    // comes up; returns that dialog's title and selected filter for checks.
    struct Browse {
        QString title, filter, starting_name, suffix;
        bool shown = false;
    };
    Browse browse(QDialog* dialog, int button, const QString& name) {
        Browse seen;
        click(button_of(dialog, button));
        QFileDialog* files = session.next_file_dialog();
        if (!files) return seen;
        seen.shown = true;
        seen.title = files->windowTitle();
        seen.filter = files->selectedNameFilter();
        seen.suffix = files->defaultSuffix();
        if (auto* edit = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            seen.starting_name = edit->text();
        type_file_name(files, name);
        return seen;
    }

    // Waits until control `id` of the dialog shows `text`.
    bool shows(QDialog* dialog, int id, const QString& text) {
        return wait_until([&] { return edit_of(dialog, id)->text() == text; });
    }

    static QString q(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

    TempDir dir;
    RUN_PARAMETERS parameters;
    GuiSession session;
};

}  // namespace vellara::testing
