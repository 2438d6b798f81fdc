#include "roles/app_entry.hpp"
#include "startup/runtime_paths.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;
using tolvaro::app_entry::Role;
using tolvaro::app_entry::choose_role;

TEST(RoleDispatch, FlagsAnywhereExactAndCaseSensitive) {
    struct Case {
        std::vector<std::string> args;
        Role role;
    };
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
            _saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        _tmp = tolvaro::testing::make_temp_dir();
    }
    void TearDown() override {
        for (const auto& [name, value] : _saved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        fs::remove_all(_tmp);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> _saved;
    std::string _tmp;
};

TEST_F(UserDataDir, BaseFolderOrder) {
    ::setenv("HOME", (_tmp + "/home").c_str(), 1);
    ::setenv("APPDATA", (_tmp + "/appdata").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (_tmp + "/xdg").c_str(), 1);
    EXPECT_EQ(tolvaro::runtime_paths::user_data_dir().value(), _tmp + "/appdata/Tolvaro");

    ::setenv("APPDATA", "", 1);
    EXPECT_EQ(tolvaro::runtime_paths::user_data_dir().value(), _tmp + "/xdg/Tolvaro");

    ::unsetenv("XDG_DATA_HOME");
    auto dir = tolvaro::runtime_paths::user_data_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, _tmp + "/home/.local/share/Tolvaro");
    EXPECT_TRUE(fs::is_directory(*dir));

    // A second call finds the folder and leaves what it holds alone.
    std::ofstream(*dir + "/keep").put('x');
    EXPECT_EQ(tolvaro::runtime_paths::user_data_dir().value(), *dir);
    EXPECT_TRUE(fs::exists(*dir + "/keep"));
}

TEST_F(UserDataDir, FileInTheWayIsAFailureNotAFallback) {
    ::setenv("APPDATA", _tmp.c_str(), 1);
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
