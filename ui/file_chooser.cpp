/*
 * Prepares the one request that both the open and the save dialog use, and turns the code of a
 * failed dialog into a message box. The request, the name buffer and the filter buffer live in one
 * static object, and the request points into its neighbours. INITIALIZEOPEN therefore has to run
 * before a dialog is shown, and COMDLGER directly after one returned zero, because it reads the
 * code of the last dialog.
 */
#include "ui/file_chooser.hpp"

#include <cstring>
#include <string>

namespace vellara::ui {

// Built on the first call and kept at one address until the program ends, which is what lets the
// request hold pointers to the buffers beside it. The contents are shared without a lock, so each
// caller sees what the previous one left.
CommonDialogs& common_dialogs() {
    static CommonDialogs state;
    return state;
}

void INITIALIZEOPEN() {
    CommonDialogs& s = common_dialogs();
    std::memset(s.filter, ' ', sizeof s.filter);
    // Pairs of description and pattern, each ended by a NUL, and an empty text to end the list: 18
    // + 1 + 5 + 1 + 1 = 26 bytes.
    static constexpr char kFilter[] = "Grid files (*.grd)\0*.grd\0";  // and the terminating NUL: an empty text
    // Copied by size, since a string copy would stop at the first NUL and lose the pattern. The
    // blanks behind the 26 bytes lie past the end of the list.
    std::memcpy(s.filter, kFilter, sizeof kFilter);
    OPENFILENAME& r = s.request;
    // Wipes what an earlier dialog left in the request, such as the overwrite flag of a save. The
    // name buffer is not touched here; the caller empties it.
    r = OPENFILENAME{};
    r.lStructSize = kOpenFileNameSize;
    r.hwndOwner = nullptr;
    r.hInstance = nullptr;
    r.lpstrFilter = s.filter;
    r.lpstrCustomFilter = nullptr;
    r.nMaxCustFilter = 0;
    // Filters count from 1, so this picks the only pair.
    r.nFilterIndex = 1;
    r.lpstrFile = s.name;
    r.nMaxFile = kNameBufferSize;
    r.lpstrFileTitle = nullptr;
    r.nMaxFileTitle = 0;
    r.lpstrInitialDir = nullptr;
    r.lpstrTitle = nullptr;
    r.Flags = 0;
    r.nFileOffset = 0;
    r.nFileExtension = 0;
    r.lpstrDefExt = "grd";
    r.lCustData = 0;
    r.lpfnHook = nullptr;
    r.lpTemplateName = nullptr;
}

// Returns a string literal for every code, so the result is never null and must not be freed.
const char* comdlg_message(std::uint32_t code) {
    switch (code) {
        case 1:
            return "The lStructSize member of a structure for the corresponding common dialog box is invalid.";
        case 2:
            return "The common dialog box procedure failed during initialization. This error often occurs when "
                   "insufficient memory is available.";
        case 3:
            return "The ENABLETEMPLATE flag was specified in the Flags member of a structure for the "
                   "corresponding common dialog box, but the application failed to provide a corresponding "
                   "template.";
        case 4:
            return "The ENABLETEMPLATE flag was specified in the Flags member of a structure for the "
                   "corresponding common dialog box, but the application failed to provide a corresponding "
                   "instance handle.";
        case 5:
            return "The common dialog box procedure failed to load a specified string.";
        case 6:
            return "The common dialog box procedure failed to find a specified resource.";
        case 7:
            return "The common dialog box procedure failed to load a specified resource.";
        case 8:
            return "The common dialog box procedure failed to lock a specified resource.";
        case 9:
            return "The common dialog box procedure was unable to allocate memory for internal structures.";
        case 10:
            return "The common dialog box procedure was unable to lock the memory associated with a handle.";
        case 11:
            return "The ENABLEHOOK flag was specified in the Flags member of a structure for the corresponding "
                   "common dialog box, but the application failed to provide a pointer to a corresponding hook "
                   "function";
        case 0x3001:
            return "An attempt to subclass a list box failed because insufficient memory was available.";
        case 0x3002:
            return "A filename is invalid.";
        case 0x3003:
            return "The buffer for a filename is too small. (This buffer is pointed to by the lpstrFile "
                   "member of the structure for a common dialog box.)";
        default:
            return "Unknown error number";
    }
}

void COMDLGER() {
    const std::uint32_t code = CommDlgExtendedError();
    if (code == 0) return;
    // The box's texts are fixed-length fields of 30 and 210 characters.
    const std::string caption = std::string(kComdlgCaption).substr(0, 30);
    // A text shorter than the limit passes whole, as substr stops at the end of the string.
    const std::string message = std::string(comdlg_message(code)).substr(0, 210);
    MessageBoxA(nullptr, message.c_str(), caption.c_str(), MB_ICONWARNING | MB_OK);
}

}  // namespace vellara::ui
