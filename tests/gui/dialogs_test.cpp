// The dialog procedures and the templates, on the program's thread of a host.

#include <QLabel>
#include <QThread>

#include <atomic>
#include <thread>

#include "tests/gui/gui_fixture.hpp"

namespace vellara::testing {
namespace {

struct TemplateCase {
    const char* name;
    int id;
    const char* caption;
    QSize size;
    bool close_box;
};

class Template : public ::testing::TestWithParam<TemplateCase> {
protected:
    // The table is cleared first because it is shared by the whole process: a test below removes
    // entry 104 from it, and a case must not depend on what ran before it.
    Template() {
        platform::template_table().clear();
        ui::register_templates();
    }
};

TEST_P(Template, SizeFromTheFontsBaseUnitsCaptionAndNoClippedText) {
    const TemplateCase& c = GetParam();
    DIALOG record;
    // The record is declared before the dialog, so it is destroyed after it.
    std::unique_ptr<QDialog> dialog(platform::create_dialog(c.id, record, nullptr));
    ASSERT_NE(dialog, nullptr);
    const platform::BaseUnits base = platform::base_units(dialog->font());
    // The pixel sizes in the cases hold only for base units of 6 by 13. A different font therefore
    // fails here first, which explains the size mismatch that follows.
    EXPECT_EQ(base.x, 6);
    EXPECT_EQ(base.y, 13);
    EXPECT_EQ(dialog->size(), c.size);
    EXPECT_EQ(dialog->windowTitle(), c.caption);
    EXPECT_EQ(bool(dialog->windowFlags() & Qt::WindowCloseButtonHint), c.close_box);
    const QRect client(QPoint(0, 0), dialog->size());
    const auto widgets = dialog->findChildren<QWidget*>();
    for (QWidget* w : widgets) {
        // The search is recursive and also finds Qt's internal children, whose geometry is
        // relative to some other parent. Widgets with a controlId are the template's own controls,
        // and these are measured against the client area.
        if (!w->property("controlId").isValid()) continue;
        EXPECT_TRUE(client.contains(w->geometry())) << w->objectName().toStdString();
        if (auto* label = qobject_cast<QLabel*>(w)) {
            // A label narrower than its size hint would cut off its text.
            EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
            for (QWidget* other : widgets) {
                if (other != w && other->property("controlId").isValid()) {
                    EXPECT_FALSE(label->geometry().intersects(other->geometry()))
                        << label->text().toStdString() << " overlaps " << other->objectName().toStdString();
                }
            }
        }
    }
}

// The last argument names each case after its template, so a name may hold only letters, digits
// and underscores. ValleyWindow is the case that expects no close button.
INSTANTIATE_TEST_SUITE_P(
    Stored, Template,
    ::testing::Values(TemplateCase{"ParameterDialog", 101, "Vellara V 1.0", QSize(426, 345), true},
                      TemplateCase{"SmoothingWindow", 102, "Filtering Grid...", QSize(509, 47), true},
                      TemplateCase{"ValleyWindow", 104, "Removing Oscillations...", QSize(554, 52), false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ParameterTemplate, TabStopsFollowTheTemplateOrderAndOkIsTheDefault) {
    platform::template_table().clear();
    ui::register_templates();
    DIALOG record;
    std::unique_ptr<QDialog> dialog(platform::create_dialog(101, record, nullptr));
    ASSERT_NE(dialog, nullptr);
    QWidget* ok = platform::control(dialog.get(), IDOK);
    std::vector<int> order;
    // The focus chain is a ring, so the walk from OK comes back to OK. The limit of 20 entries
    // ends it if OK itself does not take Tab focus while other controls do.
    for (QWidget* w = ok; order.size() < 20; w = w->nextInFocusChain()) {
        if (w->property("controlId").isValid() && (w->focusPolicy() & Qt::TabFocus)) {
            // On the first visit the list is still empty, which tells the start of the walk from
            // its return to OK.
            if (w == ok && !order.empty()) break;
            order.push_back(w->property("controlId").toInt());
        }
    }
    // OK comes first because the walk starts there. The controls with id 65535, which a record
    // lists for the same template, must not be tab stops.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1000, 1001, 1002, 1003, 1004, 1005, 1006}));
    EXPECT_TRUE(qobject_cast<QPushButton*>(ok)->isDefault());
    EXPECT_TRUE(qobject_cast<QLineEdit*>(platform::control(dialog.get(), 1000))->isReadOnly());
    EXPECT_FALSE(qobject_cast<QLineEdit*>(platform::control(dialog.get(), 1004))->isReadOnly());
}

// A horizontal unit is a quarter of base.x and a vertical unit an eighth of base.y: 284 * 6 / 4 =
// 426, and 212 * 13 / 8 = 344.5, which becomes 345.
TEST(DialogUnits, ConvertLikeTheWindowSystemRoundingHalvesUp) {
    const platform::BaseUnits base{6, 13};
    EXPECT_EQ(platform::dialog_units_to_x(284, base), 426);
    EXPECT_EQ(platform::dialog_units_to_y(212, base), 345);  // 344.5
    EXPECT_EQ(platform::dialog_units_to_x(7, base), 11);     // 10.5
    EXPECT_EQ(platform::dialog_units_to_y(29, base), 47);    // 47.125
    EXPECT_EQ(platform::dialog_units_to_x(0, base), 0);
}

// Runs `program` on the host's program thread and waits for it to end.
class Procedures : public WindowedProgram {
protected:
    // The program is copied into the thread's function because this call returns while it still
    // runs. What the program captures by reference stays in the test's frame, so a test waits for
    // the end before it reads plain variables. The wrapper supplies the status 0, which lets test
    // lambdas return void, as the ASSERT macros require.
    void run(const std::function<void()>& program) {
        session.start([program] {
            program();
            return 0;
        });
    }
    // Waits by running the event loop, so the windows the program is using stay responsive
    // meanwhile. False means the default timeout passed first.
    bool finished() {
        return wait_until([&] { return session.host().program_done(); });
    }
};

TEST_F(Procedures, LoadFailsForATemplateTheTableLacksAndListsControlsInTemplateOrder) {
    platform::template_table().remove(104);
    // Each flag starts at the opposite of its expected value, so a program that never reaches the
    // loads fails the checks.
    std::atomic<bool> missing_loaded{true}, loaded{false};
    std::vector<int> ids;
    run([&] {
        DIALOG record;
        missing_loaded = DLGLOAD(104, record);
        EXPECT_FALSE(record.loaded);
        loaded = DLGLOAD(101, record);
        for (const auto& c : record.controls) ids.push_back(c.id);
        // A record that failed to load takes every call without effect.
        DIALOG empty;
        // The record stays unloaded after this. The calls below must then do nothing, except that
        // DLGMODAL answers -1, which is no control's id, and DLGREADTEXT still fills the whole
        // buffer with blanks.
        EXPECT_FALSE(DLGLOAD(9999, empty));
        DLGPUTTEXT(empty, 1000, "x");
        EXPECT_EQ(DLGMODAL(empty), -1);
        char text[4];
        DLGREADTEXT(empty, 1000, text, sizeof text);
        // The length is given because the buffer gets no terminating zero.
        EXPECT_EQ(std::string(text, 4), "    ");
    });
    ASSERT_TRUE(finished());
    EXPECT_FALSE(missing_loaded);
    EXPECT_TRUE(loaded);
    // The id 65535 occurs four times, so an id does not identify a single entry of the controls
    // list.
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 1000, 1001, 1002, 1003, 1004, 65535, 1005, 65535, 65535, 1006, 65535}));
}

// count_click is a plain function and captures nothing, so what it shares with the test lives at
// namespace scope. callback_thread is not atomic: it is written on the program's thread and read
// only after that thread's program has finished.
DIALOG modal_record;
std::atomic<int> clicks{0};
std::thread::id callback_thread;

// The text it writes carries the count, which gives the test on the GUI thread something to wait
// for after each click.
void count_click(DIALOG& dlg, int, int) {
    callback_thread = std::this_thread::get_id();
    ++clicks;
    DLGPUTTEXT(dlg, 1000, "clicked " + std::to_string(clicks.load()));
}

TEST_F(Procedures, ModalCallbacksRunOnTheProgramThreadAndTextsComeBackPadded) {
    std::thread::id program_thread;
    std::string slope, rate;
    int ended_by = 0;
    clicks = 0;
    run([&] {
        program_thread = std::this_thread::get_id();
        // A failed ASSERT leaves only this lambda, which ends the program. The test itself then
        // stops when next_template finds no window.
        ASSERT_TRUE(DLGLOAD(101, modal_record));
        // The length 11 covers 3 characters, the zero and the 7 after it. The text must end at the
        // zero, so the control shows "5.0".
        DLGPUTTEXT(modal_record, 1004, "5.0\0ignored", 11);
        DLGBIND(modal_record, 1002, count_click);
        ended_by = DLGMODAL(modal_record);  // 1 and 2 unbound: they end it
        char field[10];
        // The dialog has already ended here, yet its texts must still be readable. "5.0" comes
        // back with seven blanks to fill 10 characters, and "123456" is cut to "123" by the
        // 3-character buffer.
        DLGREADTEXT(modal_record, 1004, field, sizeof field);
        slope.assign(field, sizeof field);
        char shorter[3];
        DLGREADTEXT(modal_record, 1005, shorter, sizeof shorter);
        rate.assign(shorter, sizeof shorter);
    });
    QDialog* dialog = session.next_template(101);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(edit_of(dialog, 1004)->text(), "5.0");
    click(button_of(dialog, 1002));
    ASSERT_TRUE(shows(dialog, 1000, "clicked 1"));  // a callback's text shows at once
    click(button_of(dialog, 1002));
    ASSERT_TRUE(shows(dialog, 1000, "clicked 2"));
    edit_of(dialog, 1005)->setText("123456");
    // Escape counts as Cancel, so DLGMODAL returns IDCANCEL although no button was clicked.
    QTest::keyClick(dialog, Qt::Key_Escape);
    ASSERT_TRUE(finished());
    EXPECT_EQ(callback_thread, program_thread);
    EXPECT_NE(callback_thread, std::this_thread::get_id());
    EXPECT_EQ(ended_by, IDCANCEL);
    EXPECT_EQ(slope, "5.0       ");
    EXPECT_EQ(rate, "123");
}

TEST_F(Procedures, ProgressBarRangeAndPositionMoveALiveWindow) {
    // The two threads take turns through this counter: the program sets 1 and 3 when it has done
    // its part, the test sets 2 and 4 to let it go on. The bar is therefore not changed by the
    // program while the test checks it.
    std::atomic<int> step{0};
    run([&] {
        DIALOG record;
        ASSERT_TRUE(DLGLOAD(102, record));
        DLGPUTINT(record, 1007, 10, DLG_RANGEMIN);
        DLGPUTINT(record, 1007, 60, DLG_RANGEMAX);
        DLGPUTINT(record, 1007, 20, DLG_POSITION);
        DLGMODELESS(record);  // returns at once
        step = 1;
        while (step != 2) std::this_thread::yield();
        DLGPUTINT(record, 1007, 45, DLG_POSITION);
        DLGPUTINT(record, 1007, 99, DLG_POSITION);  // held at the end of the range
        step = 3;
        while (step != 4) std::this_thread::yield();
        DLGEXIT(record);
    });
    QDialog* window = session.next_template(102);
    ASSERT_NE(window, nullptr);
    QPointer<QDialog> guard(window);
    auto* bar = qobject_cast<QProgressBar*>(control_of(window, 1007));
    ASSERT_TRUE(wait_until([&] { return step == 1; }));
    EXPECT_EQ(bar->minimum(), 10);
    EXPECT_EQ(bar->maximum(), 60);
    EXPECT_EQ(bar->value(), 20);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isModal());
    // Escape and the close box (this window has one) do not take a progress
    // window down: it goes only when the program destroys it.
    QTest::keyClick(window, Qt::Key_Escape);
    window->close();
    EXPECT_TRUE(window->isVisible());
    step = 2;
    ASSERT_TRUE(wait_until([&] { return step == 3; }));
    EXPECT_EQ(bar->value(), 60);
    // The position 20 is absent because it was set before the window was shown, and recording
    // starts when the window is announced. The 99 arrives as 60, the end of the range.
    EXPECT_EQ(session.bar_values().at(102), (std::vector<int>{45, 60}));
    step = 4;
    ASSERT_TRUE(finished());
    EXPECT_TRUE(guard.isNull());  // DLGEXIT destroyed it
}

