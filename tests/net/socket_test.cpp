/*
 * Drives the TCP socket wrapper over loopback, checking who may hold a port and what each end sees
 * on sending, closing or being refused. Most tests listen on port 0, read the kernel's choice with
 * local_port(), and use that number again to provoke a conflict or show that the port is free.
 * Steps run in one thread, so each connect or send has to finish before the accept that follows
 * it.
 */
#include "net/socket.hpp"

#include "support/refusing_port.hpp"
#include "support/socket_options.hpp"

#include <gtest/gtest.h>

#include <chrono>

using tolvaro::net::Socket;

TEST(Socket, SecondListenerOnAHeldPortFails) {
    std::string error;
    Socket first = Socket::listen_on("127.0.0.1", 0, 5, &error);
    ASSERT_TRUE(first.valid()) << error;
    EXPECT_FALSE(tolvaro::testing::shares_its_port(first));
    auto port = first.local_port();
    Socket second = Socket::listen_on("127.0.0.1", port, 5, &error);
    EXPECT_FALSE(second.valid());
    EXPECT_NE(error.find("bind"), std::string::npos);
    // The holder gives the port up here, so the same number that failed for `second` must work for
    // `third`.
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
    // "show\n" is five bytes; the zeroed 16-byte buffer leaves a terminator behind them for
    // std::string(buf).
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
    // Zero means end of stream: the client sees the holder's close before closing its own side.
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
    // b's bind may succeed or fail; what counts is that b cannot listen beside a.
    bool a_bound = a.bind("127.0.0.1", port), b_bound = b.bind("127.0.0.1", port);
    ASSERT_TRUE(a_bound);
    bool a_listens = a.listen(5);
    bool b_listens = b_bound && b.listen(5);
    EXPECT_TRUE(a_listens);
    EXPECT_FALSE(b_listens);
}

TEST(RefusingPort, RefusesConnectionsAndCannotBeTakenWhileHeld) {
    tolvaro::testing::RefusingPort refusing;
    std::string error;
    EXPECT_FALSE(Socket::tcp().connect("127.0.0.1", refusing.port(), 2.0, &error));
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
    EXPECT_FALSE(Socket::listen_on("127.0.0.1", refusing.port(), 5, &error).valid());
    EXPECT_EQ(refusing.url(), "http://127.0.0.1:" + std::to_string(refusing.port()));
}
