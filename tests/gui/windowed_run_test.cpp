// Whole runs of the windowed program, driven through its windows.

#include <QApplication>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTabWidget>

#include <sstream>

#include "batch/batch.hpp"
#include "platform/surface_check.hpp"
#include "tests/gui/gui_fixture.hpp"
#include "ui/free_format.hpp"

namespace vellara::testing {
namespace {

using namespace std::string_literals;

// What vellara-batch writes for the same input and numbers.
std::string batch_output(const std::filesystem::path& input, const std::filesystem::path& output,
                         const std::string& slope, const std::string& rate, const std::string& width) {
    // Named strings, because argv keeps pointers into them until batch_main returns.
    const std::string in = input.string(), out = output.string();
    const char* argv[] = {"vellara-batch", in.c_str(),   out.c_str(), "--slope",    slope.c_str(),
                          "--rate",        rate.c_str(), "--width",   width.c_str()};
    std::ostringstream messages, errors;
    // The count is the program name, two paths and three option and value pairs: 1 + 2 + 6 = 9. It
    // has to follow any change to argv.
    EXPECT_EQ(batch_main(9, argv, messages, errors, false), 0) << errors.str();
    return file_bytes(output);
}

// Accepts positions that grow strictly and end at 100: {25, 50, 100} passes, while {50, 50, 100},
// {50, 75} and an empty list do not. It suits runs on several threads, where the exact positions
// are not fixed.
bool rises_to_100(const std::vector<int>& values) {
    if (values.empty() || values.back() != 100) return false;
    for (std::size_t i = 1; i < values.size(); ++i)
        if (values[i] <= values[i - 1]) return false;
    return true;
}

using WholeRun = WindowedProgram;

// Follows the user's path with the numbers untouched: check the dialog as it opens, choose both
// files, press Enter, then compare the saved grid with the batch command's.
TEST_F(WholeRun, DefaultsBrowseOkBothWindowsAndTheBatchCommandsOutput) {
    write_grid(dir / "in.grd", 60, 48, 25.0, 7);
    { std::ofstream(dir / "out.grd") << "an older output"; }
    // The program starts only now, when both files are in place; from here on the test waits for
    // each window it expects.
    start();

    QDialog* dialog = parameter_dialog();
    // ASSERT rather than EXPECT wherever a pointer is used afterwards: a timeout gives null, and
    // the test has to stop there.
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Vellara V 1.0");
    EXPECT_EQ(dialog->size(), QSize(426, 345));
    EXPECT_EQ(edit_of(dialog, ui::kSlopeEdit)->text(), "5.0");
    EXPECT_EQ(edit_of(dialog, ui::kRateEdit)->text(), "0.5");
    EXPECT_EQ(edit_of(dialog, ui::kWidthEdit)->text(), "2000");
    EXPECT_TRUE(edit_of(dialog, ui::kInputPathEdit)->text().isEmpty());
    // The output path gets into this field through the browse button, not by typing.
    EXPECT_TRUE(edit_of(dialog, ui::kOutputPathEdit)->isReadOnly());
    // At the template's (0, 0), relative to the frame window that owns it.
    EXPECT_EQ(dialog->pos(), session.host().frame()->mapToGlobal(QPoint(0, 0)));
    EXPECT_EQ(dialog->parentWidget(), session.host().frame());
    EXPECT_TRUE(dialog->isModal());
    QStringList labels;
    for (auto* label : dialog->findChildren<QLabel*>()) {
        labels << label->text();
        // A label narrower than its size hint would cut its text.
        EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
    }
    // Has to stop the test when it fails, since labels[3] is read below.
    ASSERT_EQ(labels.size(), 4);
    EXPECT_EQ(labels.mid(0, 3), (QStringList{"Slope (%)", "Rate of change (%)", "Width of valleys (m)"}));
    EXPECT_TRUE(labels[3].startsWith("Copyright"));

    // The input typed without its extension.
    const Browse open = browse(dialog, ui::kInputGridButton, q(dir / "in"));
    ASSERT_TRUE(open.shown);
    EXPECT_EQ(open.title, "Open");
    EXPECT_EQ(open.filter, "Grid files (*.grd)");
    EXPECT_EQ(open.suffix, "grd");
    EXPECT_TRUE(open.starting_name.isEmpty());
    // The field is filled after the file dialog has closed, so the test waits for it. The typed
    // "in" arrives as "in.grd" through the default suffix.
    ASSERT_TRUE(shows(dialog, ui::kInputPathEdit, q(dir / "in.grd")));

    // The output exists: the save dialog asks before it takes it.
    const Browse save = browse(dialog, ui::kOutputGridButton, q(dir / "out"));
    ASSERT_TRUE(save.shown);
    EXPECT_EQ(save.title, "Save As");
    EXPECT_EQ(save.filter, "Grid files (*.grd)");
    QMessageBox* confirm = session.next_box();
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->objectName(), "confirmOverwrite");
    EXPECT_TRUE(confirm->text().contains("out.grd already exists"));
    // With No as the default, a stray Enter does not agree to overwriting.
    EXPECT_EQ(confirm->defaultButton(), confirm->button(QMessageBox::No));
    click_box_button(confirm, QMessageBox::Yes);
    ASSERT_TRUE(shows(dialog, ui::kOutputPathEdit, q(dir / "out.grd")));
    EXPECT_EQ(file_bytes(dir / "out.grd"), "an older output");  // the chooser leaves the file alone

