#pragma once
// What a run is asked to do, the numbers it starts from and the lines it
// shows. A leaf: the dialogs fill these parameters and show these lines
// without knowing anything of the run that reads them.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vellara {

// What the parameter dialog fills in and the run reads. A path is a
// NUL-terminated text of at most 254 characters; empty when no file was chosen.
struct RUN_PARAMETERS {
    std::array<char, 256> input_path{};
    std::array<char, 256> output_path{};
    float rate_of_change = 0.0f;  // percent, used as the maximum step change as entered
    float slope = 0.0f;           // percent
    float valley_width = 0.0f;    // metres

    // Keeps room for the terminating NUL and the blank a browse leaves after it.
    static void set_path(std::array<char, 256>& field, std::string_view path) {
        field.fill('\0');
        const std::size_t n = std::min(path.size(), field.size() - 2);
        std::memcpy(field.data(), path.data(), n);
    }
    static std::string path_of(const std::array<char, 256>& field) {
        const auto end = std::find(field.begin(), field.end(), '\0');
        return std::string(field.begin(), end);
    }
};

// The numbers a run starts from unless told otherwise: the parameter
// dialog's field texts (the batch command reads its defaults from the same
// texts, so both front ends start from the same floats), the smoothing's
// iteration limit and the valley filling's repetitions.
inline constexpr std::string_view kDefaultSlope = "5.0";   // percent
inline constexpr std::string_view kDefaultRate = "0.5";    // the maximum step change
inline constexpr std::string_view kDefaultWidth = "2000";  // metres
// The smoothing makes at most this many double sweeps of a profile, and the
// valley filling goes this many times over each.
inline constexpr std::int32_t kIterationLimit = 15;
inline constexpr std::int32_t kRepetitions = 2;

// The message lines of a run and of the parameter dialog, exactly as the
// console shows them once line() has put the leading blank before them.
namespace message {
inline constexpr std::string_view kNotFloating = "The grid element must be of floating type";
inline constexpr std::string_view kNotKx1 = "stored with KX = 1 and non-compressed";
inline constexpr std::string_view kTooMuchMemory = " too much memory required";
// A progress window's template (102 or 104) is missing.
inline constexpr std::string_view kProgressWindowNotFound = " ERROR dialog not found";
// The parameter dialog's template (101) is missing.
inline constexpr std::string_view kParameterDialogNotFound = "ERROR: dialog not found";
inline constexpr std::string_view kSameFile = "The output grid file is the input grid file; choose another output";
// A stop text: shown as it is, a line of its own, with no blank put before it.
inline constexpr std::string_view kAbortedByUser = " Program aborted by user";

// A message line is one blank, then the text.
inline std::string line(std::string_view text) {
    std::string out(" ");
    out += text;
    return out;
}
}  // namespace message

}  // namespace vellara
