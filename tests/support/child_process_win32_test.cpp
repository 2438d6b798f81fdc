// ChildProcess's Windows form as the suites use it: the environment it is
// given (replaced, added and removed variables), its folder, and programs
// that cannot start.
#include "support/test_process.hpp"
#include "support/utf8_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
using namespace tolvaro::testing;
using namespace std::chrono_literals;

namespace {

// What the spawn probe reported: lines "cwd=", "arg=" and "env=".
std::vector<std::string> lines_starting(const std::string& report, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
}

}  // namespace

TEST(ChildProcess, GetsTheEnvironmentAndFolderItWasGiven) {
    const std::string dir = make_temp_dir("tolvaro-child");
    const std::string folder = dir + "\\\xC3\x87" "a\xC4\x9Fr\xC4\xB1";  // Çağrı
    fs::create_directories(utf8_path(folder));
    set_env("TOLVARO_CHILD_KEPT", "kept");
    set_env("TOLVARO_CHILD_REMOVED", "x");
    set_env("TOLVARO_CHILD_REPLACED", "old");
    const std::string report_path = folder + "\\report.txt";
    ChildProcess child({bin_path("tolvaro_spawn_probe.exe"), report_path},
                       {{"-TOLVARO_CHILD_REMOVED", ""},
                        {"TOLVARO_CHILD_REPLACED", "new"},
                        {"TOLVARO_CHILD_ADDED", "\xC3\xB6z\xC3\xBCm"}},  // özüm
                       folder, folder + "\\out.log");
    EXPECT_EQ(child.wait(30s), 0);
    for (const char* name : {"TOLVARO_CHILD_KEPT", "TOLVARO_CHILD_REMOVED", "TOLVARO_CHILD_REPLACED"}) unset_env(name);

    const std::string report = read_file(report_path);
    auto env = lines_starting(report, "env=");
    auto has = [&](const std::string& entry) { return std::count(env.begin(), env.end(), entry); };
    EXPECT_EQ(has("TOLVARO_CHILD_KEPT=kept"), 1);
    EXPECT_EQ(has("TOLVARO_CHILD_REPLACED=new"), 1);
    EXPECT_EQ(has("TOLVARO_CHILD_REPLACED=old"), 0);
    EXPECT_EQ(has("TOLVARO_CHILD_ADDED=\xC3\xB6z\xC3\xBCm"), 1);
    EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](const std::string& e) {
        return e.rfind("TOLVARO_CHILD_REMOVED=", 0) == 0;
    }));
    auto cwd = lines_starting(report, "cwd=");
    ASSERT_EQ(cwd.size(), 1u);
    EXPECT_EQ(normal_path(cwd[0]), normal_path(folder));
    EXPECT_TRUE(fs::exists(utf8_path(folder + "\\out.log")));
    // Wine may still be closing the child's copy of the log: the folder goes when it can.
    std::error_code ignored;
    fs::remove_all(utf8_path(dir), ignored);
}

TEST(ChildProcess, ThatCannotStartEndsAsAShellReportsIt) {
    ChildProcess missing({"C:\\nonexistent\\program.exe"});
    EXPECT_EQ(missing.wait(5s), 127);
    ChildProcess no_folder({bin_path("tolvaro_spawn_probe.exe"), "x"}, {}, "C:\\nonexistent\\folder");
    EXPECT_NE(no_folder.wait(5s), 0);
}