    // Enter in a number field presses the default button, OK.
    edit_of(dialog, ui::kSlopeEdit)->setFocus();
    QTest::keyClick(edit_of(dialog, ui::kSlopeEdit), Qt::Key_Return);

    // Returns either the end prompt or the run-time error report, which is why the object name is
    // checked next.
    QMessageBox* prompt = session.wait_for_end();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->objectName(), "endOfRunPrompt");
    EXPECT_EQ(prompt->text(), "Program Terminated with exit code 0\nExit Window?");
    EXPECT_EQ(prompt->defaultButton(), prompt->button(QMessageBox::No));
    EXPECT_EQ(session.host().status_text(), "Finished");
    EXPECT_TRUE(session.console_lines().isEmpty());

    // at() throws for a window with no recorded positions, so a progress window that never
    // appeared fails the test here too.
    EXPECT_TRUE(rises_to_100(session.bar_values().at(ui::kSmoothingTemplate)));
    EXPECT_TRUE(rises_to_100(session.bar_values().at(ui::kValleyTemplate)));
    // The fixture's own parameters, which the program filled from the dialog. They are looked at
    // after the run has ended, when the texts "5.0", "0.5" and "2000" must have become these
    // values.
    EXPECT_EQ(parameters.slope, 5.0f);
    EXPECT_EQ(parameters.rate_of_change, 0.5f);
    EXPECT_EQ(parameters.valley_width, 2000.0f);

    const std::string written = file_bytes(dir / "out.grd");
    // A 512-byte header and 4 bytes for each value: 512 + 4 * 60 * 48 = 12032.
    EXPECT_EQ(written.size(), 512u + 4u * 60u * 48u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files. The three
    // texts must equal the dialog's defaults, or the batch run would compute something else.
    EXPECT_TRUE(written == batch_output(dir / "in.grd", dir / "batch.grd", "5.0", "0.5", "2000"));

    // No leaves the windows up.
    click_box_button(prompt, QMessageBox::No);
    QPointer<QMessageBox> gone(prompt);
    EXPECT_TRUE(wait_until([&] { return gone.isNull() || !gone->isVisible(); }));
    EXPECT_TRUE(session.host().frame()->isVisible());
    EXPECT_FALSE(session.frame_closed());
    // The status is known once the program has ended, even though the frame window is still open.
    EXPECT_EQ(session.host().exit_status(), 0);
}

// Part of a whole run: browse both files, set the numbers, press OK.
class RunWith : public WindowedProgram {
protected:
    // Needs in.grd chosen as a name and no out.grd on disk: an existing output would bring up the
    // overwrite question, which nothing here answers. A failed ASSERT ends only this helper, so
    // callers still check the box that wait_for_end() gives them.
    void run_dialog(const std::string& slope, const std::string& rate, const std::string& width) {
        QDialog* dialog = parameter_dialog();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(browse(dialog, ui::kInputGridButton, q(dir / "in.grd")).shown);
        ASSERT_TRUE(shows(dialog, ui::kInputPathEdit, q(dir / "in.grd")));
        ASSERT_TRUE(browse(dialog, ui::kOutputGridButton, q(dir / "out.grd")).shown);
        ASSERT_TRUE(shows(dialog, ui::kOutputPathEdit, q(dir / "out.grd")));
        for (auto [id, text] : {std::pair{ui::kSlopeEdit, slope}, {ui::kRateEdit, rate}, {ui::kWidthEdit, width}}) {
            QLineEdit* edit = edit_of(dialog, id);
            // Selects the default text so that the first key replaces it; otherwise the new number
            // would be joined to the old one.
            edit->selectAll();
            QTest::keyClicks(edit, QString::fromStdString(text));
        }
        click(button_of(dialog, IDOK));
    }
};

// The bar positions expected from one grid size and valley width, listed in full and in order.
struct BarCase {
    const char* name;
    std::int32_t nv, ne;
    // Kept as text because the same characters are typed into the dialog and passed to the batch
    // command.
    const char* width;
    std::vector<int> smoothing, valley;  // valley empty: no valley window at all
};

class BarPositions : public RunWith, public ::testing::WithParamInterface<BarCase> {};

// Compares complete lists, so a position that is skipped, repeated or out of order fails, not just
// a wrong end.
TEST_P(BarPositions, EachWindowsBarTakesThePositionsOfItsPasses) {
    const BarCase& c = GetParam();
    write_grid(dir / "in.grd", c.nv, c.ne, 25.0, 3);
    RunOptions one_thread;
    one_thread.threads = 1;  // every profile reports, in order
    start(one_thread);
    run_dialog("5.0", "0.5", c.width);
    QMessageBox* prompt = session.wait_for_end();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->objectName(), "endOfRunPrompt");
    EXPECT_EQ(session.bar_values().at(ui::kSmoothingTemplate), c.smoothing);
    // With no valley stage the window must not open at all. Asking at() for its positions would
    // throw, so that case checks the shown windows instead.
    if (c.valley.empty())
        EXPECT_FALSE(session.any_template_shown(ui::kValleyTemplate));
    else
        EXPECT_EQ(session.bar_values().at(ui::kValleyTemplate), c.valley);
    EXPECT_TRUE(file_bytes(dir / "out.grd") == batch_output(dir / "in.grd", dir / "batch.grd", "5.0", "0.5", c.width));
}

