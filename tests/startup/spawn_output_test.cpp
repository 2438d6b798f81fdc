// Where a started program's standard streams go, and the log file that a
// starter opens for it.
#include "startup/process_spawn.hpp"

#include "private_sleeper.hpp"
#include "support/proc_info.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;
namespace process = tolvaro::process;
using namespace std::chrono_literals;
using namespace tolvaro::testing;

namespace {

std::string fd_target(pid_t pid, int fd) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

std::vector<int> open_fds(pid_t pid) {
    std::vector<int> fds;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        fds.push_back(std::stoi(e.path().filename().string()));
    std::sort(fds.begin(), fds.end());
    return fds;
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class SpawnOutput : public PrivateSleeper {};

}  // namespace

TEST_F(SpawnOutput, ProgramGetsTheNullDeviceOrItsOutputFileNeverTheStartersStreams) {
    const std::string log = _dir + "/logs/program.log";
    for (bool with_file : {true, false}) {
        SCOPED_TRACE(with_file ? "with an output file" : "without one");
        fs::remove_all(_dir + "/logs");
        std::optional<process::OutputFile> output;
        if (with_file) {
            fs::create_directory(_dir + "/logs");
            write_text(log, "earlier\n");
            std::string error;
            output = process::OutputFile::open(log, process::LOG_FILE_MAX_BYTES, &error);
            ASSERT_TRUE(output) << error;
        }
        // An inheritable pipe of the starter's, as a link's caller may leave one.
        int caller_pipe[2];
        ASSERT_EQ(::pipe(caller_pipe), 0);
        // The shell writes to both streams and reads its input, then becomes the sleeper.
        const std::string script = "echo out; echo err >&2; cat; exec " + _program + " 60";
        std::string error;
        const bool started =
            process::spawn_detached({"/bin/sh", "-c", script}, _dir, {}, output ? &*output : nullptr, &error);
        ::close(caller_pipe[1]);
        ASSERT_TRUE(started) << error;

        std::vector<pid_t> pids;
        ASSERT_TRUE(wait_until([&] { return (pids = pids_running(_program)).size() == 1; }, 20s));
        const pid_t pid = pids[0];
        const std::string out_target = with_file ? log : "/dev/null";
        EXPECT_EQ(fd_target(pid, 0), "/dev/null");
        EXPECT_EQ(fd_target(pid, 1), out_target);
        EXPECT_EQ(fd_target(pid, 2), out_target);
        // Nothing else of the starter's: the caller waiting on its pipe sees
        // the end while the program runs on. Right after exec the dynamic
        // loader briefly holds the libraries it maps, so a leak is what stays.
        std::vector<int> fds;
        EXPECT_TRUE(wait_until([&] { return (fds = open_fds(pid)) == std::vector<int>{0, 1, 2}; }, 5s))
            << ::testing::PrintToString(fds);
        pollfd end{caller_pipe[0], POLLIN, 0};
        char byte = 0;
        EXPECT_TRUE(::poll(&end, 1, 30'000) == 1 && ::read(caller_pipe[0], &byte, 1) == 0);
        ::close(caller_pipe[0]);
        if (with_file) {
            EXPECT_EQ(read_file(log), "earlier\nout\nerr\n");
        }
        kill_and_wait(pid);
    }
}

TEST_F(SpawnOutput, OutputFileIsAppendedUntilItsBoundThenTheOlderFileIsReplaced) {
    constexpr std::uintmax_t BOUND = 16;
    // "<file>.1" before opening: absent, a file, or a folder that no rename can replace.
    enum class Older { none, file, folder };
    struct Case {
        const char* name;
        std::optional<std::string> existing;  // the file before opening, if any
        Older older;
        std::string expected;                 // the file after one line was written
        std::optional<std::string> expected_older;
    };
    const std::string full(BOUND, 'f'), short_of_it(BOUND - 1, 's');
    const Case cases[] = {
        {"no file yet", std::nullopt, Older::none, "new\n", std::nullopt},
        {"below the bound", "short\n", Older::none, "short\nnew\n", std::nullopt},
        {"one byte short of it", short_of_it, Older::none, short_of_it + "new\n", std::nullopt},
        {"at the bound", full, Older::none, "new\n", full},
        {"over it, an older file there", full + "more", Older::file, "new\n", full + "more"},
        // The output is kept rather than lost; the running role retries.
        {"over it, the older name blocked", full, Older::folder, full + "new\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = _dir + "/case/logs";
        const std::string path = folder + "/role.log", older = path + ".1";
        fs::remove_all(_dir + "/case");
        fs::create_directories(folder);
        if (c.existing) write_text(path, *c.existing);
        if (c.older == Older::file) write_text(older, "oldest");
        if (c.older == Older::folder) {
            fs::create_directory(older);
            write_text(older + "/inside", "keeps the folder from being replaced");
        }

        std::string error;
        auto file = process::OutputFile::open(path, BOUND, &error);
        ASSERT_TRUE(file) << error;
        ASSERT_EQ(::write(static_cast<int>(file->native()), "new\n", 4), 4);
        EXPECT_EQ(read_file(path), c.expected);
        if (c.expected_older) {
            EXPECT_EQ(read_file(older), *c.expected_older);
        } else {
            EXPECT_TRUE(c.older == Older::folder ? fs::is_directory(older) : !fs::exists(older));
        }
        // A file it creates is the user's alone: the engine logs what it read from the screen.
        if (!c.existing || c.expected_older) {
            EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        }
    }
}

TEST_F(SpawnOutput, OutputFileThatCannotBeOpenedIsReported) {
    struct Case {
        const char* name;
        void (*prepare)(const std::string& folder);
    };
    const Case cases[] = {
        {"a file where its folder belongs", [](const std::string& folder) { write_text(folder, "in the way"); }},
        {"a folder of its name",
         [](const std::string& folder) { fs::create_directories(folder + "/role.log"); }},
        // A FIFO would block an opener that waits for a reader.
        {"a FIFO of its name",
         [](const std::string& folder) {
             fs::create_directories(folder);
             ASSERT_EQ(::mkfifo((folder + "/role.log").c_str(), 0600), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = _dir + "/case/logs";
        fs::remove_all(_dir + "/case");
        fs::create_directory(_dir + "/case");
        c.prepare(folder);
        std::string error;
        EXPECT_FALSE(process::OutputFile::open(folder + "/role.log", process::LOG_FILE_MAX_BYTES, &error));
        EXPECT_NE(error.find(folder), std::string::npos) << error;
    }
}
