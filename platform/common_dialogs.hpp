#pragma once
// The window system's common dialogs as the grid file chooser calls them: a
// file-name request in the form of the OPENFILENAME record, the open and save
// dialogs, their extended error code and a message box, standing in for the
// calls of the same names over Qt's own (non-native) dialogs. Like the dialog
// procedures they live in namespace vellara, and no window-system type shows
// here.

#include <cstdint>

namespace vellara {

struct OPENFILENAME {
    std::uint32_t lStructSize = 0;
    void* hwndOwner = nullptr;
    void* hInstance = nullptr;
    const char* lpstrFilter = nullptr;
    char* lpstrCustomFilter = nullptr;
    std::uint32_t nMaxCustFilter = 0;
    std::uint32_t nFilterIndex = 0;
    char* lpstrFile = nullptr;
    std::uint32_t nMaxFile = 0;
    char* lpstrFileTitle = nullptr;
    std::uint32_t nMaxFileTitle = 0;
    const char* lpstrInitialDir = nullptr;
    const char* lpstrTitle = nullptr;
    std::uint32_t Flags = 0;
    std::uint16_t nFileOffset = 0;
    std::uint16_t nFileExtension = 0;
    const char* lpstrDefExt = nullptr;
    std::intptr_t lCustData = 0;
    void* lpfnHook = nullptr;
    const char* lpTemplateName = nullptr;
};

// The record's size in the form the request declares.
inline constexpr std::uint32_t kOpenFileNameSize = 76;
inline constexpr std::uint32_t OFN_OVERWRITEPROMPT = 0x2;
inline constexpr std::uint32_t OFN_FILEMUSTEXIST = 0x1000;

inline constexpr std::uint32_t CDERR_STRUCTSIZE = 1;
inline constexpr std::uint32_t FNERR_INVALIDFILENAME = 0x3002;
inline constexpr std::uint32_t FNERR_BUFFERTOOSMALL = 0x3003;

inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_OKCANCEL = 0x1;
inline constexpr unsigned MB_YESNO = 0x4;
inline constexpr unsigned MB_ICONERROR = 0x10;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
inline constexpr int IDOK_RESULT = 1, IDCANCEL_RESULT = 2, IDYES_RESULT = 6, IDNO_RESULT = 7;

// Non-zero when the user chose a file; the request's file buffer then holds
// its full path ended by a NUL. Zero after a cancel or a failure, which
// CommDlgExtendedError() tells apart. A name typed without an extension gets
// the default extension; with OFN_OVERWRITEPROMPT an existing file is
// confirmed first. A path that does not fit the buffer fails with
// FNERR_BUFFERTOOSMALL.
int GetOpenFileNameA(OPENFILENAME& request);
int GetSaveFileNameA(OPENFILENAME& request);
// 0 after a cancel or a success, otherwise the code of the last failure.
std::uint32_t CommDlgExtendedError();
// Shows a box and returns the id of the button that closed it.
int MessageBoxA(void* owner, const char* text, const char* caption, unsigned style);

}  // namespace vellara