// Positions are percentages cut to whole numbers. On 4 by 4 values the smoothing bar takes 16
// steps of 6.25, giving 6, 12, 18, 25, and the valley bar 8 steps of 12.5, giving 12, 25, 37. On 3
// by 3 it is 12 and 6 steps, on a single value 4 and 2: four steps per profile for smoothing, two
// for valleys. Widths of 0 and -25 leave out the valley stage and do not change the smoothing
// positions.
INSTANTIATE_TEST_SUITE_P(
    Windows, BarPositions,
    ::testing::Values(
        BarCase{"FourProfiles",
                4,
                4,
                "2000",
                {6, 12, 18, 25, 31, 37, 43, 50, 56, 62, 68, 75, 81, 87, 93, 100},
                {12, 25, 37, 50, 62, 75, 87, 100}},
        BarCase{
            "ThreeProfiles", 3, 3, "60", {8, 16, 25, 33, 41, 50, 58, 66, 75, 83, 91, 100}, {16, 33, 50, 66, 83, 100}},
        BarCase{"OneProfile", 1, 1, "100", {25, 50, 75, 100}, {50, 100}},
        BarCase{"WidthZero", 4, 4, "0", {6, 12, 18, 25, 31, 37, 43, 50, 56, 62, 68, 75, 81, 87, 93, 100}, {}},
        BarCase{"WidthNegative", 4, 4, "-25", {6, 12, 18, 25, 31, 37, 43, 50, 56, 62, 68, 75, 81, 87, 93, 100}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// One template taken away, and what the run must then leave on the console and on disk.
struct MissingCase {
    const char* name;
    int missing;
    const char* line;
    std::int64_t output_size;  // -1: no output file
};

class MissingTemplate : public RunWith, public ::testing::WithParamInterface<MissingCase> {};

// A window that cannot be built is a normal stop, not a run-time error: one console line, then the
// usual end prompt.
TEST_P(MissingTemplate, WritesItsLineAndStopsNormally) {
    const MissingCase& c = GetParam();
    write_grid(dir / "in.grd", 12, 10, 25.0, 5);
    // Has to come after the fixture's constructor, which registers all templates, and before
    // start(). The fixture's destructor registers them again for the next test.
    platform::template_table().remove(c.missing);
    start();
    // Without the parameter dialog there is nothing to fill in, and the program ends on its own.
    if (c.missing != ui::kParameterTemplate) run_dialog("5.0", "0.5", "2000");
    QMessageBox* prompt = session.wait_for_end();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->objectName(), "endOfRunPrompt");
    EXPECT_EQ(session.console_lines(), QStringList{c.line});
    if (c.output_size < 0)
        EXPECT_FALSE(std::filesystem::exists(dir / "out.grd"));
    else
        EXPECT_EQ(std::int64_t(std::filesystem::file_size(dir / "out.grd")), c.output_size);
    // The smoothing window comes before the valley window, so it is seen only when the valley
    // template is the one missing.
    EXPECT_EQ(session.any_template_shown(ui::kSmoothingTemplate), c.missing == ui::kValleyTemplate);
    EXPECT_FALSE(session.any_template_shown(ui::kValleyTemplate));
}

// The output size tells how far each run got. Without the parameter dialog no path is chosen and
// no file is made; without either progress window the file holds its 512-byte header and no
// values, even when smoothing had already run. The leading blanks belong to the expected lines.
INSTANTIATE_TEST_SUITE_P(Templates, MissingTemplate,
                         ::testing::Values(MissingCase{"ParameterDialog", 101, " ERROR: dialog not found", -1},
                                           MissingCase{"SmoothingWindow", 102, "  ERROR dialog not found", 512},
                                           MissingCase{"ValleyWindow", 104, "  ERROR dialog not found", 512}),
                         [](const auto& p) { return std::string(p.param.name); });

using NormalStop = RunWith;

TEST_F(NormalStop, ARejectedGridWritesTheTwoLinesAndLeavesTheOutputEmpty) {
    // 12 by 10 values make a file of 512 + 480 = 992 bytes; the extra byte below makes it 993,
    // which no longer matches the header.
    write_grid(dir / "in.grd", 12, 10, 25.0, 5);
    { std::ofstream(dir / "in.grd", std::ios::app) << 'x'; }  // one byte more than the header allows
    start();
    run_dialog("5.0", "0.5", "2000");
    QMessageBox* prompt = session.wait_for_end();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->text(), "Program Terminated with exit code 0\nExit Window?");
    EXPECT_EQ(session.console_lines(),
              (QStringList{" The grid element must be of floating type", " stored with KX = 1 and non-compressed"}));
    // The output had been created but its header not yet written, unlike the 512 bytes left when a
    // progress window is missing.
    EXPECT_EQ(std::filesystem::file_size(dir / "out.grd"), 0u);
    EXPECT_FALSE(session.any_template_shown(ui::kSmoothingTemplate));
}

// Agreeing to overwrite is not enough to lose the input: the run itself notices that both paths
// are one file and stops with a console line.
TEST_F(NormalStop, TheInputChosenAsOutputIsLeftAlone) {
    write_grid(dir / "in.grd", 12, 10, 25.0, 5);
    const std::string before = file_bytes(dir / "in.grd");
    start();
    QDialog* dialog = parameter_dialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(browse(dialog, ui::kInputGridButton, q(dir / "in.grd")).shown);
    ASSERT_TRUE(shows(dialog, ui::kInputPathEdit, q(dir / "in.grd")));
    // Typed as "in", which the suffix turns into in.grd, the file already chosen as input. It
    // exists, so the overwrite question follows.
    ASSERT_TRUE(browse(dialog, ui::kOutputGridButton, q(dir / "in")).shown);
    QMessageBox* confirm = session.next_box();
    ASSERT_NE(confirm, nullptr);
    click_box_button(confirm, QMessageBox::Yes);
    ASSERT_TRUE(shows(dialog, ui::kOutputPathEdit, q(dir / "in.grd")));
    click(button_of(dialog, IDOK));
    QMessageBox* prompt = session.wait_for_end();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->objectName(), "endOfRunPrompt");
    EXPECT_EQ(session.console_lines(), QStringList{QString::fromUtf8(message::line(message::kSameFile).c_str())});
    EXPECT_TRUE(file_bytes(dir / "in.grd") == before);
}

