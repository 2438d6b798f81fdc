/*
 * Starts a real program detached and reads back from /proc what it was given: arguments, folder,
 * environment and signal state. The program is the fixture's private copy of sleep, so it can be
 * found by its path and any left over are ended in TearDown. A second test checks that a start
 * that cannot work returns false with a reason.
 */
#include "startup/process_spawn.hpp"

#include "private_sleeper.hpp"
#include "support/proc_info.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tolvaro::testing;

namespace {

// A field of /proc/<pid>/status as a number ("SigBlk", "SigIgn": hex masks).
unsigned long long status_mask(pid_t pid, const std::string& field) {
    // The number follows the colon after white space, which stoull skips.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    // With every bit set, a missing field or an ended process fails the checks that a signal is
    // clear, instead of passing them.
    return ~0ULL;
}

// Signal n is bit n - 1: SIGTERM, 15, is 0x4000.
bool has_signal(unsigned long long mask, int sig) { return (mask >> (sig - 1)) & 1ULL; }

class SpawnDetached : public PrivateSleeper {};

}  // namespace

TEST_F(SpawnDetached, StartsExactlyWhatWasAskedWithSignalsReset) {
    std::string error;
    bool started = false;
    // Started from a thread that blocks SIGTERM and ignores SIGINT, as a
    // server's request thread may: the program must still be endable.
    std::thread starter([&] {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction previous {};
        // The mask belongs to this thread, but the handler to the whole process, so the old one is
        // kept and put back after the start.
        sigaction(SIGINT, &ignore, &previous);
        started = tolvaro::process::spawn_detached({_program, "60"}, _dir, {{"ONLY", "this"}}, &error);
        sigaction(SIGINT, &previous, nullptr);
    });
    starter.join();
    ASSERT_TRUE(started) << error;

    std::vector<pid_t> pids;
    ASSERT_TRUE(wait_until([&] { return (pids = pids_running(_program)).size() == 1; }, 10s));
    pid_t pid = pids[0];
    EXPECT_EQ(process_args(pid), (std::vector<std::string>{_program, "60"}));
    EXPECT_EQ(process_cwd(pid), _dir);
    // Equality, not mere presence: nothing of the test's own environment may be inherited.
    EXPECT_EQ(process_environment(pid), (std::map<std::string, std::string>{{"ONLY", "this"}}));
    EXPECT_FALSE(has_signal(status_mask(pid, "SigBlk"), SIGTERM));
    EXPECT_FALSE(has_signal(status_mask(pid, "SigIgn"), SIGINT));

    // Detached: it is not this process's child, and SIGTERM ends it.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(wait_until([&] { return pids_running(_program).empty(); }, 10s));
}

TEST_F(SpawnDetached, FailuresToStartAreReportedWithTheirReason) {
    struct Case {
        std::vector<std::string> argv;
        std::string cwd;
    };
    // In the last case the program exists, so only the folder can be the reason.
    const Case cases[] = {
        {{}, ""},
        {{"/nonexistent/tolvaro"}, ""},
        {{"/bin/sleep", "1"}, "/nonexistent-folder"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(tolvaro::process::spawn_detached(c.argv, c.cwd, {}, &error));
        EXPECT_FALSE(error.empty());
    }
}
