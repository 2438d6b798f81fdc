/*
 * Runs real engine processes against the one lock port and lets tests see who listens on it and
 * what each engine logged. A test starts an engine, waits until that process holds the port, then
 * counts or times known lines in its log. The port is shared by the whole machine, so SetUp lets
 * no test begin until nobody listens on it.
 */
#pragma once

#include "startup/single_instance.hpp"

#include "support/proc_info.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tolvaro;
using tolvaro::testing::ChildProcess;
using tolvaro::testing::count_of;
using tolvaro::testing::read_file;
using tolvaro::testing::wait_until;

namespace single_instance_test {

inline const std::string POKE_LINE = "Başka bir başlatma isteği algılandı, panel öne getiriliyor.";
inline const std::string ALREADY_RUNNING_LINE = "Başka bir örnek zaten çalışıyor, onu öne getirip çıkılıyor.";

// Milliseconds since midnight of every log line that holds `needle`.
inline std::vector<long> stamps_of(const std::string& log, const std::string& needle) {
    std::vector<long> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // The time is read at fixed columns, ending with the milliseconds in 20 to 22, so a
        // shorter line cannot hold a full stamp.
        if (line.find(needle) == std::string::npos || line.size() < 23) continue;
        int h = std::stoi(line.substr(11, 2)), m = std::stoi(line.substr(14, 2)), s = std::stoi(line.substr(17, 2));
        int ms = std::stoi(line.substr(20, 3));
        out.push_back(((h * 60L + m) * 60 + s) * 1000 + ms);
    }
    return out;
}

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(wait_until([] { return !tolvaro::testing::port_listening(single_instance::LOCK_PORT); }, 60s))
            << "port 51477 stays held by another program";
        _dir = tolvaro::testing::make_temp_dir("lock");
    }
    // The test body's ChildProcess locals end their engines before this deletes the folder with
    // their logs.
    void TearDown() override { fs::remove_all(_dir); }

    // A real `tolvaro --engine`, its log in `<dir>/<name>.log`.
    ChildProcess start_engine(const std::string& name) {
        // Engines in one test need different names: on POSIX the log is opened for appending, so a
        // reused name would mix their lines and counts.
        return ChildProcess({tolvaro::testing::bin_path(tolvaro::testing::TOLVARO_EXECUTABLE_NAME), "--engine"}, {}, _dir, log_path(name));
    }
    std::string log_path(const std::string& name) const { return _dir + "/" + name + ".log"; }
    std::string log_of(const std::string& name) const { return read_file(log_path(name)); }
    // Who holds the lock port, for failure messages.
    static std::string holders() {
        std::string out = "port 51477 held by:";
        for (auto pid : tolvaro::testing::pids_listening_on(single_instance::LOCK_PORT))
            out += " " + std::to_string(pid) + " (" + tolvaro::testing::process_exe(pid) + ")";
        return out;
    }
    bool wait_for_lock_held_by(ChildProcess& engine) {
        auto pid = engine.pid();
        return wait_until(
            [&] {
                auto pids = tolvaro::testing::pids_listening_on(single_instance::LOCK_PORT);
                // A second listener or a different process does not count, so another program on
                // the port is not taken for this engine.
                return pids.size() == 1 && pids[0] == pid;
            },
            20s);
    }

    std::string _dir;
};

}  // namespace single_instance_test

using namespace single_instance_test;