using FileFailure = RunWith;

// No grid is written here on purpose. The failure shows up when the program opens the file, after
// OK, and not in the file dialog.
TEST_F(FileFailure, AnInputThatIsNotThereGivesTheRunTimeErrorReport) {
    start();
    QDialog* dialog = parameter_dialog();
    ASSERT_NE(dialog, nullptr);
    // The open dialog takes the name of a file that does not exist.
    ASSERT_TRUE(browse(dialog, ui::kInputGridButton, q(dir / "missing.grd")).shown);
    ASSERT_TRUE(shows(dialog, ui::kInputPathEdit, q(dir / "missing.grd")));
    click(button_of(dialog, IDOK));
    QMessageBox* report = session.wait_for_end();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->objectName(), "runtimeError");
    EXPECT_TRUE(report->text().contains("cannot open file")) << report->text().toStdString();
    // The report has to name the path, so that the user can see which file was meant.
    EXPECT_TRUE(report->text().contains(q(dir / "missing.grd")));
    EXPECT_EQ(session.host().status_text(), "Finished");
    click_box_button(report, QMessageBox::Ok);
    // Ok on the error report closes the frame window, whereas No on the end prompt leaves it open.
    EXPECT_TRUE(wait_until([&] { return session.frame_closed(); }));
    EXPECT_EQ(session.host().exit_status(), host::kRuntimeErrorStatus);
}

