#pragma once

// Paths cross the program as UTF-8 text. std::filesystem's narrow forms take
// narrow text for the ANSI code page on Windows, which garbles a Turkish user
// name; these go through char8_t instead (on Linux both are the same bytes).

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvaro {

inline std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_string(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace tolvaro
