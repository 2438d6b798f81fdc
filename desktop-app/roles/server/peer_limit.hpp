#pragma once

#include "net/socket.hpp"
#include "roles/server/peer_owner.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tolvaro::server {

// Connections one local process may hold open at once, so that no single
// program can take every connection thread (a browser opens six per host;
// a load test of 64 connections still fits).
inline constexpr int MAX_CONNECTIONS_PER_PROCESS = 96;

class PeerLimiter;

// One admitted connection's place in its process's count; given back when
// this goes out of scope. An empty slot holds nothing.
class PeerSlot {
public:
    PeerSlot() = default;
    ~PeerSlot();
    PeerSlot(PeerSlot&& other) noexcept;
    PeerSlot& operator=(PeerSlot&& other) noexcept;
    PeerSlot(const PeerSlot&) = delete;
    PeerSlot& operator=(const PeerSlot&) = delete;

private:
    friend class PeerLimiter;
    struct State;
    PeerSlot(std::shared_ptr<State> state, std::uint64_t id) : _state(std::move(state)), _id(id) {}
    void _release();

    std::shared_ptr<State> _state;
    std::uint64_t _id = 0;
};

// Counts open connections by the process at their other end. Finding that
// process costs a read of the TCP table (and on Linux a search of the
// processes' descriptors), so it is done only once `per_process` connections
// are open at all: below that no process can be over its bound. The
// connections admitted before then are looked up together at that moment.
// A connection whose process cannot be told counts toward the total only.
class PeerLimiter {
public:
    using Resolver = std::function<std::vector<std::optional<peer_owner::ProcessKey>>(
        const std::vector<peer_owner::Endpoints>&)>;

    explicit PeerLimiter(int per_process, Resolver resolve = peer_owner::owning_processes);

    // A slot for the connection, or nothing when its process already holds
    // `per_process` open connections.
    std::optional<PeerSlot> admit(const net::Socket& connection);
    // The same for a connection known by its ends (tests give made-up ones).
    std::optional<PeerSlot> admit(const std::optional<peer_owner::Endpoints>& connection);

    int open() const;

private:
    int _per_process;
    Resolver _resolve;
    std::shared_ptr<PeerSlot::State> _state;
};

struct PeerSlot::State {
    struct Entry {
        std::optional<peer_owner::Endpoints> endpoints;
        bool resolved = false;
        std::optional<peer_owner::ProcessKey> process;
    };
    mutable std::mutex mutex;
    std::map<std::uint64_t, Entry> open;
    std::map<peer_owner::ProcessKey, int> per_process;
    std::uint64_t next_id = 1;
};

}  // namespace tolvaro::server
