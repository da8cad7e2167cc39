// The parameter dialog and the grid file chooser, driven through the windows.

#include <QCloseEvent>

#include <algorithm>

#include "platform/common_dialogs.hpp"
#include "tests/gui/gui_fixture.hpp"
#include "ui/file_chooser.hpp"

namespace vellara::testing {
namespace {

// Opens the program's windows in process, presses their buttons and keys, and checks what the run
// leaves behind: the box it ends with, the console lines, the run parameters and the exit status.
// A windowed test calls start(), takes the parameter dialog from the session, acts on it and then
// waits for the end box. The program fills the fixture's `parameters` while the test watches, so a
// test reads them after a wait that shows the step is done. Most cases are table rows fed to one
// test body. The last two tests need no window and call the dialog code directly.
enum class CancelBy { Button, Escape, CloseBox };

// A fixture is built anew for each value, so one way of cancelling cannot leave a path or a window
// behind for the next.
class Cancel : public WindowedProgram, public ::testing::WithParamInterface<CancelBy> {};

TEST_P(Cancel, WritesTheCancelLineStopsNormallyAndOpensNoFile) {
    start();
    QDialog* dialog = parameter_dialog();
    ASSERT_NE(dialog, nullptr);
    // An output is chosen before cancelling, so the later check that no such file exists has a
    // real path to be about: the program knew the name and still did not open it.
    ASSERT_TRUE(browse(dialog, ui::kOutputGridButton, q(dir / "out.grd")).shown);
    // browse() returns once the name is typed. Waiting for the edit to show the path makes sure
    // the browse is over before the dialog is cancelled.
    ASSERT_TRUE(shows(dialog, ui::kOutputPathEdit, q(dir / "out.grd")));
    switch (GetParam()) {
        case CancelBy::Button:
            click(button_of(dialog, IDCANCEL));
            break;
        case CancelBy::Escape:
            QTest::keyClick(dialog, Qt::Key_Escape);
            break;
        case CancelBy::CloseBox:
            // QDialog answers a close event as it answers Escape, by rejecting, so the result
            // should match the Cancel button.
            dialog->close();
            break;
    }
    QMessageBox* prompt = session.wait_for_end();
    ASSERT_NE(prompt, nullptr);
    // The object name tells the two possible end boxes apart: "endOfRunPrompt" after a normal
    // stop, "runtimeError" after a failure.
    EXPECT_EQ(prompt->objectName(), "endOfRunPrompt");
    EXPECT_EQ(prompt->text(), "Program Terminated with exit code 0\nExit Window?");
    EXPECT_EQ(session.console_lines(), QStringList{" Program aborted by user"});
    EXPECT_FALSE(std::filesystem::exists(dir / "out.grd"));
    // Cancelling does not wipe the path that the earlier browse stored.
    EXPECT_EQ(RUN_PARAMETERS::path_of(parameters.output_path), (dir / "out.grd").string());
    // The fields are read back whichever button ended the dialog.
    EXPECT_EQ(parameters.slope, 5.0f);
    EXPECT_EQ(parameters.rate_of_change, 0.5f);
    EXPECT_EQ(parameters.valley_width, 2000.0f);

    // Yes closes the window, and the process would end with the code.
    click_box_button(prompt, QMessageBox::Yes);
    // The frame closes some time after the click, so this is a wait and not a plain check; the
    // exit status is read after it.
    EXPECT_TRUE(wait_until([&] { return session.frame_closed(); }));
    EXPECT_EQ(session.host().exit_status(), 0);
}

INSTANTIATE_TEST_SUITE_P(Dialog, Cancel, ::testing::Values(CancelBy::Button, CancelBy::Escape, CancelBy::CloseBox),
                         [](const auto& p) {
                             switch (p.param) {
                                 case CancelBy::Button:
                                     return std::string("Button");
                                 case CancelBy::Escape:
                                     return std::string("Escape");
                                 case CancelBy::CloseBox:
                                     return std::string("CloseBox");
                             }
                             // None of the three listed values gets here; the line gives the
                             // lambda a result on every path.
                             return std::string();
                         });

// One row says what to type into which field and which button then ends the dialog. An empty
// `text` stands for clearing the field, which the test does with a key of its own.
struct FieldFault {
    const char* name;
    int field;
    const char* text;
    int button;
    const char* named;  // the field the report names
};

class NoNumber : public WindowedProgram, public ::testing::WithParamInterface<FieldFault> {};

// Cancel reads the fields back just as OK does, so a field without a number ends the run with the
// error report under either button. The rows with IDCANCEL prove that the report wins over the
// cancel line.
TEST_P(NoNumber, GivesTheRunTimeErrorReportEvenAfterCancel) {
    const FieldFault& c = GetParam();
    start();
    QDialog* dialog = parameter_dialog();
    ASSERT_NE(dialog, nullptr);
    QLineEdit* edit = edit_of(dialog, c.field);
    // With the old text selected, the typed text replaces it. Without this "abc" would be added to
    // the default "5.0".
    edit->selectAll();
    // Typing an empty string sends no key at all and would leave the default in place, so the
    // selection is deleted instead. The row with three blanks does not count as empty and is
    // typed.
    if (std::string(c.text).empty())
        QTest::keyClick(edit, Qt::Key_Delete);
    else
        QTest::keyClicks(edit, c.text);
    click(button_of(dialog, c.button));
    QMessageBox* report = session.wait_for_end();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->objectName(), "runtimeError");
    EXPECT_TRUE(report->text().contains(c.named)) << report->text().toStdString();
    EXPECT_TRUE(session.console_lines().isEmpty());  // not the cancel line
    // Ok is the answer this report takes; it closes the frame, after which the exit status can be
    // read.
    click_box_button(report, QMessageBox::Ok);
    EXPECT_TRUE(wait_until([&] { return session.frame_closed(); }));
    EXPECT_NE(session.host().exit_status(), 0);
}

// The rows cover an emptied field, blanks alone, letters, and "5%", which begins with a digit yet
// is still refused as a whole.
INSTANTIATE_TEST_SUITE_P(
    Fields, NoNumber,
    ::testing::Values(FieldFault{"BlankRateThenCancel", ui::kRateEdit, "", IDCANCEL, "Rate of change (%)"},
                      FieldFault{"BlankWidthThenOk", ui::kWidthEdit, "   ", IDOK, "Width of valleys (m)"},
                      FieldFault{"LettersInSlope", ui::kSlopeEdit, "abc", IDOK, "Slope (%)"},
                      FieldFault{"PercentSign", ui::kSlopeEdit, "5%", IDCANCEL, "Slope (%)"}),
    [](const auto& p) { return std::string(p.param.name); });

// The name buffer holds 255 bytes: a path of 254 characters and its NUL.
struct PathCase {
    const char* name;
    std::size_t length;  // of the whole path
};

class ChooserPath : public WindowedProgram, public ::testing::WithParamInterface<PathCase> {};

// A short path is chosen first and then one of exactly `length` characters. At 254 the path
// arrives whole and no box appears. At 255 and 300 the program shows a warning, the error code is
// 12291 (0x3003), and both the edit and the stored path end up empty.
TEST_P(ChooserPath, UpTo254CharactersIsTakenALongerPathShowsBox12291AndEmptiesIt) {
    const std::size_t length = GetParam().length;
    // The length is shared between a folder of 150 letters and the file name, so neither part
    // grows too long by itself. The folder must exist, while the file is never made.
    const std::filesystem::path deep = dir / std::string(150, 'd');
    std::filesystem::create_directories(deep);
    // The 5 stands for the slash and ".grd". If the folder path takes 171 characters, a length of
    // 254 leaves 254 - 171 - 5 = 78 letters, and 171 + 1 + 78 + 4 is 254 again. The folder path
    // plus 5 has to stay below `length`, since the subtraction is unsigned and would wrap.
    const std::filesystem::path chosen = deep / (std::string(length - deep.string().size() - 5, 'g') + ".grd");
    ASSERT_EQ(chosen.string().size(), length);
    start();
    QDialog* dialog = parameter_dialog();
    ASSERT_NE(dialog, nullptr);
    // The edit is empty at the start, so waiting for "" would succeed at once. A first, short path
    // makes the later emptying a change that can be seen.
    ASSERT_TRUE(browse(dialog, ui::kInputGridButton, q(dir / "first.grd")).shown);
    ASSERT_TRUE(shows(dialog, ui::kInputPathEdit, q(dir / "first.grd")));

    ASSERT_TRUE(browse(dialog, ui::kInputGridButton, q(chosen)).shown);
    if (length <= 254) {
        ASSERT_TRUE(shows(dialog, ui::kInputPathEdit, q(chosen)));
        EXPECT_EQ(RUN_PARAMETERS::path_of(parameters.input_path), chosen.string());
        EXPECT_EQ(CommDlgExtendedError(), 0u);
        for (const auto& window : session.shown()) EXPECT_EQ(qobject_cast<QMessageBox*>(window.data()), nullptr);
    } else {
        // The box has to be answered before the edit is checked, because the program clears the
        // path after the box has gone.
        QMessageBox* box = session.next_box();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), "Cannot Open This Dialog");
        EXPECT_EQ(box->text(), ui::comdlg_message(FNERR_BUFFERTOOSMALL));
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        EXPECT_EQ(box->buttons().size(), 1);
        EXPECT_EQ(CommDlgExtendedError(), 12291u);
        click_box_button(box, QMessageBox::Ok);
        ASSERT_TRUE(shows(dialog, ui::kInputPathEdit, ""));
        EXPECT_EQ(RUN_PARAMETERS::path_of(parameters.input_path), "");
    }
    // Cancel ends the run without opening the chosen paths, and waiting for the end lets the
    // program finish before the fixture is taken down.
    click(button_of(dialog, IDCANCEL));
    ASSERT_NE(session.wait_for_end(), nullptr);
}

