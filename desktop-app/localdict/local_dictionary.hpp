#pragma once

#include "localdict/rest_query.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct sqlite3;

namespace tolvaro::localdict {

inline constexpr const char* DICTIONARY_FILE_NAME = "dictionary.sqlite3";
// The schema this build writes; older files are upgraded step by step.
inline constexpr int SCHEMA_VERSION = 2;
// How long a write waits for another process's transaction to end.
inline constexpr std::chrono::milliseconds BUSY_TIMEOUT{5'000};
inline constexpr int DEFAULT_DAILY_CAPTURE_LIMIT = 50;

// One REST request on one table, as the server received it.
struct RestRequest {
    std::string method;  // GET, HEAD, POST, PATCH or DELETE
    std::string table;
    QueryParams params;  // decoded, in request order
    std::string prefer;  // the Prefer header
    bool single_object = false;  // Accept: application/vnd.pgrst.object+json
    std::string body;    // JSON text of POST and PATCH
};

struct RestReply {
    int status = 200;
    std::string body;           // JSON text, or empty
    std::string content_range;  // empty when the reply has none
};

struct LocalUser {
    std::string id;
    std::int64_t created_at = 0;  // microseconds since the epoch
};

// The dictionary kept on this computer: words, review state, review log and
// review settings of every local user in one SQLite file (WAL journal), with
// the rules of the backend schema (per-user rows, the case-insensitive
// duplicate, the daily capture limit, the review trigger, the cascade).
//
// The file is the user's: it is never replaced, moved or emptied. A file
// that is damaged, unreadable, of a newer schema or not writable is kept as
// it is and the store refuses what it cannot do with a Turkish message
// naming the file (503 on the REST interface). Thread-safe: one connection
// behind a lock; other processes on the same file wait up to BUSY_TIMEOUT.
class LocalDictionary {
public:
    enum class Health { ok, read_only, damaged, unavailable };

    // Opens (or creates) DICTIONARY_FILE_NAME in `folder` and brings its
    // schema up to date. Never null; see health().
    static std::unique_ptr<LocalDictionary> open(const std::filesystem::path& folder);
    ~LocalDictionary();
    LocalDictionary(const LocalDictionary&) = delete;
    LocalDictionary& operator=(const LocalDictionary&) = delete;

    Health health() const;
    // Why the store is not fully usable (Turkish, names the file); empty when ok.
    std::string problem() const;
    const std::filesystem::path& file() const { return _file; }

    // Answers one REST request as `user_id` (nothing: an anonymous caller).
    RestReply rest(const std::optional<std::string>& user_id, const RestRequest& request);

    // A new local user, or the error in PostgREST's form.
    std::variant<LocalUser, RestError> create_user();
    // The user, nothing when there is none, or the error.
    std::variant<std::optional<LocalUser>, RestError> find_user(const std::string& id);
    // The user of this OS account that the engine and the web app share;
    // created at the first call, its id kept in the file.
    std::variant<LocalUser, RestError> default_user();

    // The SQLite connection (defined with the store).
    class Connection;

private:
    explicit LocalDictionary(std::filesystem::path file);
    void _open();
    bool _upgrade();
    RestError _store_error(int code, const std::string& what);
    void _set_problem(Health health, std::string message);
    RestError _refusal() const;

    std::filesystem::path _file;
    mutable std::mutex _mutex;
    std::unique_ptr<Connection> _db;
    Health _health = Health::unavailable;
    std::string _problem;
};

}  // namespace tolvaro::localdict
