#include "ui/parameter_dialog.hpp"

#include <array>
#include <cstring>
#include <string>

#include "platform/host.hpp"
#include "ui/file_chooser.hpp"
#include "ui/free_format.hpp"
#include "ui/templates.hpp"

namespace vellara::ui {

namespace {

DIALOG parameter_record;
std::int32_t cancel_flag = 0;
RUN_PARAMETERS* current_parameters = nullptr;
std::vector<std::string> field_warnings;

constexpr std::size_t kFieldLength = 10;
// Enough of a control's text to see what follows the part that is read.
constexpr std::size_t kWholeText = 256;

// One browse: an empty name, the dialog, and the chosen path (or an empty
// one after a cancel or a failure) into the run parameters and its box.
void browse(DIALOG& dlg, bool save) {
    CommonDialogs& s = common_dialogs();
    INITIALIZEOPEN();
    // The request already points at this buffer, so an old path left in it would be handed to the
    // dialog as its starting name.
    std::memset(s.name, 0, sizeof s.name);
    // Has to follow INITIALIZEOPEN, which sets the flags to 0.
    if (save) s.request.Flags = OFN_OVERWRITEPROMPT;
    const int chosen = save ? GetSaveFileNameA(s.request) : GetOpenFileNameA(s.request);
    if (chosen == 0) {
        COMDLGER();
        // Cancelling a browse thus also drops a path chosen earlier, in the parameters and in the
        // box.
        std::memset(s.name, 0, sizeof s.name);
    }
    std::array<char, 256> path{};
    std::memcpy(path.data(), s.name, sizeof s.name);
    // The name buffer has 255 characters and the path 256, so the copy leaves the last one over,
    // and it is set to a blank.
    path[255] = ' ';
    if (current_parameters) (save ? current_parameters->output_path : current_parameters->input_path) = path;
    DLGPUTTEXT(dlg, save ? kOutputPathEdit : kInputPathEdit, path.data(), path.size());
}

void convert(const char (&text)[kFieldLength], const char* name, float& field) {
    const FreeFormatRead read = read_free_format(std::string_view(text, kFieldLength));
    // After a lone comma or slash neither branch applies, and the field keeps the value the caller
    // passed in.
    if (read.kind == FreeFormat::Number) field = read.value;
    if (read.kind == FreeFormat::NoNumber) {
        std::string shown(text, kFieldLength);
        // For an all-blank text the search gives npos, and npos + 1 wraps to 0, so everything is
        // erased and the blank-field message is chosen.
        shown.erase(shown.find_last_not_of(' ') + 1);
        host::runtime_error(std::string("no number in the \"") + name + "\" field of the parameter dialog: " +
                            (shown.empty() ? std::string("the field is blank") : "it holds \"" + shown + "\""));
    }
}

// A field that gave 0 from longer text gets a line saying so; its value is
// the one read all the same.
void note_zero_from_longer_text(int control_id, const char* name, float value) {
    char whole[kWholeText];
    DLGREADTEXT(parameter_record, control_id, whole, kWholeText);
    std::string text(whole, kWholeText);
    text.erase(text.find_last_not_of(' ') + 1);
    if (!zero_from_longer_text(text, kFieldLength, value)) return;
    const std::string past =
        text.size() > kFieldLength ? ", from its first " + std::to_string(kFieldLength) + " characters" : std::string();
    field_warnings.push_back(std::string("the \"") + name + "\" field reads as 0 from \"" + text +
                             "\": a field is read as one number up to the first blank, comma or slash" + past +
                             " (a decimal comma is not understood)");
}

}  // namespace

const std::vector<std::string>& parameter_field_warnings() { return field_warnings; }

void OK(DIALOG& dlg, int, int) { DLGEXIT(dlg); }

void CANCEL(DIALOG& dlg, int, int) {
    cancel_flag = 1;
    DLGEXIT(dlg);
}

void BROWSE_IN_GRID(DIALOG& dlg, int, int) { browse(dlg, false); }
void BROWSE_OUT_GRID(DIALOG& dlg, int, int) { browse(dlg, true); }

void reset_parameter_dialog() {
    cancel_flag = 0;
    field_warnings.clear();
}

void PARAMETER_DIALOG(RUN_PARAMETERS& parameters) {
    current_parameters = &parameters;
    field_warnings.clear();
    struct Forget {
        ~Forget() { current_parameters = nullptr; }
    } forget;

    if (!DLGLOAD(kParameterTemplate, parameter_record)) {
        host::write_line(message::line(message::kParameterDialogNotFound));
        // No dialog, so there is no user input to read back: stop here.
        host::stop(0);
    }
    DLGPUTTEXT(parameter_record, kRateEdit, kDefaultRate);
    DLGPUTTEXT(parameter_record, kSlopeEdit, kDefaultSlope);
    DLGPUTTEXT(parameter_record, kWidthEdit, kDefaultWidth);
    DLGBIND(parameter_record, kInputGridButton, BROWSE_IN_GRID);
    DLGBIND(parameter_record, kOutputGridButton, BROWSE_OUT_GRID);
    DLGBIND(parameter_record, IDOK, OK);
    DLGBIND(parameter_record, IDCANCEL, CANCEL);
    DLGMODAL(parameter_record);

    char slope[kFieldLength], rate[kFieldLength], width[kFieldLength];
    DLGREADTEXT(parameter_record, kSlopeEdit, slope, kFieldLength);
    DLGREADTEXT(parameter_record, kRateEdit, rate, kFieldLength);
    DLGREADTEXT(parameter_record, kWidthEdit, width, kFieldLength);
    convert(slope, "Slope (%)", parameters.slope);
    convert(rate, "Rate of change (%)", parameters.rate_of_change);
    convert(width, "Width of valleys (m)", parameters.valley_width);
    note_zero_from_longer_text(kSlopeEdit, "Slope (%)", parameters.slope);
    note_zero_from_longer_text(kRateEdit, "Rate of change (%)", parameters.rate_of_change);
    note_zero_from_longer_text(kWidthEdit, "Width of valleys (m)", parameters.valley_width);

    if (cancel_flag == 1) {
        // A stop text, shown as it is: a line of its own.
        host::write_line(message::kAbortedByUser);
        host::stop(0);
    }
}

}  // namespace vellara::ui
