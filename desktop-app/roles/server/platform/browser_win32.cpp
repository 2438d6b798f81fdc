/*
 * Converts a UTF-8 address to UTF-16 and hands it to the Windows shell's "open" verb, reporting
 * whether the shell accepted it.
 */
#include "roles/server/browser.hpp"

#include <windows.h>
#include <shellapi.h>

namespace tolvaro::server {

bool open_browser(const std::string& url) {
    // The -1 counts the terminating null too, so 0 can only mean failure.
    int length = ::MultiByteToWideChar(CP_UTF8, 0, url.c_str(), -1, nullptr, 0);
    if (length <= 0) return false;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, url.c_str(), -1, wide.data(), length);
    // ShellExecuteW reports success with a value greater than 32.
    HINSTANCE result = ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace tolvaro::server