// 254 and 255 are the two sides of the limit; 300 shows that a path far beyond it is treated like
// one that is a single character too long.
INSTANTIATE_TEST_SUITE_P(Chooser, ChooserPath,
                         ::testing::Values(PathCase{"WellOverTheLimit", 300}, PathCase{"OneOverTheLimit", 255},
                                           PathCase{"AtTheLimit", 254}),
                         [](const auto& p) { return std::string(p.param.name); });

// The dialog reads each field as its first 10 characters.
struct TypedField {
    const char* name;
    int field;
    const char* text;
    float slope, rate, width;  // what the run parameters then hold
};

class FieldText : public WindowedProgram, public ::testing::WithParamInterface<TypedField> {};

// Each row changes one field and states all three numbers, so the other two must still hold the
// defaults 5, 0.5 and 2000. The floats are compared exactly, which works because both sides are
// the float nearest to the same decimal text.
TEST_P(FieldText, IsReadAsItsFirstTenCharacters) {
    const TypedField& c = GetParam();
    start();
    QDialog* dialog = parameter_dialog();
    ASSERT_NE(dialog, nullptr);
    QLineEdit* edit = edit_of(dialog, c.field);
    edit->selectAll();
    QTest::keyClicks(edit, c.text);
    ASSERT_EQ(edit->text(), c.text);     // the field itself holds it all
    click(button_of(dialog, IDCANCEL));  // read back all the same, and no file is opened
    ASSERT_NE(session.wait_for_end(), nullptr);
    EXPECT_EQ(session.console_lines(), QStringList{" Program aborted by user"});
    EXPECT_EQ(parameters.slope, c.slope);
    EXPECT_EQ(parameters.rate_of_change, c.rate);
    EXPECT_EQ(parameters.valley_width, c.width);
}

