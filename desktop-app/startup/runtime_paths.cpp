#include "startup/runtime_paths.hpp"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace tolvaro::runtime_paths {
namespace {

bool holds_resources(const fs::path& dir) {
    std::error_code ec;
    return fs::is_directory(dir / "web-app", ec) && fs::is_directory(dir / "shared", ec) &&
           fs::is_directory(dir / "assets", ec);
}

// The strings are UTF-8; a narrow std::filesystem conversion would use the
// ANSI code page on Windows (on Linux both forms are the same bytes).
fs::path from_utf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string to_utf8(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

std::string app_root() {
    fs::path exe_dir = from_utf8(executable_path()).parent_path();
    fs::path parent = exe_dir.parent_path();
    if (holds_resources(parent)) return to_utf8(parent);
    if (holds_resources(exe_dir)) return to_utf8(exe_dir);
    return to_utf8(parent);
}

std::optional<std::string> user_data_dir(std::string* error) {
    fs::path base;
    if (std::string appdata = environment_value("APPDATA"); !appdata.empty()) {
        base = from_utf8(appdata);
    } else if (std::string xdg = environment_value("XDG_DATA_HOME"); !xdg.empty()) {
        base = from_utf8(xdg);
    } else {
        base = from_utf8(home_dir()) / ".local" / "share";
    }
    fs::path dir = fs::absolute(base / "Tolvaro");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
        if (error) *error = "cannot create " + to_utf8(dir) + ": " + (ec ? ec.message() : "not a folder");
        return std::nullopt;
    }
    return to_utf8(dir);
}

}  // namespace tolvaro::runtime_paths