TEST_F(FileFailure, OkWithNoFilesChosenReportsTheEmptyPath) {
    start();
    QDialog* dialog = parameter_dialog();
    ASSERT_NE(dialog, nullptr);
    click(button_of(dialog, IDOK));
    QMessageBox* report = session.wait_for_end();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->objectName(), "runtimeError");
    // The number fields are read even though the run fails on its files, so the defaults have
    // already arrived in the parameters.
    EXPECT_EQ(parameters.slope, 5.0f);
    EXPECT_EQ(parameters.valley_width, 2000.0f);
    EXPECT_EQ(RUN_PARAMETERS::path_of(parameters.input_path), "");
}

// --- the surface check -----------------------------------------------------------

// What vellara-batch --report --preview gives for the same input and numbers.
struct BatchCheck {
    // The grid and the picture are the bytes of the files written; the report is the text the
    // command sends to its message stream.
    std::string grid, report, picture;
    QStringList warnings;  // as the window lists them
};

// Runs the batch command on the same input, writing batch.grd and batch.png into `dir`, and
// collects what the surface check window is compared with.
BatchCheck batch_check(const std::filesystem::path& input, const std::filesystem::path& dir, const std::string& slope,
                       const std::string& rate, const std::string& width) {
    const std::string in = input.string(), out = (dir / "batch.grd").string(), png = (dir / "batch.png").string();
    const char* argv[] = {"vellara-batch", in.c_str(), out.c_str(),   "--slope",  slope.c_str(), "--rate",
                          rate.c_str(),    "--width",  width.c_str(), "--report", "--preview",   png.c_str()};
    std::ostringstream messages, errors;
    // Twelve entries: the name, two paths, three option and value pairs, --report alone, and
    // --preview with its file.
    EXPECT_EQ(batch_main(12, argv, messages, errors, false), 0) << errors.str();
    BatchCheck check{file_bytes(dir / "batch.grd"), messages.str(), file_bytes(dir / "batch.png"), {}};
    std::istringstream lines(errors.str());
    // Warnings are picked out of the error stream by this prefix and given the window's wording:
    // "vellara-batch: warning: abc" becomes "Warning: abc". Other lines are passed over.
    const std::string prefix = "vellara-batch: warning: ";
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0)
            check.warnings << "Warning: " + QString::fromStdString(line.substr(prefix.size()));
    return check;
}

// Where in the order of the windows shown the first one named `name` came;
// -1 when none was.
int shown_at(const GuiSession& session, const QString& name) {
    const auto& shown = session.shown();
    // A window deleted since it was shown leaves a null entry. It is skipped but keeps its place,
    // so the positions of two windows can still be compared.
    for (std::size_t k = 0; k < shown.size(); ++k)
        if (shown[k] && shown[k]->objectName() == name) return int(k);
    return -1;
}

// One grid and one set of numbers; the numbers are text because they are both typed and passed to
// the batch command.
struct CheckCase {
    const char* name;
    std::int32_t nv, ne;
    double de;
    const char* slope;
    const char* rate;
    const char* width;
};

class SurfaceCheckWindow : public RunWith, public ::testing::WithParamInterface<CheckCase> {};