INSTANTIATE_TEST_SUITE_P(Fields, FieldText,
                         ::testing::Values(
                             // 1234567890 as the nearest float; eleven digits would be 12345678901.
                             TypedField{"ElevenDigitWidth", ui::kWidthEdit, "12345678901", 5.0f, 0.5f, 1234567936.0f},
                             // The exponent's last digit is the eleventh character: 1.0E+1, not 1.0E+10.
                             TypedField{"ExponentCutShort", ui::kSlopeEdit, "1.00000E+10", 10.0f, 0.5f, 2000.0f},
                             // Nine characters would leave the 6 out.
                             TypedField{"TenCharactersWhole", ui::kRateEdit, "0.00000006", 5.0f, 0.00000006f, 2000.0f}),
                         [](const auto& p) { return std::string(p.param.name); });

using Chooser = WindowedProgram;

// For each browse button a path is chosen first and then a second browse is cancelled. The cancel
// has to clear the path, leave the error code at 0 and show no message box.
TEST_F(Chooser, ACancelledBrowseEmptiesThePathWithoutABox) {
    start();
    QDialog* dialog = parameter_dialog();
    ASSERT_NE(dialog, nullptr);
    for (int button : {ui::kInputGridButton, ui::kOutputGridButton}) {
        // Pairs the browse button with the edit that shows its path.
        const int box_id = button == ui::kInputGridButton ? ui::kInputPathEdit : ui::kOutputPathEdit;
        ASSERT_TRUE(browse(dialog, button, q(dir / "chosen.grd")).shown);
        ASSERT_TRUE(shows(dialog, box_id, q(dir / "chosen.grd")));
        // The button is clicked directly here, because browse() would type a name and accept the
        // dialog instead of leaving it to be cancelled.
        click(button_of(dialog, button));
        QFileDialog* files = session.next_file_dialog();
        ASSERT_NE(files, nullptr);
        // Every dialog starts with an empty name, whatever was chosen before.
        EXPECT_TRUE(files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text().isEmpty());
        files->reject();
        // The box is cleared only after COMDLGER has returned, so no box was up.
        ASSERT_TRUE(shows(dialog, box_id, ""));
        // Code 0 is how a cancelled dialog differs from a failed one, which would leave a code
        // such as 12291.
        EXPECT_EQ(CommDlgExtendedError(), 0u);
    }
    for (const auto& window : session.shown()) EXPECT_EQ(qobject_cast<QMessageBox*>(window.data()), nullptr);
    EXPECT_EQ(RUN_PARAMETERS::path_of(parameters.input_path), "");
    EXPECT_EQ(RUN_PARAMETERS::path_of(parameters.output_path), "");
    // What the browse leaves: the path, NULs, and one blank at the end.
    EXPECT_EQ(parameters.input_path[255], ' ');
    click(button_of(dialog, IDCANCEL));
    ASSERT_NE(session.wait_for_end(), nullptr);
}

