// The X11 listener against a private Xvfb, typed at through XTEST by xdotool.
#include "hotkey/global_hotkey.hpp"
#include "support/log_capture.hpp"
#include "support/test_process.hpp"
#include "support/x_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <unistd.h>

using namespace tolvaro::testing;
using tolvaro::hotkey::GlobalHotkey;

namespace {

constexpr auto EVENT_TIMEOUT = std::chrono::seconds(15);
// Long enough for the fence's own trigger to arrive after a stray one.
constexpr auto QUIET_PERIOD = std::chrono::milliseconds(1000);

struct Listener {
    std::atomic<int> triggers{0};
    std::unique_ptr<GlobalHotkey> hotkey;
    std::string error;

    bool start() {
        hotkey = GlobalHotkey::start([this] { ++triggers; }, &error);
        return hotkey != nullptr;
    }
};

// xev on the display, its output in a file of the session's folder.
class Xev {
public:
    explicit Xev(const XSession& session)
        : _log(session.dir() + "/xev.log"),
          _process({"/usr/bin/stdbuf", "-oL", "/usr/bin/xev"}, session.env(), "", _log) {
        window = session.wait_for_window("^Event Tester$");
    }
    std::string window;

    // KeyPress events of the s key, with or without Shift, that xev printed.
    int s_presses() const {
        std::istringstream blocks(read_file(_log));
        int n = 0;
        std::string block, line;
        auto count_block = [&] {
            if (block.rfind("KeyPress", 0) == 0 &&
                (block.find("(keysym 0x73, s)") != std::string::npos ||
                 block.find("(keysym 0x53, S)") != std::string::npos))
                ++n;
            block.clear();
        };
        while (std::getline(blocks, line)) {
            if (line.empty())
                count_block();
            else
                block += line + "\n";
        }
        count_block();
        return n;
    }

private:
    std::string _log;
    ChildProcess _process;
};

// An Xvfb of the test's own, for server options XSession does not take.
struct OwnXvfb {
    explicit OwnXvfb(const std::vector<std::string>& options)
        : log(make_temp_dir("tolvaro-hotkey-xvfb") + "/xvfb.log") {
        std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp"};
        argv.insert(argv.end(), options.begin(), options.end());
        process = ChildProcess(argv, {}, "", log);
        // The display number is a line of digits alone (stderr shares the log).
        wait_until(
            [&] {
                std::istringstream lines(read_file(log));
                for (std::string line; std::getline(lines, line);)
                    if (!line.empty() &&
                        std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isdigit(c); }))
                        display = ":" + line;
                return !display.empty();
            },
            std::chrono::seconds(60));
    }
    std::string log;
    ChildProcess process;
    std::string display;
};

// The state letter of /proc/<pid>/stat ('T' once stopped), 0 when unreadable.
char process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(") ");
    return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

class HotkeyX11 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session.ok());
        setenv("DISPLAY", session.display().c_str(), 1);
    }

    void type(const std::vector<std::string>& args) { ASSERT_EQ(session.xdotool(args), 0); }

    // Waits for `expected` triggers, then types the combination once more as
    // a fence: the record stream is ordered, so a stray trigger from the
    // events before it shows up as one too many within the quiet period.
    void expect_triggers(Listener& listener, int expected) {
        EXPECT_TRUE(wait_until([&] { return listener.triggers >= expected; }, EVENT_TIMEOUT));
        type({"key", "ctrl+shift+s"});
        EXPECT_TRUE(wait_until([&] { return listener.triggers >= expected + 1; }, EVENT_TIMEOUT));
        EXPECT_FALSE(wait_until([&] { return listener.triggers > expected + 1; }, QUIET_PERIOD));
        EXPECT_EQ(listener.triggers, expected + 1) << "before the fence: " << expected;
    }

    XSession session;
};

TEST_F(HotkeyX11, OneKeyStrokeGivesOneTrigger) {
    Listener listener;
    ASSERT_TRUE(listener.start()) << listener.error;
    type({"key", "ctrl+shift+s"});
    expect_triggers(listener, 1);
}

TEST_F(HotkeyX11, RightHandModifiersCount) {
    Listener listener;
    ASSERT_TRUE(listener.start()) << listener.error;
    type({"key", "Control_R+Shift_R+s"});
    type({"key", "Control_L+Shift_R+s"});
    expect_triggers(listener, 2);
}

TEST_F(HotkeyX11, PartialCombinationsGiveNone) {
    Listener listener;
    ASSERT_TRUE(listener.start()) << listener.error;
    type({"key", "ctrl+s"});
    type({"key", "shift+s"});
    type({"key", "ctrl+shift+a"});
    type({"key", "ctrl+alt+shift+s"});
    expect_triggers(listener, 0);
}

TEST_F(HotkeyX11, TappingSWhileHoldingCtrlShiftTriggersEachTime) {
    Listener listener;
    ASSERT_TRUE(listener.start()) << listener.error;
    type({"keydown", "ctrl+shift"});
    type({"key", "s"});
    type({"key", "s"});
    type({"keyup", "ctrl+shift"});
    expect_triggers(listener, 2);
}