// Takes the batch command as the reference for everything the window shows, then checks that the
// window outlives the end prompt and can be closed without ending the session.
TEST_P(SurfaceCheckWindow, ShowsTheBatchCommandsReportPictureAndWarningsBesideTheEndPrompt) {
    const CheckCase& c = GetParam();
    write_grid(dir / "in.grd", c.nv, c.ne, c.de, 17);
    start();
    run_dialog(c.slope, c.rate, c.width);
    QMessageBox* prompt = session.wait_for_end();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->objectName(), "endOfRunPrompt");
    EXPECT_EQ(prompt->text(), "Program Terminated with exit code 0\nExit Window?");
    EXPECT_TRUE(session.console_lines().isEmpty());

    const int at = shown_at(session, "surfaceCheck");
    ASSERT_GE(at, 0) << "no surface check after a run that wrote its output";
    // Had no prompt been recorded, shown_at() would give -1 and this would fail as well.
    EXPECT_LT(at, shown_at(session, "endOfRunPrompt"));
    // The entry is not null here, since shown_at() returns only places whose window still exists.
    auto* window = qobject_cast<QDialog*>(session.shown()[std::size_t(at)].data());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), host::kSurfaceCheckTitle);
    EXPECT_EQ(window->parentWidget(), session.host().frame());
    EXPECT_FALSE(window->isModal());
    EXPECT_EQ(window->windowModality(), Qt::NonModal);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(prompt->isVisible());
    // The available area leaves out panels and task bars, and the frame is included, so the whole
    // window has to be within reach.
    const QRect screen = window->screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(window->frameGeometry()))
        << window->frameGeometry().width() << "x" << window->frameGeometry().height();

    // Run after the windowed program has finished, on the same in.grd, into files of its own, so
    // out.grd is left as the program wrote it.
    const BatchCheck batch = batch_check(dir / "in.grd", dir.path(), c.slope, c.rate, c.width);
    EXPECT_TRUE(file_bytes(dir / "out.grd") == batch.grid);
    // The picture first, legible at the window's first size: its smallest
    // text (14 pixels as drawn) at 10 pixels or more.
    QWidget* picture = window->findChild<QWidget*>(QStringLiteral("picture"));
    ASSERT_NE(picture, nullptr);
    EXPECT_TRUE(picture->isVisible());
    // The widget carries the encoded picture as a property, which allows a byte comparison with
    // the file from --preview instead of comparing painted pixels.
    const QByteArray png = picture->property("png").toByteArray();
    EXPECT_TRUE(png.toStdString() == batch.picture);
    const QImage drawn = QImage::fromData(png, "PNG");
    // The scale must be at least 10/14: a picture drawn 1400 pixels wide has to be shown at 1000
    // or more. Multiplying both sides avoids rounding from an integer division.
    EXPECT_GE(picture->width() * 14, drawn.width() * 10) << picture->width() << " of " << drawn.width();
    EXPECT_NEAR(double(picture->height()) / picture->width(), double(drawn.height()) / drawn.width(),
                0.002);  // not distorted
    // The end prompt clear of the window, whose report is the other page.
    EXPECT_FALSE(prompt->frameGeometry().intersects(window->frameGeometry()));
    // The label exists only when there is something to warn of, so null is the right answer for an
    // empty list.
    auto* warnings = window->findChild<QLabel*>(QStringLiteral("warnings"));
    if (batch.warnings.isEmpty()) {
        EXPECT_EQ(warnings, nullptr);
    } else {
        ASSERT_NE(warnings, nullptr);
        // Same warnings, same order, one to a line.
        EXPECT_EQ(warnings->text(), batch.warnings.join(QLatin1Char('\n')));
        EXPECT_TRUE(warnings->isVisible());
    }

    // No leaves it up with the frame; then it closes on its own, and the
    // frame stays.
    QPointer<QDialog> kept(window);
    // Guarded pointers taken before the click, because answering may delete the box. Hidden and
    // deleted both count as answered below.
    QPointer<QMessageBox> answered(prompt);
    click_box_button(prompt, QMessageBox::No);
    ASSERT_TRUE(wait_until([&] { return answered.isNull() || !answered->isVisible(); }));
    // Confirms that the window still exists before the plain `window` pointer is used again.
    ASSERT_FALSE(kept.isNull());
    EXPECT_TRUE(window->isVisible());
    auto* views = window->findChild<QTabWidget*>(QStringLiteral("views"));
    ASSERT_NE(views, nullptr);
    auto* report = window->findChild<QPlainTextEdit*>(QStringLiteral("report"));
    ASSERT_NE(report, nullptr);
    // Alt+R turns to it, as its tab's underlined letter says, once the
    // prompt no longer blocks the other windows.
    window->activateWindow();
    // Activation arrives through the event loop, and a key shortcut acts only in the active
    // window, so the key press has to wait for it.
    ASSERT_TRUE(wait_until([&] { return QApplication::activeWindow() == window; }));
    QTest::keyClick(window, Qt::Key_R, Qt::AltModifier);
    EXPECT_EQ(views->currentWidget(), report);
    EXPECT_TRUE(report->isVisible());
    EXPECT_EQ(report->toPlainText().toStdString(), batch.report);
    EXPECT_TRUE(report->isReadOnly());
    EXPECT_EQ(report->horizontalScrollBar()->maximum(), 0);  // long lines wrap, none is cut
    click(window->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close));
    EXPECT_TRUE(wait_until([&] { return kept.isNull() || !kept->isVisible(); }));
    EXPECT_TRUE(session.host().frame()->isVisible());
    EXPECT_FALSE(session.frame_closed());
    EXPECT_EQ(session.host().exit_status(), 0);
}

