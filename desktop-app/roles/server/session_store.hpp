#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>

namespace tolvaro::server {

// The session the web app last pushed; each field is the JSON value sent
// (a string in practice) or null. Lives in memory only.
struct ActiveSession {
    nlohmann::ordered_json access_token;
    nlohmann::ordered_json user_id;
};

// The default local user's session from the dictionary on this computer.
struct LocalSession {
    std::string access_token;
    std::string user_id;
};

// Both fields are read and replaced under one lock, so a reader never sees
// one field of an old session beside one of a new one.
class SessionStore {
public:
    ActiveSession get() const {
        std::lock_guard lock(_mutex);
        return _session;
    }
    void replace(ActiveSession session) {
        std::lock_guard lock(_mutex);
        _session = std::move(session);
    }

private:
    mutable std::mutex _mutex;
    ActiveSession _session;
};

}  // namespace tolvaro::server
