#pragma once

// The launcher, the server and the engine as real processes of one copied
// executable, watched through their ports and the processes' own records.
#include "roles/launcher/protocol_launcher.hpp"
#include "startup/single_instance.hpp"

#include "launcher/loopback_listener.hpp"
#include "support/proc_info.hpp"
#include "support/test_process.hpp"
#include "support/utf8_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace pl = tolvaro::protocol_launcher;
using namespace std::chrono_literals;
using namespace tolvaro::testing;

namespace launch_paths_test {

inline const std::string POKE_LINE = "Başka bir başlatma isteği algılandı, panel öne getiriliyor.";
inline constexpr std::uint16_t ENGINE_PORT = tolvaro::single_instance::LOCK_PORT;

// Requests of the launch protocol only: engines of other suites may ask the
// fixed port for the session meanwhile.
inline std::vector<LoopbackListener::Request> launch_requests(const LoopbackListener& server) {
    std::vector<LoopbackListener::Request> out;
    for (const auto& r : server.requests())
        if (r.target == pl::PROBE_PATH || r.target == pl::LAUNCH_PATH) out.push_back(r);
    return out;
}

// One spelling of a path: separators and, on Windows, letter case do not count.
inline bool same_path(const std::string& a, const std::string& b) {
    auto spelling = [](const std::string& p) {
        std::string out = utf8_string(utf8_path(p).lexically_normal().make_preferred());
#ifdef _WIN32
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
        return out;
    };
    return spelling(a) == spelling(b);
}

class LaunchPaths : public ::testing::Test {
protected:
    void SetUp() override {
        // Processes of an earlier test may still be ending.
        for (std::uint16_t port : {pl::SERVER_PORT, ENGINE_PORT, pl::BOOTSTRAP_LOCK_PORT})
            ASSERT_TRUE(wait_until([&] { return !port_listening(port); }, 60s)) << "port " << port << " stays held";

        // Paths in the platform's own spelling, as the programs report theirs.
        const fs::path root = fs::canonical(utf8_path(make_temp_dir("launch")));
        _root = utf8_string(root);
        for (const char* dir : {"bin", "web-app", "shared", "assets"}) fs::create_directory(root / dir);
        std::ofstream(root / "web-app" / "index.html") << "<html></html>";
        // A copy, not a link: the program finds its root from its own real path.
        _exe = utf8_string(root / "bin" / TOLVARO_EXECUTABLE_NAME);
        fs::copy_file(utf8_path(bin_path(TOLVARO_EXECUTABLE_NAME)), utf8_path(_exe));
#ifndef _WIN32
        // Bundled shared libraries stay where the build put them.
        fs::create_directory_symlink(fs::canonical(fs::path(bin_path("tolvaro")).parent_path() / ".." / "lib"),
                                     root / "lib");
#endif
    }

    void TearDown() override {
        // Started processes are detached: find them by their executable.
        for (int round = 0; round < 3; ++round)
            for (ProcessId pid : pids_running(_exe)) kill_and_wait(pid);
        std::error_code ec;
        fs::remove_all(utf8_path(_root), ec);
    }

    ChildProcess start(const std::vector<std::string>& args, const std::string& log,
                       const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> argv{_exe};
        argv.insert(argv.end(), args.begin(), args.end());
        return ChildProcess(argv, env, _root, log_path(log));
    }
    // Runs one launcher pass to its end; its exit status.
    int run_launcher(const std::map<std::string, std::string>& env = {}, std::chrono::seconds limit = 30s) {
        ChildProcess launcher = start({"--protocol", "tolvaro://start-capture"}, "launcher", env);
        return launcher.wait(limit);
    }
    std::string log_path(const std::string& name) const { return utf8_string(utf8_path(_root) / (name + ".log")); }
    std::string log_of(const std::string& name) const { return read_file(log_path(name)); }

    // Who listens on `port`, for failure messages.
    std::string listeners_of(std::uint16_t port) const {
        std::string out = " port " + std::to_string(port) + " held by:";
        for (ProcessId pid : pids_listening_on(port)) out += " " + std::to_string(pid) + " " + process_exe(pid);
        out += "; ours running:";
        for (ProcessId pid : pids_running(_exe)) out += " " + std::to_string(pid);
        return out + "; exe " + _exe;
    }
    // The one process of ours that listens on `port`, or 0.
    ProcessId ours_on(std::uint16_t port) const {
        auto pids = pids_listening_on(port);
        return pids.size() == 1 && same_path(process_exe(pids[0]), _exe) ? pids[0] : 0;
    }
    ProcessId wait_for_ours_on(std::uint16_t port, std::chrono::seconds limit = 30s) const {
        ProcessId pid = 0;
        wait_until([&] { return (pid = ours_on(port)) != 0; }, limit);
        return pid;
    }
    // Whether only `expected` of our processes are alive, once starters have ended.
    ::testing::AssertionResult only_running(std::vector<ProcessId> expected) const {
        std::sort(expected.begin(), expected.end());
        std::vector<ProcessId> pids;
        bool same = wait_until(
            [&] {
                pids = pids_running(_exe);
                std::sort(pids.begin(), pids.end());
                return pids == expected;
            },
            20s);
        if (same) return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure() << "running:";
        for (ProcessId pid : pids) {
            failure << " [" << pid;
            for (const auto& arg : process_args(pid)) failure << " " << arg;
            failure << "]";
        }
        return failure;
    }
    std::string _root, _exe;
};

}  // namespace launch_paths_test

using namespace launch_paths_test;
