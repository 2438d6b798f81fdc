#pragma once

#include "support/proc_info.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tolvaro::testing {

// A test folder with a private copy of sleep(1), so that the detached
// programs a test starts can be found, and ended, by their path.
class PrivateSleeper : public ::testing::Test {
protected:
    void SetUp() override {
        _dir = std::filesystem::canonical(make_temp_dir("spawn")).string();
        _program = _dir + "/sleeper";
        std::filesystem::copy_file("/bin/sleep", _program);
    }
    void TearDown() override {
        for (pid_t pid : pids_running(_program)) kill_and_wait(pid);
        std::filesystem::remove_all(_dir);
    }
    std::string _dir, _program;
};

}  // namespace tolvaro::testing
