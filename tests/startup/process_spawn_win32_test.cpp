// Process start on Windows: the folder, arguments and environment reach the
// started program as the same letters, through UTF-16 and never the ANSI
// code page, as a Turkish user's folders need.
#include "startup/process_spawn.hpp"

#include "support/test_process.hpp"
#include "support/utf8_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tolvaro::testing;

namespace {

struct ProbeReport {
    std::string cwd;
    std::vector<std::string> args, env;
};

// All three prefixes are four characters long, so substr(4) leaves the value. An empty argument
// arrives as the bare line "arg=" and is kept as an empty string rather than dropped.
ProbeReport parse(const std::string& text) {
    ProbeReport report;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("cwd=", 0) == 0) report.cwd = line.substr(4);
        else if (line.rfind("arg=", 0) == 0) report.args.push_back(line.substr(4));
        else if (line.rfind("env=", 0) == 0) report.env.push_back(line.substr(4));
    }
    return report;
}

class SpawnDetached : public ::testing::Test {
protected:
    void SetUp() override {
        _dir = make_temp_dir("spawn");
        // C:\Kullanıcılar\Çağrı Öztürk, below a folder of this test's own.
        _folder = _dir + "\\Kullan\xC4\xB1" "c\xC4\xB1lar\\\xC3\x87" "a\xC4\x9Fr\xC4\xB1 \xC3\x96zt\xC3\xBCrk";
        fs::create_directories(utf8_path(_folder));
    }
    // The path goes through utf8_path here as well, since the folder below has non-ASCII names
    // that must be found again to be removed.
    void TearDown() override { fs::remove_all(utf8_path(_dir)); }

    std::string _dir, _folder;
};

}  // namespace

TEST_F(SpawnDetached, NonAsciiFolderArgumentsAndEnvironmentArriveAsTheSameLetters) {
    const std::string report_path = _folder + "\\rapor.txt";
    // Windows passes one command line, not a list, so these are the hard cases for quoting: a
    // space, inner quotes with a backslash, and an empty last argument that vanishes unless
    // quoted. The literal is split before "er" because a hex escape would otherwise take in the e
    // as a further digit.
    const std::vector<std::string> args = {"bir de\xC4\x9F" "er", "iki \"t\xC4\xB1rnak\" \\ ", ""};
    std::vector<std::string> argv = {bin_path("tolvaro_spawn_probe.exe"), report_path};
    argv.insert(argv.end(), args.begin(), args.end());
    // The variable is added to a copy of the current environment, so the program keeps the
    // system's own variables.
    auto env = tolvaro::process::current_environment();
    env["TOLVARO_KULLANICI"] = "\xC3\x87" "a\xC4\x9Fr\xC4\xB1 \xC3\x96zt\xC3\xBCrk";

    std::string error;
    ASSERT_TRUE(tolvaro::process::spawn_detached(argv, _folder, env, &error)) << error;
    // The program runs on its own, so its report is the only sign that it is done. It is renamed
    // into place when complete, so once the name exists the text can be read whole.
    ASSERT_TRUE(wait_until([&] { return fs::exists(utf8_path(report_path)); }, 30s));

    ProbeReport report = parse(read_file(report_path));
    EXPECT_EQ(normal_path(report.cwd), normal_path(_folder));
    EXPECT_EQ(report.args, args);
    // The report lists every variable, so the one added is searched for rather than the lists
    // compared.
    EXPECT_NE(std::find(report.env.begin(), report.env.end(), "TOLVARO_KULLANICI=" + env["TOLVARO_KULLANICI"]),
              report.env.end());
}

TEST_F(SpawnDetached, FailuresToStartAreReportedWithTheirReason) {
    struct Case {
        std::vector<std::string> argv;
        std::string cwd;
    };
    // No program, a program that does not exist, and a real program with a folder that does not
    // exist.
    const Case cases[] = {
        {{}, ""},
        {{_dir + "\\yok.exe"}, ""},
        {{bin_path("tolvaro_spawn_probe.exe"), _dir + "\\r.txt"}, _dir + "\\olmayan-klas\xC3\xB6r"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(tolvaro::process::spawn_detached(c.argv, c.cwd, {}, &error));
        EXPECT_FALSE(error.empty());
    }
}
