// The settings store's failures that only a POSIX system can stage.
#include "config_manager_fixture.hpp"

#include <sys/wait.h>
#include <unistd.h>

TEST_F(ConfigManagerTest, WriteInsideProcIsLoggedAndKeepsTheChangeInMemory) {
    expect_failed_writes("/proc/tolvaro-config.json");
}

// A read-only file in a writable folder: the replacement must not slip in
// through the folder. Root ignores file modes, so the check runs as "nobody".
TEST_F(ConfigManagerTest, ReadOnlyFileKeepsItsContentAndTheChangeStaysInMemory) {
    const std::string original = R"({"target_language": "en"})";
    write_file(_path, original);
    fs::permissions(_path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(_dir, fs::perms::all);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        int errors = 0;
        tolvaro::logging::set_sink([&](std::string_view, tolvaro::logging::Level level, std::string_view message) {
            if (level == tolvaro::logging::Level::error && message.starts_with("Error saving config: ")) ++errors;
        });
        ConfigManager config(_path);
        config.set("target_language", "fr");
        bool kept = config.get("target_language") == "fr";
        ::_exit(errors == 1 && kept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error logged or change lost, 2: could not drop privileges";
    EXPECT_EQ(read_file(_path), original);
    EXPECT_TRUE(strays(_dir).empty());
}

