#pragma once
// The parameter dialog: the first step of a run. Dialog 101 runs modally;
// its browse buttons choose the two grid files, and when it ends its three
// numbers are read back into the run parameters. Cancel ends the run here.

#include <string>
#include <vector>

#include "parameters/run_parameters.hpp"
#include "platform/dialogs.hpp"

namespace vellara::ui {

// Returns once the dialog was ended with OK, `parameters` holding what it
// gave (a path is empty when no file was chosen). After Cancel it writes the
// cancel line and stops the program; a field that holds no number is a
// run-time error, even after Cancel.
void PARAMETER_DIALOG(RUN_PARAMETERS& parameters);

void OK(DIALOG& dlg, int control_id, int callback_kind);
void CANCEL(DIALOG& dlg, int control_id, int callback_kind);
void BROWSE_IN_GRID(DIALOG& dlg, int control_id, int callback_kind);
void BROWSE_OUT_GRID(DIALOG& dlg, int control_id, int callback_kind);

// The findings of the last PARAMETER_DIALOG about its fields, one line
// each: a field whose text read as 0 although it holds more than that number
// (a decimal comma, "0,5"). The values stay as read; these only say so.
const std::vector<std::string>& parameter_field_warnings();

// The state a fresh process starts with (the cancel flag at 0), for running
// the dialog more than once in one process.
void reset_parameter_dialog();

}  // namespace vellara::ui
