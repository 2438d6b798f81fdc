// The lock between real engine processes.
#include "single_instance_fixture.hpp"

TEST_F(SingleInstance, SecondEngineStartPokesTheFirstAndExits) {
    ChildProcess first = start_engine("first");
    // Once first is the sole listener on the lock port, it is settled which start wins; without
    // this wait either engine could be the one that exits.
    ASSERT_TRUE(wait_for_lock_held_by(first)) << log_of("first") << holders();

    ChildProcess second = start_engine("second");
    // ChildProcess::wait gives -1 when its time runs out, so 0 means that second ended by itself
    // rather than hung.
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
        // The stamps count from midnight, so a run across it would give a negative gap; adding a
        // day's milliseconds before the modulo corrects that: 86,399,900 followed by 400 gives
        // 500.
        long gap = (stamps[i] - stamps[i - 1] + 86'400'000) % 86'400'000;
        // The 50 ms below a full tick leave room for jitter in when each line is logged.
        EXPECT_GE(gap, 450) << "lines " << i - 1 << " and " << i;
    }
    EXPECT_TRUE(engine.running());
}

TEST_F(SingleInstance, AfterTheEngineEndsTheNextStartTakesTheLockAtOnce) {
    {
        ChildProcess first = start_engine("first");
        ASSERT_TRUE(wait_for_lock_held_by(first)) << log_of("first") << holders();
        // This makes first serve a connection before it ends, since a closed TCP connection can
        // linger on the port and get in the way of the next bind.
        ASSERT_TRUE(single_instance::signal_existing_instance());
        ASSERT_TRUE(wait_until([&] { return count_of(log_of("first"), POKE_LINE) == 1; }, 10s));
        first.terminate();
    }
    ChildProcess next = start_engine("next");
    ASSERT_TRUE(wait_for_lock_held_by(next)) << log_of("next") << holders();
    EXPECT_EQ(count_of(log_of("next"), ALREADY_RUNNING_LINE), 0);
    EXPECT_TRUE(next.running());
}
