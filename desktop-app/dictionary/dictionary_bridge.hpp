#pragma once

#include "dictionary/session_client.hpp"
#include "net/http_client.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvaro {

// Reads and inserts rows of the backend's `words` table on behalf of the user
// signed in to the web app. Safe to use from several threads at once.
class DictionaryBridge {
public:
    static constexpr double CACHE_TTL_SECONDS = 15.0;
    static constexpr double LIST_TIMEOUT_SECONDS = 4.0;
    static constexpr double INSERT_TIMEOUT_SECONDS = 5.0;

    // Seconds on a monotonic clock; tests pass their own.
    using Clock = std::function<double()>;
    // (success, outcome code): nothing on success, else "no_session",
    // "session_expired" (401), "duplicate" (the word is there already, 409
    // included), "daily_limit", "connection_error", "timeout" (the row may
    // have landed) or "Sunucu hatasi (<status>)".
    using AddResult = std::pair<bool, std::optional<std::string>>;

    DictionaryBridge();
    explicit DictionaryBridge(Clock clock);

    // The user's saved rows (each with `english`); falls back to the last
    // fetched rows, possibly none, on any failure.
    std::vector<nlohmann::json> load_words();

    AddResult add_word(const std::string& english, const std::string& turkish, const std::string& example,
                       const std::string& level, const std::string& category, const std::string& language,
                       const std::string& word_type);

private:
    net::HeaderList _headers(const session_client::DictionaryTarget& target, const std::string& access_token,
                             const net::HeaderList& extra = {}) const;
    // The cached rows when they were fetched for `owner` (any owner when
    // nothing is given), else none.
    std::vector<nlohmann::json> _cached_rows(const std::optional<std::string>& owner = std::nullopt);
    // load_words with the session the caller already holds, or its own when none.
    std::vector<nlohmann::json> _load_words(std::optional<nlohmann::json> session);

    Clock _clock;
    std::mutex _mutex;  // guards the three _cache fields, never held across a request
    std::vector<nlohmann::json> _cache;
    std::optional<double> _cache_time;  // when the cached fetch began; unset counts as expired
    // Whose rows the cache holds (the place and the user): a session that
    // names another backend or user never sees them.
    std::string _cache_owner;
};

}  // namespace tolvaro
