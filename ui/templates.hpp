#pragma once
// The dialog templates stored with the program and the ids of their controls.

namespace vellara::ui {

inline constexpr int kParameterTemplate = 101;
inline constexpr int kSmoothingTemplate = 102;
inline constexpr int kValleyTemplate = 104;

inline constexpr int kInputPathEdit = 1000;
inline constexpr int kOutputPathEdit = 1001;
inline constexpr int kInputGridButton = 1002;
inline constexpr int kOutputGridButton = 1003;
inline constexpr int kSlopeEdit = 1004;
inline constexpr int kRateEdit = 1005;
inline constexpr int kWidthEdit = 1006;
inline constexpr int kSmoothingBar = 1007;
inline constexpr int kValleyBar = 1008;

// Puts templates 101, 102 and 104 into the platform's template table.
void register_templates();

}  // namespace vellara::ui
