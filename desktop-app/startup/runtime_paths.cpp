#include "startup/runtime_paths.hpp"

#include <cstdlib>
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

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::string app_root() {
    fs::path exe_dir = fs::path(executable_path()).parent_path();
    fs::path parent = exe_dir.parent_path();
    if (holds_resources(parent)) return parent.string();
    if (holds_resources(exe_dir)) return exe_dir.string();
    return parent.string();
}

std::optional<std::string> user_data_dir(std::string* error) {
    fs::path base;
    if (std::string appdata = env_or_empty("APPDATA"); !appdata.empty()) {
        base = appdata;
    } else if (std::string xdg = env_or_empty("XDG_DATA_HOME"); !xdg.empty()) {
        base = xdg;
    } else {
        base = fs::path(home_dir()) / ".local" / "share";
    }
    fs::path dir = fs::absolute(base / "Tolvaro");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
        if (error) *error = "cannot create " + dir.string() + ": " + (ec ? ec.message() : "not a folder");
        return std::nullopt;
    }
    return dir.string();
}

}  // namespace tolvaro::runtime_paths
