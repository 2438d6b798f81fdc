#include "single_instance_fixture.hpp"

#include "support/socket_options.hpp"

TEST_F(SingleInstance, LockIsAnExclusiveNonBlockingListener) {
    auto lock = single_instance::try_acquire_lock();
    ASSERT_TRUE(lock) << holders();
    EXPECT_EQ(lock->local_port(), single_instance::LOCK_PORT);

    EXPECT_FALSE(tolvaro::testing::shares_its_port(*lock));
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

