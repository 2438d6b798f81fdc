/*
 * Admits connections while keeping each known local process within its bound. PeerLimiter::admit
 * records the connection in a state shared with the returned PeerSlot, whose end takes it out
 * again. Under the state's mutex, per_process[p] equals the number of open entries resolved to p;
 * unresolved entries are not in it yet.
 */
#include "roles/server/peer_limit.hpp"

namespace tolvaro::server {

PeerSlot::~PeerSlot() { _release(); }

// The moved-from slot has a null _state, so its destructor gives nothing back.
PeerSlot::PeerSlot(PeerSlot&& other) noexcept : _state(std::move(other._state)), _id(other._id) {}

PeerSlot& PeerSlot::operator=(PeerSlot&& other) noexcept {
    // Without this test, a self-move would give the slot's own place back.
    if (this != &other) {
        _release();
        _state = std::move(other._state);
        _id = other._id;
    }
    return *this;
}

void PeerSlot::_release() {
    if (!_state) return;
    std::lock_guard lock(_state->mutex);
    if (auto it = _state->open.find(_id); it != _state->open.end()) {
        if (it->second.process) {
            auto count = _state->per_process.find(*it->second.process);
            // A count that reaches zero is erased, so the map holds only processes with open
            // connections.
            if (count != _state->per_process.end() && --count->second <= 0) _state->per_process.erase(count);
        }
        _state->open.erase(it);
    }
    _state.reset();
}

PeerLimiter::PeerLimiter(int per_process, Resolver resolve)
    : _per_process(per_process), _resolve(std::move(resolve)), _state(std::make_shared<PeerSlot::State>()) {}

std::optional<PeerSlot> PeerLimiter::admit(const net::Socket& connection) {
    return admit(peer_owner::endpoints_of(connection));
}

std::optional<PeerSlot> PeerLimiter::admit(const std::optional<peer_owner::Endpoints>& connection) {
    // Callers are the accepting threads; look-ups happen under the lock, so
    // they run one at a time and only while many connections are open.
    std::lock_guard lock(_state->mutex);
    PeerSlot::State::Entry entry{connection, false, std::nullopt};
    // With a bound of 96, the first 96 connections go in without a look-up; the 97th has them all
    // resolved.
    if (static_cast<int>(_state->open.size()) >= _per_process && connection) {
        std::vector<std::uint64_t> ids;
        std::vector<peer_owner::Endpoints> ends;
        for (auto& [id, open] : _state->open) {
            if (open.resolved || !open.endpoints) continue;
            ids.push_back(id);
            ends.push_back(*open.endpoints);
        }
        ends.push_back(*connection);
        std::vector<std::optional<peer_owner::ProcessKey>> owners = _resolve(ends);
        // A short answer is padded with "unknown", which keeps the indexing below in range.
        owners.resize(ends.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            PeerSlot::State::Entry& open = _state->open[ids[i]];
            // Set even when no process was found, so the look-up is not repeated.
            open.resolved = true;
            open.process = owners[i];
            if (open.process) ++_state->per_process[*open.process];
        }
        entry.resolved = true;
        // The new connection was added to `ends` last, so its owner is last too.
        entry.process = owners.back();
        if (entry.process) {
            auto count = _state->per_process.find(*entry.process);
            // Refused before anything is recorded for it; the owners just found for the others are
            // kept.
            if (count != _state->per_process.end() && count->second >= _per_process) return std::nullopt;
            ++_state->per_process[*entry.process];
        }
    }
    std::uint64_t id = _state->next_id++;
    _state->open.emplace(id, std::move(entry));
    return PeerSlot(_state, id);
}

int PeerLimiter::open() const {
    std::lock_guard lock(_state->mutex);
    return static_cast<int>(_state->open.size());
}

}  // namespace tolvaro::server
