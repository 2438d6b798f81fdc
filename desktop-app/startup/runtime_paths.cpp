/*
 * Works out the program's folders from the executable's path and the environment. app_root picks
 * the folder that holds the resources; user_data_path only names the per-user folder, while
 * user_data_dir also creates it.
 */
#include "startup/runtime_paths.hpp"

#include "common/utf8_path.hpp"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace tolvaro::runtime_paths {
namespace {

// Also false when a folder cannot be examined, since the error_code overload reports failure
// instead of throwing.
bool holds_resources(const fs::path& dir) {
    std::error_code ec;
    return fs::is_directory(dir / "web-app", ec) && fs::is_directory(dir / "shared", ec) &&
           fs::is_directory(dir / "assets", ec);
}

}  // namespace

std::string app_root() {
    fs::path exe_dir = utf8_path(executable_path()).parent_path();
    fs::path parent = exe_dir.parent_path();
    if (holds_resources(parent)) return utf8_string(parent);
    if (holds_resources(exe_dir)) return utf8_string(exe_dir);
    return utf8_string(parent);
}

std::string user_data_path() {
    fs::path base;
    // An empty variable counts as unset, and APPDATA wins when XDG_DATA_HOME is set as well.
    if (std::string appdata = environment_value("APPDATA"); !appdata.empty()) {
        base = utf8_path(appdata);
    } else if (std::string xdg = environment_value("XDG_DATA_HOME"); !xdg.empty()) {
        base = utf8_path(xdg);
    } else {
        base = utf8_path(home_dir()) / ".local" / "share";
    }
    return utf8_string(fs::absolute(base / "Tolvaro"));
}

std::optional<std::string> user_data_dir(std::string* error) {
    const fs::path dir = utf8_path(user_data_path());
    std::error_code ec;
    // A folder that already exists is no error here, so repeated calls succeed.
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
        if (error) *error = "cannot create " + utf8_string(dir) + ": " + (ec ? ec.message() : "not a folder");
        return std::nullopt;
    }
    return utf8_string(dir);
}

}  // namespace tolvaro::runtime_paths
