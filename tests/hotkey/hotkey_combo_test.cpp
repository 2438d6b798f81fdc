// The combination state machine over hand-written event sequences.
#include "hotkey/hotkey_combo.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <sstream>
#include <string>

using tolvaro::hotkey::ComboTracker;
using tolvaro::hotkey::KeyEvent;
using tolvaro::hotkey::KeyRole;

namespace {

struct Key {
    KeyRole role;
    uint32_t code;
};

// X11 key codes of a US layout; s38 and o39 are the keys after a remap that
// moved s from 39 to 38.
const std::map<std::string, Key> KEYS = {
    {"LC", {KeyRole::ctrl, 37}},  {"RC", {KeyRole::ctrl, 105}}, {"LS", {KeyRole::shift, 50}},
    {"RS", {KeyRole::shift, 62}}, {"s", {KeyRole::s, 39}},      {"a", {KeyRole::other, 38}},
    {"s38", {KeyRole::s, 38}},    {"o39", {KeyRole::other, 39}},
};

// Tokens like "LC+" (press) and "s-" (release), 10 ms apart; a leading '='
// gives the previous event's time, as the X server stamps an auto-repeat
// pair. Returns one character per event: '!' where it triggered, else '.'.
std::string run(const std::string& sequence) {
    ComboTracker tracker;
    std::istringstream tokens(sequence);
    std::string out;
    uint32_t time = 1000;
    for (std::string token; tokens >> token;) {
        const bool same_time = token.front() == '=';
        if (same_time) token.erase(0, 1);
        const bool pressed = token.back() == '+';
        token.pop_back();
        const Key key = KEYS.at(token);
        if (!same_time) time += 10;
        out += tracker.feed(KeyEvent{key.role, pressed, key.code, time}) ? '!' : '.';
    }
    return out;
}

struct Case {
    const char* name;
    const char* events;
    const char* expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ComboSequence : public ::testing::TestWithParam<Case> {};

TEST_P(ComboSequence, TriggersExactlyWhereExpected) {
    EXPECT_EQ(run(GetParam().events), GetParam().expected) << GetParam().events;
}

INSTANTIATE_TEST_SUITE_P(
    Hotkey, ComboSequence,
    ::testing::Values(
        Case{"in_order", "LC+ LS+ s+ s- LS- LC-", "..!..."},
        Case{"s_first_ctrl_last", "s+ LS+ LC+ LC- LS- s-", "..!..."},
        Case{"shift_s_then_ctrl", "LS+ s+ LC+", "..!"},
        Case{"right_hand", "RC+ RS+ s+", "..!"},
        Case{"mixed_hands", "RC+ LS+ s+", "..!"},
        Case{"ctrl_s_alone", "LC+ s+ s- LC-", "...."},
        Case{"shift_s_alone", "LS+ s+ s- LS-", "...."},
        Case{"ctrl_shift_without_s", "LC+ LS+ LS- LC-", "...."},
        Case{"repeat_as_presses", "LC+ LS+ s+ s+ s+ s+ s-", "..!...."},
        Case{"repeat_as_release_press_pairs", "LC+ LS+ s+ s- =s+ s- =s+ s- =s+ s-", "..!......."},
        Case{"tap_s_twice_holding_ctrl_shift", "LC+ LS+ s+ s- s+ s-", "..!.!."},
        Case{"ctrl_again_while_shift_s_held", "LC+ LS+ s+ LC- LC+", "..!.!"},
        Case{"second_ctrl_while_complete", "LC+ LS+ s+ RC+ RC-", "..!.."},
        Case{"one_of_two_ctrls_released", "LC+ RC+ LS+ s+ s- LC- s+", "...!..!"},
        Case{"both_ctrls_released", "LC+ RC+ LS+ LC- RC- s+", "......"},
        Case{"other_key_held", "LC+ LS+ a+ s+ a- s- s+", "......!"},
        Case{"release_of_other_key_then_s_same_time", "LC+ LS+ a+ a- =s+", "....!"},
        Case{"repeat_of_key_held_before_listening", "LC+ LS+ s- =s+ s- =s+", "......"},
        Case{"release_after_remap_frees_the_key", "LC+ LS+ s+ o39- s38+", "..!.!"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
