/*
 * Answers the same path and environment questions through the Windows API, converting its UTF-16
 * results to UTF-8.
 */
#include "startup/runtime_paths.hpp"

#include "common/platform/utf16_win32.hpp"

#include <windows.h>
#include <shlobj.h>

#include <vector>

namespace tolvaro::runtime_paths {

std::string executable_path() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        // A cut-off path returns the full buffer size, so only a smaller count is complete;
        // otherwise the buffer doubles, 260 to 520.
        if (n < buffer.size()) return win32::to_utf8(std::wstring_view(buffer.data(), n));
        buffer.resize(buffer.size() * 2);
    }
}

std::string home_dir() {
    PWSTR path = nullptr;
    std::string result;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path)))
        result = win32::to_utf8(path);
    // Freed on failure too; null is allowed.
    CoTaskMemFree(path);
    return result;
}

std::string environment_value(const char* name) {
    std::wstring wide_name = win32::to_utf16(name);
    DWORD n = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), n);
    // The first call counts the terminator, the second does not: "abc" gives 4, then 3.
    value.resize(n);
    return win32::to_utf8(value);
}

}  // namespace tolvaro::runtime_paths
