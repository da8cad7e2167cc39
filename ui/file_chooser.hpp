#pragma once
// The grid file chooser's own part (what both browse buttons share): the
// name buffer, the filter buffer and the file-name request that
// INITIALIZEOPEN fills, and COMDLGER, which reports a failed system dialog
// in a box.

#include <cstdint>

#include "platform/common_dialogs.hpp"

namespace vellara::ui {

// The chooser's shared state: the name buffer, the filter buffer and the
// request that INITIALIZEOPEN fills.
inline constexpr std::uint32_t kNameBufferSize = 255;
struct CommonDialogs {
    char name[kNameBufferSize] = {};
    char filter[256] = {};
    OPENFILENAME request;
};
CommonDialogs& common_dialogs();

void INITIALIZEOPEN();
// Reports the last failure of a common dialog in a box; nothing after a cancel.
void COMDLGER();
// The message COMDLGER shows for a code.
const char* comdlg_message(std::uint32_t code);
inline constexpr const char* kComdlgCaption = "Cannot Open This Dialog";

}  // namespace vellara::ui