// Closing the frame window while the program waits must not hang: the
// modal loop and a pending file dialog both let go, and the thread ends.
enum class WaitingIn { ModalDialog, FileDialog };

// WindowedProgram is already a test fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class CloseFrame : public WindowedProgram, public ::testing::WithParamInterface<WaitingIn> {};

TEST_P(CloseFrame, WhileTheProgramWaitsEndsItsThread) {
    start();
    QDialog* dialog = parameter_dialog();
    ASSERT_NE(dialog, nullptr);
    QPointer<QDialog> guard(dialog);
    // In this case the program waits one level deeper, in a file dialog opened from the parameter
    // dialog. The frame may be closed only once that dialog has appeared, or the test would not
    // cover the pending wait.
    if (GetParam() == WaitingIn::FileDialog) {
        click(button_of(dialog, ui::kInputGridButton));
        ASSERT_NE(session.next_file_dialog(), nullptr);
    }
    session.host().frame()->close();
    // No event loop runs between close() and these two checks, so the frame must have announced
    // its closing and the dialog must be gone by the time close() returns.
    EXPECT_TRUE(session.frame_closed());
    EXPECT_TRUE(guard.isNull());
    // The limit is 5 seconds instead of the default 30, since a thread that lets go late counts as
    // a failure too.
    ASSERT_TRUE(wait_until([&] { return session.host().program_done(); }, 5000));
    EXPECT_EQ(session.host().exit_status(), host::kClosedWhileRunning);
    EXPECT_FALSE(session.ended());  // no prompt once the windows are gone
    EXPECT_TRUE(session.console_lines().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Host, CloseFrame, ::testing::Values(WaitingIn::ModalDialog, WaitingIn::FileDialog),
                         [](const auto& p) {
                             return std::string(p.param == WaitingIn::ModalDialog ? "ModalDialog" : "FileDialog");
                         });

// Counts the Move events a widget receives.
class MoveCounter final : public QObject {
public:
    explicit MoveCounter(QWidget* watched) { watched->installEventFilter(this); }
    int moves = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Move) ++moves;
        // False passes the event on, so the frame still handles its own moves.
        return false;
    }
};