// In the first case 2000 m is 80 cells of 25 m, more than the 60 by 48 grid holds; in the second
// 200 m is 20 cells of 10 m, well inside 120 by 100. The third has a width of about 5 of its very
// small cells. The last has width 0, so the window must also come up when the valley stage is left
// out.
INSTANTIATE_TEST_SUITE_P(Runs, SurfaceCheckWindow,
                         ::testing::Values(
                             // 81 cells of valley width on 60 vectors: a warning.
                             CheckCase{"DefaultsOnASmallGrid", 60, 48, 25.0, "5.0", "0.5", "2000"},
                             CheckCase{"NothingToWarnOf", 120, 100, 10.0, "5.0", "0.5", "200"},
                             // Taken as metres, the verdict is not judged.
                             CheckCase{"CellSizeLikeDegrees", 40, 30, 0.00982, "5.0", "0.5", "0.05"},
                             CheckCase{"NoValleyStage", 50, 40, 25.0, "8", "0.2", "0"}),
                         [](const auto& p) { return std::string(p.param.name); });

// A field whose text read as 0 although it holds more (a decimal comma)
// gets a line among the window's warnings, first; the run takes the value
// as read all the same.
struct ZeroFieldCase {
    const char* name;
    const char* slope;
    const char* rate;
    const char* width;
    const char* warned;  // the line's start; nullptr: no such line
};

class ZeroFromLongerField : public RunWith, public ::testing::WithParamInterface<ZeroFieldCase> {};

// Checks two things: the program computes with the value as read, and the window says so when that
// value is a 0 the user may not have meant.
TEST_P(ZeroFromLongerField, IsAWarningInTheSurfaceCheck) {
    const ZeroFieldCase& c = GetParam();
    write_grid(dir / "in.grd", 40, 30, 25.0, 3);
    start();
    run_dialog(c.slope, c.rate, c.width);
    QMessageBox* prompt = session.wait_for_end();
    ASSERT_NE(prompt, nullptr);
    ASSERT_EQ(prompt->objectName(), "endOfRunPrompt");
    // Same order as `typed` below, since the loop pairs them by index.
    const float read[] = {parameters.slope, parameters.rate_of_change, parameters.valley_width};
    const char* typed[] = {c.slope, c.rate, c.width};
    for (int k = 0; k < 3; ++k) {
        // Builds the 10-character field as the dialog does: blanks are added and the result is cut
        // at ten. "0,5" is filled up with blanks, while the 11 characters of "0.000000005" lose
        // their 5 and read as 0.
        const ui::FreeFormatRead expected = ui::read_free_format((std::string(typed[k]) + "          ").substr(0, 10));
        // A field that gives no number counts as 0: \",5\" has an empty first item, so the width
        // becomes 0.
        EXPECT_EQ(read[k], expected.kind == ui::FreeFormat::Number ? expected.value : 0.0f) << typed[k];
    }

    const int at = shown_at(session, "surfaceCheck");
    ASSERT_GE(at, 0);
    auto* warnings = session.shown()[std::size_t(at)]->findChild<QLabel*>(QStringLiteral("warnings"));
    // No label means no warnings at all, which is treated as an empty list.
    const QStringList lines = warnings ? warnings->text().split(QLatin1Char('\n')) : QStringList();
    const int about_fields = int(lines.filter(QStringLiteral("reads as 0 from")).size());
    // Only lines about fields must be absent. Other warnings may stand here, since 2000 m is 80
    // cells on a grid of 40 by 30.
    if (!c.warned) {
        EXPECT_EQ(about_fields, 0) << lines.join(QLatin1Char('\n')).toStdString();
        return;
    }
    ASSERT_FALSE(lines.isEmpty());
    // Just one field is mistyped in each warned case, so its line appears once, and ahead of any
    // warning about the surface.
    EXPECT_EQ(about_fields, 1);
    EXPECT_TRUE(lines.front().startsWith(QString::fromUtf8(c.warned))) << lines.front().toStdString();
    EXPECT_TRUE(lines.front().contains(QStringLiteral("decimal comma")));
    EXPECT_TRUE(warnings->isVisible());
}

