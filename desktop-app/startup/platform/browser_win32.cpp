#include "startup/browser.hpp"

#include "common/platform/utf16_win32.hpp"

#include <windows.h>
#include <shellapi.h>

namespace tolvaro::process {

bool open_browser(const std::string& url) {
    const std::wstring wide = win32::to_utf16(url);
    if (wide.empty()) return false;
    // ShellExecuteW reports success with a value greater than 32.
    HINSTANCE result = ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace tolvaro::process
