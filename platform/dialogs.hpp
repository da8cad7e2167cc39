#pragma once
// The dialog procedures: a dialog record set up from a template stored with
// the program, its controls given texts, values and callbacks, and the dialog
// run modally or modelessly. Callers own their records; every call comes from
// the program's thread (progress positions may come from the threads of a
// pass, one at a time). No window-system type shows here.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vellara {

namespace platform {
struct LiveDialog;
}

struct DIALOG;

// Runs on the program's thread, inside DLGMODAL.
using DialogCallback = void (*)(DIALOG& dlg, int control_id, int callback_kind);

inline constexpr int DLG_CLICKED = 1;  // the callback kind of a push button click

// DLGPUTINT indexes of a progress bar.
inline constexpr int DLG_RANGEMIN = -16;
inline constexpr int DLG_RANGEMAX = -8;
inline constexpr int DLG_POSITION = -9;

// The window system's command ids of the OK and Cancel buttons: Enter presses
// the default button, Escape and the close box act as id 2.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

enum class ControlKind { PushButton, Edit, StaticText, ProgressBar, Other };

struct DialogControl {
    int id = 0;
    ControlKind kind = ControlKind::Other;
    std::string text;
    std::int32_t range_min = 0;
    std::int32_t range_max = 100;
    std::int32_t position = 0;
    DialogCallback callback = nullptr;
};

// One dialog's state: the template's controls with their values, and the
// window while one exists.
struct DIALOG {
    int template_id = 0;
    bool loaded = false;
    std::vector<DialogControl> controls;
    std::shared_ptr<platform::LiveDialog> live;

    DialogControl* find(int control_id);
    const DialogControl* find(int control_id) const;
};

// True when the template exists and the record now holds its controls. A
// record that still shows a window is closed first.
bool DLGLOAD(int template_id, DIALOG& dlg);
// Shows `text` up to its first NUL, at most `length` characters.
void DLGPUTTEXT(DIALOG& dlg, int control_id, const char* text, std::size_t length);
void DLGPUTTEXT(DIALOG& dlg, int control_id, std::string_view text);
void DLGPUTINT(DIALOG& dlg, int control_id, std::int32_t value, int index);
void DLGBIND(DIALOG& dlg, int control_id, DialogCallback callback);
// Shows the dialog owned by the frame window and runs the callbacks of its
// buttons until one of them calls DLGEXIT. Returns the id of the control
// whose callback ended it, or -1 when the record holds no template.
int DLGMODAL(DIALOG& dlg);
// The control's text cut to `length` characters or padded with blanks.
void DLGREADTEXT(const DIALOG& dlg, int control_id, char* text, std::size_t length);
// Creates and shows the window, owned by the frame window; returns at once.
void DLGMODELESS(DIALOG& dlg);
// Modal: takes back the controls' values and ends DLGMODAL. Modeless:
// destroys the window.
void DLGEXIT(DIALOG& dlg);

}  // namespace vellara