// The first four each read 0 from a longer text: after a comma, after a blank, from an empty first
// item, and from digits past the tenth character. The last two must stay silent: a plain "0" is
// what the user typed, and "5,0" reads as 5, which is not zero.
INSTANTIATE_TEST_SUITE_P(
    Fields, ZeroFromLongerField,
    ::testing::Values(ZeroFieldCase{"DecimalCommaInTheRate", "5.0", "0,5", "2000",
                                    "Warning: the \"Rate of change (%)\" field reads as 0 from \"0,5\""},
                      ZeroFieldCase{"BlankInTheSlope", "0 5", "0.5", "2000",
                                    "Warning: the \"Slope (%)\" field reads as 0 from \"0 5\""},
                      ZeroFieldCase{"EmptyFirstItemInTheWidth", "5.0", "0.5", ",5",
                                    "Warning: the \"Width of valleys (m)\" field reads as 0 from \",5\""},
                      ZeroFieldCase{"BeyondTheTenCharacters", "5.0", "0.000000005", "2000",
                                    "Warning: the \"Rate of change (%)\" field reads as 0 from \"0.000000005\""},
                      ZeroFieldCase{"AZeroAsTyped", "5.0", "0", "0", nullptr},
                      ZeroFieldCase{"ACommaAfterANonZero", "5,0", "0.5", "2000", nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

// Four ways for a run to end without a result to check.
enum class EndedBy { Cancel, RejectedGrid, OutputIsTheInput, MissingInput };

class NoSurfaceCheck : public RunWith, public ::testing::WithParamInterface<EndedBy> {};

// The surface check belongs to a written output, so none of these endings may show it, whether the
// program stopped normally or with an error.
TEST_P(NoSurfaceCheck, WhenTheRunWroteNoOutput) {
    // For the missing input the folder stays empty, yet the dialog is still filled in with that
    // name.
    if (GetParam() != EndedBy::MissingInput) write_grid(dir / "in.grd", 12, 10, 25.0, 5);
    // The temporary stream closes at the end of this statement, so the extra byte is on disk
    // before the program starts.
    if (GetParam() == EndedBy::RejectedGrid) std::ofstream(dir / "in.grd", std::ios::app) << 'x';
    start();
    // These two need steps of their own: Cancel leaves the output unchosen, and choosing the input
    // as output brings up the overwrite question, which run_dialog() does not answer.
    if (GetParam() == EndedBy::Cancel || GetParam() == EndedBy::OutputIsTheInput) {
        QDialog* dialog = parameter_dialog();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(browse(dialog, ui::kInputGridButton, q(dir / "in.grd")).shown);
        ASSERT_TRUE(shows(dialog, ui::kInputPathEdit, q(dir / "in.grd")));
        if (GetParam() == EndedBy::OutputIsTheInput) {
            ASSERT_TRUE(browse(dialog, ui::kOutputGridButton, q(dir / "in.grd")).shown);
            QMessageBox* confirm = session.next_box();
            ASSERT_NE(confirm, nullptr);
            click_box_button(confirm, QMessageBox::Yes);
            ASSERT_TRUE(shows(dialog, ui::kOutputPathEdit, q(dir / "in.grd")));
        }
        click(button_of(dialog, GetParam() == EndedBy::Cancel ? IDCANCEL : IDOK));
    } else {
        run_dialog("5.0", "0.5", "2000");
    }
    QMessageBox* end = session.wait_for_end();
    ASSERT_NE(end, nullptr);
    // Only the missing file is a run-time error; the other three end with the normal prompt.
    EXPECT_EQ(end->objectName(), GetParam() == EndedBy::MissingInput ? "runtimeError" : "endOfRunPrompt");
    EXPECT_EQ(shown_at(session, "surfaceCheck"), -1);
    // Looks among the frame's children as well, so a window that was created but never shown is
    // also caught.
    EXPECT_EQ(session.host().frame()->findChild<QDialog*>(QStringLiteral("surfaceCheck")), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Runs, NoSurfaceCheck,
                         ::testing::Values(EndedBy::Cancel, EndedBy::RejectedGrid, EndedBy::OutputIsTheInput,
                                           EndedBy::MissingInput),
                         [](const auto& p) {
                             // Test names have to be unique and made of letters and digits, so
                             // each value is spelled out instead of being printed as a number.
                             switch (p.param) {
                                 case EndedBy::Cancel:
                                     return std::string("Cancel");
                                 case EndedBy::RejectedGrid:
                                     return std::string("RejectedGrid");
                                 case EndedBy::OutputIsTheInput:
                                     return std::string("OutputIsTheInput");
                                 case EndedBy::MissingInput:
                                     return std::string("MissingInput");
                             }
                             // Not reached for the four values above; it gives the function a
                             // result on every path.
                             return std::string();
                         });

}  // namespace
}  // namespace vellara::testing
