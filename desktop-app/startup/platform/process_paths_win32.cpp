#include "startup/runtime_paths.hpp"

#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <vector>

namespace tolvaro::runtime_paths {

std::string executable_path() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n)).string();
        buffer.resize(buffer.size() * 2);
    }
}

std::string home_dir() {
    PWSTR path = nullptr;
    std::string result;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path)))
        result = std::filesystem::path(path).string();
    CoTaskMemFree(path);
    return result;
}

}  // namespace tolvaro::runtime_paths