// Answering No has to lead back to the same save dialog, which then takes another name as if
// nothing had happened.
TEST_F(Chooser, SayingNoToTheOverwritePromptKeepsTheSaveDialogUp) {
    { std::ofstream(dir / "old.grd") << "x"; }
    start();
    QDialog* dialog = parameter_dialog();
    ASSERT_NE(dialog, nullptr);
    // browse() returns while the save dialog is still up, since the file exists and the overwrite
    // question now waits for an answer.
    ASSERT_TRUE(browse(dialog, ui::kOutputGridButton, q(dir / "old.grd")).shown);
    QMessageBox* confirm = session.next_box();
    ASSERT_NE(confirm, nullptr);
    // The box may be deleted once it is answered. The QPointer then turns null, which the wait
    // below accepts as gone.
    QPointer<QMessageBox> gone(confirm);
    click_box_button(confirm, QMessageBox::No);
    // shown() lists windows in the order they appeared. The question came last, so the save dialog
    // that raised it is the one before, at size - 2.
    auto* files = qobject_cast<QFileDialog*>(session.shown()[session.shown().size() - 2].data());
    ASSERT_NE(files, nullptr);
    EXPECT_TRUE(wait_until([&] { return gone.isNull() || !gone->isVisible(); }));
    EXPECT_TRUE(files->isVisible());
    // No "new.grd" exists, so this name raises no second question, and the dialog adds the
    // extension.
    type_file_name(files, q(dir / "new"));
    ASSERT_TRUE(shows(dialog, ui::kOutputPathEdit, q(dir / "new.grd")));
    click(button_of(dialog, IDCANCEL));
    ASSERT_NE(session.wait_for_end(), nullptr);
}

