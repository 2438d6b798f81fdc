#pragma once

#include "common/types.hpp"
#include "dictionary/session_client.hpp"
#include "net/http_client.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>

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
    DictionaryBridge();
    explicit DictionaryBridge(Clock clock);

    // The user's saved words, lower-cased (a row without a text `english`
    // gives ""); falls back to the last fetched words, possibly none, on any
    // failure.
    SavedWords load_words();

    // Never `busy`: that one is the engine's.
    SaveResult add_word(const NewWord& word);

private:
    net::HeaderList _headers(const session_client::DictionaryTarget& target, const std::string& access_token,
                             const net::HeaderList& extra = {}) const;
    // The cached words when they were fetched for `owner` (any owner when
    // nothing is given), else none.
    SavedWords _cached_words(const std::optional<std::string>& owner = std::nullopt);
    // load_words with the session the caller already holds, or its own when none.
    SavedWords _load_words(std::optional<nlohmann::json> session);

    Clock _clock;
    std::mutex _mutex;  // guards the three _cache fields, never held across a request
    SavedWords _cache;
    std::optional<double> _cache_time;  // when the cached fetch began; unset counts as expired
    // Whose rows the cache holds (the place and the user): a session that
    // names another backend or user never sees them.
    std::string _cache_owner;
};

}  // namespace tolvaro
