#include "net/socket.hpp"

#include "support/refusing_port.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

using tolvaro::net::Socket;

TEST(Socket, SecondListenerOnAHeldPortFails) {
    std::string error;
    Socket first = Socket::listen_on("127.0.0.1", 0, 5, &error);
    ASSERT_TRUE(first.valid()) << error;
    auto port = first.local_port();
    Socket second = Socket::listen_on("127.0.0.1", port, 5, &error);
    EXPECT_FALSE(second.valid());
    EXPECT_NE(error.find("bind"), std::string::npos);
    first.close();
    Socket third = Socket::listen_on("127.0.0.1", port, 5, &error);
    EXPECT_TRUE(third.valid()) << error;
}

TEST(Socket, OneShotMessageArrivesAndRefusalIsFalse) {
    Socket listener = Socket::listen_on("127.0.0.1", 0, 5);
    ASSERT_TRUE(listener.valid());
    auto port = listener.local_port();
    EXPECT_TRUE(tolvaro::net::send_oneshot("127.0.0.1", port, "show\n", 1.0));
    Socket conn = listener.accept();
    ASSERT_TRUE(conn.valid());
    char buf[16] = {};
    EXPECT_EQ(conn.recv_some(buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf), "show\n");
    listener.close();
    EXPECT_FALSE(tolvaro::net::send_oneshot("127.0.0.1", port, "show\n", 0.5));
}

TEST(Socket, PortIsFreeAgainAtOnceAfterTheHolderClosedConnectionsFirst) {
    Socket listener = Socket::listen_on("127.0.0.1", 0, 5);
    ASSERT_TRUE(listener.valid());
    auto port = listener.local_port();
    // The holder closes first, leaving its side of the connection in TIME_WAIT.
    Socket client = Socket::tcp();
    ASSERT_TRUE(client.connect("127.0.0.1", port, 1.0));
    Socket served = listener.accept();
    ASSERT_TRUE(served.valid());
    served.close();
    char byte;
    EXPECT_EQ(client.recv_some(&byte, 1), 0);
    client.close();
    listener.close();

    std::string error;
    Socket again = Socket::listen_on("127.0.0.1", port, 5, &error);
    EXPECT_TRUE(again.valid()) << error;
}

TEST(Socket, OfTwoSocketsBoundAtOnceOnlyOneCanListen) {
    Socket probe = Socket::listen_on("127.0.0.1", 0, 1);
    auto port = probe.local_port();
    probe.close();
    Socket a = Socket::tcp(), b = Socket::tcp();
    bool a_bound = a.bind("127.0.0.1", port), b_bound = b.bind("127.0.0.1", port);
    ASSERT_TRUE(a_bound);
    bool a_listens = a.listen(5);
    bool b_listens = b_bound && b.listen(5);
    EXPECT_TRUE(a_listens);
    EXPECT_FALSE(b_listens);
}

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

TEST(RefusingPort, RefusesConnectionsAndCannotBeTakenWhileHeld) {
    tolvaro::testing::RefusingPort refusing;
    std::string error;
    EXPECT_FALSE(Socket::tcp().connect("127.0.0.1", refusing.port(), 2.0, &error));
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
    EXPECT_FALSE(Socket::listen_on("127.0.0.1", refusing.port(), 5, &error).valid());
    EXPECT_EQ(refusing.url(), "http://127.0.0.1:" + std::to_string(refusing.port()));
}
