// Handing connections to threads, with thread starts that fail on purpose.
// The pool only moves sockets along, so socket pairs stand in for accepted
// connections: each carries a number that says which one it is.
#include "roles/server/connection_threads.hpp"

#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

using tolvaro::net::Socket;
using tolvaro::server::ConnectionThreads;
using tolvaro::testing::wait_until;
using namespace std::chrono_literals;

namespace {

// The pool's end of a fresh pair; `id` waits in it to be read.
Socket numbered_connection(std::uint32_t id) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::system_error(errno, std::generic_category());
    Socket ours(fds[0]), theirs(fds[1]);
    if (!theirs.send_all(std::string_view(reinterpret_cast<const char*>(&id), sizeof id)))
        throw std::runtime_error("socket pair: send failed");
    return ours;  // the number stays readable after the other end closed
}

std::uint32_t number_of(Socket& connection) {
    std::uint32_t id = 0;
    long n = connection.recv_some(reinterpret_cast<char*>(&id), sizeof id);
    return n == static_cast<long>(sizeof id) ? id : UINT32_MAX;
}

// Numbers of the connections the handler received, in order.
class Received {
public:
    void add(std::uint32_t id) {
        std::lock_guard lock(_mutex);
        _ids.push_back(id);
        _changed.notify_all();
    }
    bool wait_for(std::uint32_t id, std::chrono::milliseconds timeout) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return std::find(_ids.begin(), _ids.end(), id) != _ids.end(); });
    }
    std::vector<std::uint32_t> ids() const {
        std::lock_guard lock(_mutex);
        return _ids;
    }

private:
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::uint32_t> _ids;
};

[[noreturn]] void no_thread() { throw std::system_error(EAGAIN, std::generic_category(), "thread start refused"); }

}  // namespace

// The fault this guards against: the failed start released the lock, a
// worker took the new connection meanwhile, and the pool then gave back
// whatever was newest in the queue (another client's connection, or nothing).
TEST(ConnectionThreads, FailedThreadStartGivesBackExactlyThatConnection) {
    constexpr std::uint32_t FIRST = 1, SECOND = 2;
    Received received;
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool first_may_end = false;
    ConnectionThreads::Handler handler = [&](Socket connection, const std::string&) {
        std::uint32_t id = number_of(connection);
        received.add(id);
        if (id != FIRST) return;
        std::unique_lock lock(gate_mutex);
        gate.wait(lock, [&] { return first_may_end; });
    };
    int starts = 0;
    ConnectionThreads::ThreadStarter starter = [&](std::function<void()> work) {
        if (++starts == 1) return ConnectionThreads::start_detached(std::move(work));
        // The busy worker finishes now; it must not get the connection whose
        // thread is failing to start.
        {
            std::lock_guard lock(gate_mutex);
            first_may_end = true;
        }
        gate.notify_all();
        received.wait_for(SECOND, 300ms);
        no_thread();
    };
    ConnectionThreads threads(4, 10s, handler, starter);

    Socket first = numbered_connection(FIRST);
    ASSERT_TRUE(threads.dispatch(first, "127.0.0.1"));
    ASSERT_TRUE(received.wait_for(FIRST, 10s));

    Socket second = numbered_connection(SECOND);
    const Socket::Native second_handle = second.native();
    EXPECT_FALSE(threads.dispatch(second, "127.0.0.1"));
    EXPECT_EQ(second.native(), second_handle);
    EXPECT_EQ(received.ids(), std::vector<std::uint32_t>{FIRST});
    EXPECT_TRUE(wait_until([&] { return threads.busy() == 0; }, 10s)) << threads.busy();

    // The worker that survived takes the same connection on the next try.
    EXPECT_TRUE(threads.dispatch(second, "127.0.0.1"));
    EXPECT_TRUE(received.wait_for(SECOND, 10s));
    EXPECT_EQ(starts, 2);
}

// Several accepting threads at once, threads that end after a short idle
// time and every third start failing: each connection reaches the handler or
// comes back to its own dispatcher, exactly once.
TEST(ConnectionThreads, UnderLoadEachConnectionIsHandledOrGivenBackOnce) {
    constexpr int DISPATCHERS = 4;
    constexpr std::uint32_t PER_DISPATCHER = 500;
    Received received;
    ConnectionThreads::Handler handler = [&](Socket connection, const std::string&) {
        received.add(number_of(connection));
        std::this_thread::yield();
    };
    std::atomic<int> starts{0};
    ConnectionThreads::ThreadStarter starter = [&](std::function<void()> work) {
        if (++starts % 3 == 0) no_thread();
        ConnectionThreads::start_detached(std::move(work));
    };
    ConnectionThreads threads(6, 2ms, handler, starter);

    std::vector<std::vector<std::uint32_t>> given_back(DISPATCHERS);
    std::vector<std::thread> dispatchers;
    for (int d = 0; d < DISPATCHERS; ++d) {
        dispatchers.emplace_back([&, d] {
            for (std::uint32_t i = 0; i < PER_DISPATCHER; ++i) {
                Socket connection = numbered_connection(static_cast<std::uint32_t>(d) * PER_DISPATCHER + i);
                if (threads.dispatch(connection, "127.0.0.1")) continue;
                given_back[d].push_back(connection.valid() ? number_of(connection) : UINT32_MAX);
            }
        });
    }
    for (auto& t : dispatchers) t.join();

    std::size_t refused = 0;
    for (const auto& ids : given_back) refused += ids.size();
    const std::size_t total = DISPATCHERS * PER_DISPATCHER;
    ASSERT_TRUE(wait_until([&] { return received.ids().size() + refused >= total; }, 30s))
        << received.ids().size() << " handled, " << refused << " given back";
    EXPECT_TRUE(wait_until([&] { return threads.busy() == 0; }, 10s)) << threads.busy();

    std::vector<int> seen(total, 0);
    auto count = [&](std::uint32_t id) {
        ASSERT_LT(id, total);
        ++seen[id];
    };
    for (std::uint32_t id : received.ids()) count(id);
    for (int d = 0; d < DISPATCHERS; ++d) {
        for (std::uint32_t id : given_back[d]) {
            count(id);
            EXPECT_EQ(id / PER_DISPATCHER, static_cast<std::uint32_t>(d)) << "another dispatcher's connection came back";
        }
    }
    for (std::size_t id = 0; id < total; ++id) EXPECT_EQ(seen[id], 1) << "connection " << id;
    EXPECT_GT(refused, 0u);  // the failure path was taken
}