// The server auto-repeats the held s; xev shows the repeats arrive.
TEST_F(HotkeyX11, HoldingTheCombinationTriggersOnce) {
    Xev xev(session);
    ASSERT_FALSE(xev.window.empty());
    type({"windowfocus", "--sync", xev.window});
    Listener listener;
    ASSERT_TRUE(listener.start()) << listener.error;

    type({"keydown", "ctrl+shift+s"});
    EXPECT_TRUE(wait_until([&] { return xev.s_presses() >= 5; }, EVENT_TIMEOUT)) << "no auto-repeat seen";
    type({"keyup", "ctrl+shift+s"});
    expect_triggers(listener, 1);
}

// Nothing is grabbed: the focused window still gets the keys.
TEST_F(HotkeyX11, FocusedWindowStillReceivesTheKeys) {
    Xev xev(session);
    ASSERT_FALSE(xev.window.empty());
    type({"windowfocus", "--sync", xev.window});
    ASSERT_EQ(session.focused_window(), xev.window);
    Listener listener;
    ASSERT_TRUE(listener.start()) << listener.error;

    type({"key", "ctrl+shift+s"});
    EXPECT_TRUE(wait_until([&] { return listener.triggers == 1; }, EVENT_TIMEOUT));
    EXPECT_TRUE(wait_until([&] { return xev.s_presses() == 1; }, EVENT_TIMEOUT))
        << read_file(session.dir() + "/xev.log");
}

TEST_F(HotkeyX11, KeyboardRemapIsFollowed) {
    Listener listener;
    ASSERT_TRUE(listener.start()) << listener.error;
    // US layout: 38 is a, 39 is s.
    ASSERT_EQ(session.run({"/usr/bin/xmodmap", "-display", session.display(), "-e", "keycode 38 = s S", "-e",
                           "keycode 39 = x X"}),
              0);
    type({"key", "ctrl+shift+39"});
    EXPECT_FALSE(wait_until([&] { return listener.triggers > 0; }, QUIET_PERIOD)) << "the old s key triggered";
    type({"key", "ctrl+shift+38"});
    expect_triggers(listener, 1);
}

TEST_F(HotkeyX11, StopEndsTheRecordingAndIsIdempotent) {
    LogCapture logs;
    Listener first;
    ASSERT_TRUE(first.start()) << first.error;
    first.hotkey->stop();
    first.hotkey->stop();
    // The server ended the recording: no forced shutdown of the sockets.
    EXPECT_EQ(logs.count("did not end the key recording"), 0);

    // Keys after stop reach a new listener and not the stopped one.
    Listener second;
    ASSERT_TRUE(second.start()) << second.error;
    type({"key", "ctrl+shift+s"});
    EXPECT_TRUE(wait_until([&] { return second.triggers == 1; }, EVENT_TIMEOUT));
    EXPECT_EQ(first.triggers, 0);
    first.hotkey.reset();
    second.hotkey.reset();
    EXPECT_EQ(logs.count("did not end the key recording"), 0);
}

TEST(HotkeyX11Start, DeadDisplayFails) {
    // Far above the numbers -displayfd hands out, and served by nobody: a
    // freed number of a session of its own would go to a parallel test.
    std::string display;
    const std::string sockets = read_file("/proc/net/unix");
    for (int n = 59999; n > 59900 && display.empty(); --n) {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
        if (sockets.find(path + "\n") == std::string::npos && ::access(path.c_str(), F_OK) != 0)
            display = ":" + std::to_string(n);
    }
    ASSERT_FALSE(display.empty());
    setenv("DISPLAY", display.c_str(), 1);
    Listener listener;
    EXPECT_FALSE(listener.start());
    EXPECT_EQ(listener.error, "cannot open display " + display);
}

TEST(HotkeyX11Start, ServerWithoutRecordFails) {
    OwnXvfb xvfb({"-extension", "RECORD"});
    ASSERT_FALSE(xvfb.display.empty());
    setenv("DISPLAY", xvfb.display.c_str(), 1);
    Listener listener;
    EXPECT_FALSE(listener.start());
    EXPECT_EQ(listener.error, "the X server has no RECORD extension");
}

// A server that stops answering cannot hold stop(): it closes the
// connections under the listener after a grace period.
TEST(HotkeyX11Stop, FrozenServerStillStops) {
    LogCapture logs;
    OwnXvfb xvfb({});
    ASSERT_FALSE(xvfb.display.empty());
    setenv("DISPLAY", xvfb.display.c_str(), 1);
    Listener listener;
    ASSERT_TRUE(listener.start()) << listener.error;

    const pid_t pid = xvfb.process.pid();
    ASSERT_GT(pid, 0);  // kill(-1) would reach every process
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const bool stopped = wait_until([&] { return process_state(pid) == 'T'; }, EVENT_TIMEOUT);
    if (stopped) listener.hotkey->stop();
    ::kill(pid, SIGCONT);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(logs.count("did not end the key recording"), 1);
    EXPECT_EQ(logs.count("still inside its callback"), 0);
}

// The server going away ends the listener by itself; stop() after it returns.
TEST(HotkeyX11Stop, ServerGoneStillStops) {
    LogCapture logs;
    auto session = std::make_unique<XSession>();
    ASSERT_TRUE(session->ok());
    setenv("DISPLAY", session->display().c_str(), 1);
    Listener listener;
    ASSERT_TRUE(listener.start()) << listener.error;
    session.reset();
    // A server that exits in order ends the recording; one that dies drops
    // the connection. Either way the listener says it is off.
    EXPECT_TRUE(wait_until([&] { return logs.count("the hot-key is off") == 1; }, EVENT_TIMEOUT));
    listener.hotkey->stop();
    listener.hotkey.reset();
}

}  // namespace
