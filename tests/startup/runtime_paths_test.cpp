/*
 * Checks three decisions made at start: which role the arguments select, where the user's data
 * folder lies, and where the application root is. The role cases are a plain table. The data
 * folder tests change process-wide environment variables, so their fixture records these before
 * each test and restores them after it. The root test needs the build tree, with its resource
 * folders in place.
 */
#include "roles/app_entry.hpp"
#include "startup/runtime_paths.hpp"
#include "support/test_process.hpp"
#include "support/utf8_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;
using tolvaro::testing::normal_path;
using tolvaro::utf8_path;
using tolvaro::app_entry::Role;
using tolvaro::app_entry::choose_role;

TEST(RoleDispatch, FlagsAnywhereExactAndCaseSensitive) {
    struct Case {
        std::vector<std::string> args;
        Role role;
    };
    // A flag counts only as a whole argument, so "--engine=1" and "--Engine" fall through to the
    // server, as does a bare address. The engine flag wins over the protocol flag in either order,
    // and "--protocol" selects the launcher even with no address after it.
    const Case cases[] = {
        {{}, Role::server},
        {{"tolvaro://start-capture"}, Role::server},
        {{"--protocol", "tolvaro://start-capture", "--engine"}, Role::engine},
        {{"--protocol"}, Role::launcher},
        {{"x", "--protocol", "tolvaro://a/b?c"}, Role::launcher},
        {{"--Engine"}, Role::server},
        {{"--engine=1"}, Role::server},
        {{"--protocol=tolvaro://x"}, Role::server},
        {{"--engine", "--protocol"}, Role::engine},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(choose_role(c.args), c.role) << joined;
    }
}

class UserDataDir : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"APPDATA", "XDG_DATA_HOME", "HOME"}) {
            const char* v = std::getenv(name);
            // An empty optional marks a variable that was not set; TearDown then removes it
            // instead of leaving it empty.
            _saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        _tmp = tolvaro::testing::make_temp_dir();
    }
    void TearDown() override {
        for (const auto& [name, value] : _saved) {
            if (value) tolvaro::testing::set_env(name.c_str(), value->c_str());
            else tolvaro::testing::unset_env(name.c_str());
        }
        fs::remove_all(utf8_path(_tmp));
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> _saved;
    std::string _tmp;
};

TEST_F(UserDataDir, BaseFolderOrder) {
    tolvaro::testing::set_env("HOME", (_tmp + "/home").c_str());
    tolvaro::testing::set_env("APPDATA", (_tmp + "/appdata").c_str());
    tolvaro::testing::set_env("XDG_DATA_HOME", (_tmp + "/xdg").c_str());
    // With all three set, APPDATA wins on every system, not only on Windows.
    EXPECT_EQ(normal_path(tolvaro::runtime_paths::user_data_dir().value()), normal_path(_tmp + "/appdata/Tolvaro"));

    // An empty value counts as not set, so the search moves on to XDG_DATA_HOME.
    tolvaro::testing::set_env("APPDATA", "");
    EXPECT_EQ(normal_path(tolvaro::runtime_paths::user_data_dir().value()), normal_path(_tmp + "/xdg/Tolvaro"));

    // The home folder: HOME on Linux, the user's profile on Windows.
    tolvaro::testing::unset_env("XDG_DATA_HOME");
    // APPDATA is still empty and XDG_DATA_HOME is gone, so only the home folder is left.
    auto dir = tolvaro::runtime_paths::user_data_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(normal_path(*dir), normal_path(tolvaro::runtime_paths::home_dir() + "/.local/share/Tolvaro"));
    EXPECT_TRUE(fs::is_directory(utf8_path(*dir)));

    // A second call finds the folder and leaves what it holds alone.
    std::ofstream(utf8_path(*dir + "/keep")).put('x');
    EXPECT_EQ(tolvaro::runtime_paths::user_data_dir().value(), *dir);
    EXPECT_TRUE(fs::exists(utf8_path(*dir + "/keep")));
    // Where the home folder is not taken from HOME, the result lies outside the test's folder and
    // TearDown does not reach it; only the marker file is removed, as the folder may be the user's
    // own.
    if (!dir->starts_with(_tmp)) fs::remove(utf8_path(*dir + "/keep"));
}

// A Turkish user's data folder, as %APPDATA% names it: the path comes back as
// the same UTF-8 letters and the folder exists under that name.
TEST_F(UserDataDir, NonAsciiBaseFolderIsCreatedUnderItsOwnName) {
    const std::string base = _tmp + "/Kullan\xC4\xB1" "c\xC4\xB1lar/\xC3\x87" "a\xC4\x9Fr\xC4\xB1 \xC3\x96zt\xC3\xBCrk";
    // Nothing has created this base yet, so the call must make the whole chain of folders, not
    // just the last one.
    tolvaro::testing::set_env("APPDATA", base);
    auto dir = tolvaro::runtime_paths::user_data_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(normal_path(*dir), normal_path(base + "/Tolvaro"));
    EXPECT_TRUE(fs::is_directory(utf8_path(base) / "Tolvaro"));
}

TEST_F(UserDataDir, FileInTheWayIsAFailureNotAFallback) {
    // The base is usable, but a regular file holds the name the folder needs. The call must give
    // up with a reason rather than go on to the next variable, which would quietly split the
    // user's data between two places.
    tolvaro::testing::set_env("APPDATA", _tmp.c_str());
    std::ofstream(_tmp + "/Tolvaro").put('x');
    std::string error;
    EXPECT_FALSE(tolvaro::runtime_paths::user_data_dir(&error));
    EXPECT_FALSE(error.empty());
}

TEST(AppRoot, BuildTreeHoldsTheResourceFolders) {
    fs::path root = tolvaro::runtime_paths::app_root();
    EXPECT_TRUE(root.is_absolute());
    EXPECT_TRUE(fs::is_directory(root / "web-app"));
    EXPECT_TRUE(fs::is_directory(root / "shared"));
    EXPECT_TRUE(fs::is_directory(root / "assets"));
}
