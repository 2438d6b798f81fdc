// ChildProcess as the suites use it: started from a test process that has
// threads of its own.
#include "support/proc_info.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace tolvaro::testing;
using namespace std::chrono_literals;

namespace {

// Gone, or ended and waiting for a parent that never reaps it.
bool ended(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
}

}  // namespace

TEST(ChildProcess, GetsTheEnvironmentFolderAndOutputItWasGiven) {
    const fs::path dir = fs::canonical(make_temp_dir("tolvaro-child"));
    const std::string log = (dir / "out.log").string();
    std::ofstream(log) << "earlier\n";
    ::setenv("TOLVARO_CHILD_KEPT", "kept", 1);
    ::setenv("TOLVARO_CHILD_REMOVED", "x", 1);
    ::setenv("TOLVARO_CHILD_REPLACED", "old", 1);
    const std::string script =
        "echo \"$TOLVARO_CHILD_KEPT ${TOLVARO_CHILD_REMOVED-unset} $TOLVARO_CHILD_REPLACED $TOLVARO_CHILD_ADDED\"\n"
        "env | grep -c '^TOLVARO_CHILD_REPLACED='\n"
        "pwd -P\n"
        "readlink /proc/$$/fd/0\n"
        "echo to-stderr >&2\n"
        "exit 3\n";
    ChildProcess child({"/bin/sh", "-c", script},
                       {{"-TOLVARO_CHILD_REMOVED", ""}, {"TOLVARO_CHILD_REPLACED", "new"}, {"TOLVARO_CHILD_ADDED", "added"}},
                       dir.string(), log);
    EXPECT_EQ(child.wait(20s), 3);
    EXPECT_EQ(read_file(log), "earlier\nkept unset new added\n1\n" + dir.string() + "\n/dev/null\nto-stderr\n");
    for (const char* name : {"TOLVARO_CHILD_KEPT", "TOLVARO_CHILD_REMOVED", "TOLVARO_CHILD_REPLACED"}) ::unsetenv(name);
    fs::remove_all(dir);
}

TEST(ChildProcess, ThatCannotStartEndsAsAShellReportsIt) {
    ChildProcess missing({"/nonexistent/program"});
    EXPECT_EQ(missing.wait(5s), 127);
    ChildProcess no_folder({"/bin/true"}, {}, "/nonexistent/folder");
    EXPECT_NE(no_folder.wait(5s), 0);
}

TEST(ChildProcess, LeadsItsOwnGroupAndTerminateEndsWhatItStarted) {
    const fs::path dir = make_temp_dir("tolvaro-child");
    const std::string pid_file = (dir / "grandchild").string();
    ChildProcess child({"/bin/sh", "-c", "sleep 300 & echo $! > " + pid_file + "; wait"});
    ASSERT_TRUE(wait_until([&] { return read_file(pid_file).find('\n') != std::string::npos; }, 20s));
    const pid_t grandchild = std::stoi(read_file(pid_file));
    EXPECT_EQ(::getpgid(child.pid()), child.pid());
    EXPECT_EQ(::getpgid(grandchild), child.pid());
    EXPECT_NE(::getpgid(child.pid()), ::getpgrp());
    child.terminate();
    EXPECT_FALSE(child.running());
    EXPECT_TRUE(wait_until([&] { return ended(grandchild); }, 10s));
    if (!ended(grandchild)) kill_and_wait(grandchild);
    fs::remove_all(dir);
}

// The fault this guards against: the child changed its environment itself
// between fork and exec, and blocked for good on the environment lock that
// another thread of the parent held at the moment of the fork.
TEST(ChildProcess, StartsWhileAnotherThreadKeepsChangingTheEnvironment) {
    constexpr int CHILDREN = 100;
    ::setenv("TOLVARO_CHILD_CHURN", "a", 1);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        // Overwrites one existing variable only: the environment array itself
        // never moves, so reading it for the next child stays sound.
        for (bool flip = false; !stop; flip = !flip) ::setenv("TOLVARO_CHILD_CHURN", flip ? "a" : "b", 1);
    });
    int finished = 0;
    for (int i = 0; i < CHILDREN; ++i) {
        ChildProcess child({"/bin/true"}, {{"TOLVARO_CHILD_MARK", std::to_string(i)}});
        if (child.wait(10s) != 0) break;
        ++finished;
    }
    stop = true;
    churn.join();
    ::unsetenv("TOLVARO_CHILD_CHURN");
    EXPECT_EQ(finished, CHILDREN);
}