// The window manager may place the frame after the modal dialog is shown:
// the dialog stays at (0, 0) of the frame's client area through every move
// of the frame, until the user first uses it.
TEST_F(Procedures, AModalDialogFollowsItsOwnerUntilTheUserTakesIt) {
    start();
    QDialog* dialog = parameter_dialog();
    ASSERT_NE(dialog, nullptr);
    QMainWindow* frame = session.host().frame();
    MoveCounter counter(frame);
    frame->move(frame->pos() + QPoint(37, 23));
    // The filter counts the event before the frame handles it, but the condition is tested outside
    // event delivery, so the dialog has had its chance to follow by then.
    ASSERT_TRUE(wait_until([&] { return counter.moves == 1; }));
    EXPECT_EQ(dialog->pos(), frame->mapToGlobal(QPoint(0, 0)));

    // A click as the window system delivers it: to the dialog's window.
    QLineEdit* slope = edit_of(dialog, ui::kSlopeEdit);
    QTest::mouseClick(dialog->windowHandle(), Qt::LeftButton, {}, slope->mapTo(dialog, slope->rect().center()));
    // Focus in the field proves that the click has arrived. Moving the frame earlier could still
    // carry the dialog along.
    ASSERT_TRUE(wait_until([&] { return slope->hasFocus(); }));
    const QPoint kept = dialog->pos();
    frame->move(frame->pos() + QPoint(40, 30));
    ASSERT_TRUE(wait_until([&] { return counter.moves == 2; }));
    // Shows that the frame's origin really left the kept position; otherwise the next check would
    // also pass for a dialog that still follows.
    EXPECT_NE(frame->mapToGlobal(QPoint(0, 0)), kept);
    EXPECT_EQ(dialog->pos(), kept);
    click(button_of(dialog, IDCANCEL));
    ASSERT_NE(session.wait_for_end(), nullptr);
}

TEST_F(Procedures, FrameTitleConsoleAndStatus) {
    // Holds the program in its loop so that the "Running" status can be checked before the program
    // ends.
    std::atomic<bool> go{false};
    run([&] {
        host::write_line(" first");
        host::write_line("  second");
        while (!go) std::this_thread::yield();
    });
    ASSERT_TRUE(wait_until([&] { return session.console_lines().size() == 2; }));
    EXPECT_EQ(session.console_lines(), (QStringList{" first", "  second"}));
    EXPECT_TRUE(session.host().console()->isReadOnly());
    EXPECT_EQ(session.host().frame()->windowTitle(), "vellara");
    EXPECT_EQ(session.host().status_text(), "Running");
    go = true;
    ASSERT_NE(session.wait_for_end(), nullptr);
    EXPECT_EQ(session.host().status_text(), "Finished");
}

}  // namespace
}  // namespace vellara::testing
