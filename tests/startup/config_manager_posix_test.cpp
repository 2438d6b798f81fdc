// The settings store's failures that only a POSIX system can stage.
#include "config_manager_fixture.hpp"

#include <sys/wait.h>
#include <unistd.h>

// The top folder of procfs takes no new files, not even from root, so this write fails without any
// change of user.
TEST_F(ConfigManagerTest, WriteInsideProcIsLoggedAndKeepsTheChangeInMemory) {
    expect_failed_writes("/proc/tolvaro-config.json");
}

// A read-only file in a writable folder: the replacement must not slip in
// through the folder. Root ignores file modes, so the check runs as "nobody".
TEST_F(ConfigManagerTest, ReadOnlyFileKeepsItsContentAndTheChangeStaysInMemory) {
    const std::string original = R"({"target_language": "en"})";
    write_file(_path, original);
    // The file may be read by others, so the child can still load it as "nobody"; only writing is
    // ruled out. The folder is then opened to all, so a refusal can come only from the file's own
    // mode.
    fs::permissions(_path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(_dir, fs::perms::all);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once setuid has given up root, the process may no longer change
        // its group.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        int errors = 0;
        // The child works on its own copy of the process, so this sink never reaches the parent's
        // logging.
        tolvaro::logging::set_sink([&](std::string_view, tolvaro::logging::Level level, std::string_view message) {
            if (level == tolvaro::logging::Level::error && message.starts_with("Error saving config: ")) ++errors;
        });
        ConfigManager config(_path);
        const ConfigManager::SaveResult saved = config.set("target_language", "fr");
        const bool kept = config.get("target_language") == "fr";
        // The child cannot hand results to the parent's gtest, so they travel in the exit code.
        // One logged error in all means that loading was quiet and only the set failed.
        const bool reported =
            !saved && ConfigManager::failure_text(saved) == _path + " yazılamadı (yazma izni yok)";
        ::_exit(errors == 1 && kept && reported ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error logged or reported, or change lost, 2: could not drop privileges";
    EXPECT_EQ(read_file(_path), original);
    EXPECT_TRUE(strays(_dir).empty());
}

// A damaged file in a folder that lets nothing be renamed: it stays where it
// is, untouched, and no change is ever written over it.
TEST_F(ConfigManagerTest, DamagedFileThatCannotBeMovedIsNeverWrittenOver) {
    const std::string damaged = R"({"capture_region": {"top": 700, "left": 100, "wid)";
    write_file(_path, damaged);
    // File and folder change places with the test above: the file is writable by all, while the
    // folder can be entered and listed but lets no entry be added, renamed or removed.
    fs::permissions(_path, fs::perms::all);
    fs::permissions(_dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        tolvaro::logging::set_sink([](std::string_view, tolvaro::logging::Level, std::string_view) {});
        ConfigManager config(_path);
        const auto notice = config.load_notice();
        const bool told = notice && notice->find("kenara alınamadı: " + _path) != std::string::npos;
        const ConfigManager::SaveResult saved = config.set("target_language", "fr");
        const bool refused = !saved && ConfigManager::failure_text(saved) ==
                                           _path + " yazılamadı (oradaki bozuk dosya korunuyor)";
        ::_exit(!told ? 3 : !refused ? 4 : config.get("target_language") == "fr" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // TearDown needs write permission on the folder to empty it, so it returns before the next
    // ASSERT can end the test.
    fs::permissions(_dir, fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    // The child checks in the order notice, refusal, value in memory, so 4 implies that the notice
    // was right, and 1 that only the change was lost.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not drop privileges, 3: no notice, 4: the write was not refused";
    EXPECT_EQ(read_file(_path), damaged);
    EXPECT_TRUE(strays(_dir).empty());
}

