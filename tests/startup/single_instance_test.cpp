#include "startup/single_instance.hpp"

#include "support/proc_info.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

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

namespace {

const std::string POKE_LINE = "Baska bir baslatma istegi algilandi, panel one getiriliyor.";
const std::string ALREADY_RUNNING_LINE = "Baska bir ornek zaten calisiyor, onu one getirip cikiliyor.";

// Milliseconds since midnight of every log line that holds `needle`.
std::vector<long> stamps_of(const std::string& log, const std::string& needle) {
    std::vector<long> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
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
    void TearDown() override { fs::remove_all(_dir); }

    // A real `tolvaro --engine`, its log in `<dir>/<name>.log`.
    ChildProcess start_engine(const std::string& name) {
        return ChildProcess({tolvaro::testing::bin_path("tolvaro"), "--engine"}, {}, _dir, log_path(name));
    }
    std::string log_path(const std::string& name) const { return _dir + "/" + name + ".log"; }
    std::string log_of(const std::string& name) const { return read_file(log_path(name)); }
    // Who holds the lock port, for failure messages.
    static std::string holders() {
        std::string out = "port 51477 held by:";
        for (pid_t pid : tolvaro::testing::pids_listening_on(single_instance::LOCK_PORT))
            out += " " + std::to_string(pid) + " (" + tolvaro::testing::process_exe(pid) + ")";
        return out;
    }
    bool wait_for_lock_held_by(ChildProcess& engine) {
        pid_t pid = engine.pid();
        return wait_until(
            [&] {
                auto pids = tolvaro::testing::pids_listening_on(single_instance::LOCK_PORT);
                return pids.size() == 1 && pids[0] == pid;
            },
            20s);
    }

    std::string _dir;
};

}  // namespace

TEST_F(SingleInstance, LockIsAnExclusiveNonBlockingListener) {
    auto lock = single_instance::try_acquire_lock();
    ASSERT_TRUE(lock) << holders();
    EXPECT_EQ(lock->local_port(), single_instance::LOCK_PORT);

    // SO_REUSEPORT is the option that would let a second process listen too.
    int share = -1;
    socklen_t len = sizeof share;
    ASSERT_EQ(::getsockopt(static_cast<int>(lock->native()), SOL_SOCKET, SO_REUSEPORT, &share, &len), 0);
    EXPECT_EQ(share, 0);
    // Non-blocking: with nothing pending, accept returns at once.
    EXPECT_FALSE(lock->accept().valid());

    EXPECT_FALSE(single_instance::try_acquire_lock());
    lock.reset();
    EXPECT_TRUE(single_instance::try_acquire_lock());

    // Any program on the port counts as a running engine.
    net::Socket other = net::Socket::listen_on("127.0.0.1", single_instance::LOCK_PORT, 1);
    ASSERT_TRUE(other.valid());
    EXPECT_FALSE(single_instance::try_acquire_lock());
}

TEST_F(SingleInstance, PokeWithNobodyAcceptingFailsWithinItsTimeout) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(single_instance::signal_existing_instance(0.8));  // refused
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

    // A listener whose queue is full drops the handshake: the poke times out.
    net::Socket full = net::Socket::listen_on("127.0.0.1", single_instance::LOCK_PORT, 0);
    ASSERT_TRUE(full.valid());
    std::vector<net::Socket> queued;
    for (int i = 0; i < 3; ++i) {
        net::Socket c = net::Socket::tcp();
        c.connect("127.0.0.1", single_instance::LOCK_PORT, 0.3);
        queued.push_back(std::move(c));
    }
    started = std::chrono::steady_clock::now();
    EXPECT_FALSE(single_instance::signal_existing_instance(0.8));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 2500ms);
    queued.clear();
}

TEST_F(SingleInstance, SecondEngineStartPokesTheFirstAndExits) {
    ChildProcess first = start_engine("first");
    ASSERT_TRUE(wait_for_lock_held_by(first)) << log_of("first") << holders();

    ChildProcess second = start_engine("second");
    EXPECT_EQ(second.wait(20s), 0);
    EXPECT_EQ(count_of(log_of("second"), ALREADY_RUNNING_LINE), 1) << log_of("second");
    EXPECT_TRUE(wait_until([&] { return count_of(log_of("first"), POKE_LINE) == 1; }, 10s)) << log_of("first");
    EXPECT_TRUE(first.running());
    EXPECT_EQ(count_of(log_of("first"), ALREADY_RUNNING_LINE), 0);
}

TEST_F(SingleInstance, AnyConnectionIsAPokeAndEachTickServesOne) {
    ChildProcess engine = start_engine("engine");
    ASSERT_TRUE(wait_for_lock_held_by(engine)) << log_of("engine") << holders();

    {
        // One client that sends nothing, one that sends other bytes, one real poke.
        net::Socket silent = net::Socket::tcp();
        ASSERT_TRUE(silent.connect("127.0.0.1", single_instance::LOCK_PORT, 2.0));
    }
    ASSERT_TRUE(net::send_oneshot("127.0.0.1", single_instance::LOCK_PORT, "hello, engine", 2.0));
    ASSERT_TRUE(single_instance::signal_existing_instance());

    ASSERT_TRUE(wait_until([&] { return count_of(log_of("engine"), POKE_LINE) == 3; }, 15s)) << log_of("engine");
    // At most one connection per 500 ms tick: consecutive lines lie a tick apart.
    auto stamps = stamps_of(log_of("engine"), POKE_LINE);
    ASSERT_EQ(stamps.size(), 3u);
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        long gap = (stamps[i] - stamps[i - 1] + 86'400'000) % 86'400'000;
        EXPECT_GE(gap, 450) << "lines " << i - 1 << " and " << i;
    }
    EXPECT_TRUE(engine.running());
}

TEST_F(SingleInstance, AfterTheEngineEndsTheNextStartTakesTheLockAtOnce) {
    {
        ChildProcess first = start_engine("first");
        ASSERT_TRUE(wait_for_lock_held_by(first)) << log_of("first") << holders();
        ASSERT_TRUE(single_instance::signal_existing_instance());
        ASSERT_TRUE(wait_until([&] { return count_of(log_of("first"), POKE_LINE) == 1; }, 10s));
        first.terminate();
    }
    ChildProcess next = start_engine("next");
    ASSERT_TRUE(wait_for_lock_held_by(next)) << log_of("next") << holders();
    EXPECT_EQ(count_of(log_of("next"), ALREADY_RUNNING_LINE), 0);
    EXPECT_TRUE(next.running());
}
