// Blocking socket calls interrupted by POSIX signals.
#include "net/socket.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

using tolvaro::net::Socket;

namespace {

// SIGUSR1 sent to one thread every few milliseconds while this lives; the
// handler does nothing, so each signal only interrupts a blocking call.
class Interrupter {
public:
    explicit Interrupter(pthread_t target) {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &_previous);
        _thread = std::thread([this, target] {
            while (!_stop) {
                ::pthread_kill(target, SIGUSR1);
                ++_sent;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~Interrupter() {
        _stop = true;
        _thread.join();
        ::sigaction(SIGUSR1, &_previous, nullptr);
    }
    int sent() const { return _sent; }

private:
    struct sigaction _previous {};
    std::atomic<bool> _stop{false};
    std::atomic<int> _sent{0};
    std::thread _thread;
};

// A listener whose accept queue holds one connection that nobody accepts:
// the kernel drops further connection requests, so they stay pending.
struct FullListener {
    FullListener() : listener(Socket::listen_on("127.0.0.1", 0, 0)), queued(Socket::tcp()) {
        if (listener.valid()) queued.connect("127.0.0.1", listener.local_port(), 5.0);
    }
    Socket listener, queued;
};

}  // namespace

// The fault this guards against: a signal ended the wait at once, and the
// connection counted as failed.
TEST(Socket, ConnectWaitsThroughSignalsForTheRestOfItsBound) {
    FullListener full;
    ASSERT_TRUE(full.listener.valid());
    const auto port = full.listener.local_port();
    Interrupter interrupter(::pthread_self());

    std::string error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Socket::tcp().connect("127.0.0.1", port, 0.6, &error));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, "connect: timed out");
    EXPECT_GE(took, std::chrono::milliseconds(550));
    EXPECT_LT(took, std::chrono::seconds(5));

    // Room in the queue soon: the client's next connection request gets in.
    std::thread accept_later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        full.listener.accept();
    });
    Socket client = Socket::tcp();
    error.clear();
    EXPECT_TRUE(client.connect("127.0.0.1", port, 20.0, &error)) << error;
    accept_later.join();
    EXPECT_GT(interrupter.sent(), 10);
}