// After a browse the browse button keeps the focus (a click gave it); Enter
// still presses OK, the one default button, and does not browse again.
class EnterAfterBrowse : public WindowedProgram, public ::testing::WithParamInterface<int> {};

TEST_P(EnterAfterBrowse, PressesOk) {
    const int button = GetParam();
    start();
    QDialog* dialog = parameter_dialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(browse(dialog, button, q(dir / "chosen.grd")).shown);
    ASSERT_TRUE(shows(dialog, button == ui::kInputGridButton ? ui::kInputPathEdit : ui::kOutputPathEdit,
                      q(dir / "chosen.grd")));
    QPushButton* browsed = button_of(dialog, button);
    // Sets the focus outright, so the test does not depend on whether the simulated click moved
    // it.
    browsed->setFocus();
    QTest::keyClick(browsed, Qt::Key_Return);
    // A file dialog brought up by a browse is found among the frame's descendants; hidden ones
    // left from the earlier browse do not count.
    auto browsing = [&] {
        const auto up = session.host().frame()->findChildren<QFileDialog*>();
        return std::any_of(up.begin(), up.end(), [](QFileDialog* d) { return d->isVisible(); });
    };
    // Waits for either outcome. Waiting for the end alone would turn a wrong second browse into a
    // bare timeout instead of the message below.
    ASSERT_TRUE(wait_until([&] { return session.ended() || browsing(); }));
    EXPECT_FALSE(browsing()) << "Enter browsed again";
    // OK ran the dialog with the other path empty, which the run cannot open.
    QMessageBox* report = session.wait_for_end();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->objectName(), "runtimeError");
}

INSTANTIATE_TEST_SUITE_P(Dialog, EnterAfterBrowse, ::testing::Values(ui::kInputGridButton, ui::kOutputGridButton),
                         [](const auto& p) {
                             return std::string(p.param == ui::kInputGridButton ? "InputGrid" : "OutputGrid");
                         });

// 0x3000 and 0x3004 lie just outside the file name codes 0x3001 to 0x3003, so the loop checks that
// neighbours of known codes get the fallback text too.
TEST(ComDlgEr, MessagesByCode) {
    EXPECT_STREQ(ui::comdlg_message(1),
                 "The lStructSize member of a structure for the corresponding common dialog box is invalid.");
    EXPECT_STREQ(ui::comdlg_message(0x3002), "A filename is invalid.");
    for (std::uint32_t code : {0u, 12u, 0x3000u, 0x3004u, 0xFFFFFFFFu})
        EXPECT_STREQ(ui::comdlg_message(code), "Unknown error number") << code;
}

// INITIALIZEOPEN returns nothing here; its work is read from the shared state that
// common_dialogs() gives out.
TEST(InitializeOpen, FillsTheRequestAndTheGridFilter) {
    ui::INITIALIZEOPEN();
    const ui::CommonDialogs& s = ui::common_dialogs();
    EXPECT_EQ(s.request.lStructSize, 76u);
    EXPECT_EQ(s.request.nFilterIndex, 1u);
    EXPECT_EQ(s.request.nMaxFile, 255u);
    // The request points into the shared state itself, so the dialog's answer lands in `name`
    // without a copy.
    EXPECT_EQ(s.request.lpstrFile, s.name);
    EXPECT_EQ(s.request.Flags, 0u);
    EXPECT_STREQ(s.request.lpstrDefExt, "grd");
    EXPECT_EQ(s.request.lpstrTitle, nullptr);
    EXPECT_EQ(s.request.lpstrInitialDir, nullptr);
    // The filter holds NULs inside it, so the string is built with an explicit size; without one
    // it would stop at the first NUL.
    const std::string filter(s.filter, sizeof s.filter);
    // 26 is 18 characters of description, a NUL, 5 of pattern and the two NULs that end the list.
    // The rest of the field has to be blanks, which the next check covers.
    EXPECT_EQ(filter.substr(0, 26), std::string("Grid files (*.grd)\0*.grd\0\0", 26));
    EXPECT_EQ(filter.find_first_not_of(' ', 26), std::string::npos);
}

}  // namespace
}  // namespace vellara::testing
