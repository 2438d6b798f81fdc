/*
 * Runs desktop command-line tools for the tests and returns what they print. run_tool resolves the
 * program through on_path, layers the caller's environment over its generic-desktop defaults, and
 * collects the output in a temporary directory that it removes afterwards. The two query helpers
 * build on it and fold a failed run into their returned text.
 */
#include "launcher/xdg_tools.hpp"

#include "support/test_process.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace tolvaro::testing {
namespace {

std::string on_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // The bound is inclusive so that an empty entry after a final colon is still tried: for "/a:"
    // the second round starts at 3, the size. An empty entry yields the bare name, which is
    // relative to the current directory.
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return name;
}

}  // namespace

int run_tool(const std::vector<std::string>& argv, const XdgEnv& env, std::string* output,
             std::chrono::milliseconds limit) {
    XdgEnv full{{"XDG_CURRENT_DESKTOP", "X-Generic"}, {"-DESKTOP_SESSION", ""},
                {"-KDE_FULL_SESSION", ""},            {"-GNOME_DESKTOP_SESSION_ID", ""}};
    for (const auto& [k, v] : env) full[k] = v;
    std::vector<std::string> args = argv;
    args[0] = on_path(args[0]);
    const std::string dir = make_temp_dir("tool");
    const std::string log = dir + "/output";
    int status = -1;
    {
        ChildProcess child(args, full, "", log);
        status = child.wait(limit);
    }
    if (output) *output = read_file(log);
    fs::remove_all(dir);
    return status;
}

std::string xdg_mime_default(const XdgEnv& env, const std::string& mime_type) {
    std::string out;
    if (run_tool({"xdg-mime", "query", "default", mime_type}, env, &out) != 0) return "(xdg-mime failed) " + out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string desktop_file_problems(const std::string& path) {
    std::string out;
    // A failure without output, a time-out's -1 included, still gives a non-empty text, so ""
    // means status 0 and silence.
    int status = run_tool({"desktop-file-validate", path}, {}, &out);
    if (status != 0 && out.empty()) out = "exit status " + std::to_string(status);
    return out;
}

}  // namespace tolvaro::testing
