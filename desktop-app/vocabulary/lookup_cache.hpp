#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct sqlite3;

namespace tolvaro {

// Entries kept at most; the oldest stored go first.
inline constexpr std::int64_t LOOKUP_CACHE_MAX_ENTRIES = 100000;
inline constexpr int DEFAULT_LOOKUP_CACHE_DAYS = 30;
// A dictionary's "no entry" is asked again after a day: entries get added.
inline constexpr std::int64_t NO_ENTRY_TTL_SECONDS = 24 * 60 * 60;
inline constexpr const char* LOOKUP_CACHE_FILE_NAME = "lookup_cache.sqlite3";

// What the dictionary said about a word: its four fields, or that it has no
// entry (all four empty then).
struct DictionaryFields {
    bool found = false;
    std::string type, definition, example, phonetic;
};

struct LookupCacheOptions {
    std::int64_t max_entries = LOOKUP_CACHE_MAX_ENTRIES;
    // Seconds since the epoch; tests give a clock of their own.
    std::function<std::int64_t()> now;
};

// Word translations (per target language) and dictionary answers that
// outlive the process, in one SQLite file (WAL journal). Only successful
// answers go in. Nothing here fails the caller: a corrupt or unreadable file
// is set aside as "<file>.corrupt" and a new one started; a disk that cannot
// be written (full, read-only) turns the cache off for the rest of the run,
// each with one warning; a file another program holds locked past the busy
// time-out only sends that look-up to the network (one warning per spell).
// An empty translation is neither stored nor answered (older files may hold
// some). The file is opened at the first use, on the
// caller's (worker) thread. Thread-safe; the lock is held for local file
// access only.
class LookupCache {
public:
    // `days` 0 (or less) turns the cache off: the file is never touched.
    LookupCache(std::string path, int days, LookupCacheOptions options = {});
    ~LookupCache();
    LookupCache(const LookupCache&) = delete;
    LookupCache& operator=(const LookupCache&) = delete;

    // `lookup_cache_days` days in the user-data folder; nothing when the days
    // are 0 or the folder is unknown.
    static std::shared_ptr<LookupCache> in_user_data(int days);

    // Still on for this run (false once turned off by a failure).
    bool enabled() const;
    const std::string& path() const { return _path; }

    std::optional<std::string> translation(const std::string& word, const std::string& target);
    void store_translation(const std::string& word, const std::string& target, const std::string& translation);
    std::optional<DictionaryFields> dictionary(const std::string& word);
    void store_dictionary(const std::string& word, const DictionaryFields& fields);

private:
    struct Db;
    enum class Access { read, write };

    bool _ready_locked(Access access);
    bool _open_locked();
    void _turn_off_locked(const std::string& why);
    // Another program holds the file past the busy time-out: this look-up
    // misses, the cache stays on.
    void _busy_locked(Access access, const std::string& what);
    // After a failed step: sets a corrupt file aside (and starts anew) or turns the cache off.
    // Takes its arguments by value: callers pass `_db`'s own, and `_db` may go here.
    void _failed_locked(Access access, int code, std::string what);
    // The stored value and its age in seconds.
    std::optional<std::string> _get_locked(const std::string& kind, const std::string& word,
                                           const std::string& target, std::int64_t* age);
    void _put_locked(const std::string& kind, const std::string& word, const std::string& target,
                     const std::string& value);
    void _prune_locked();
    std::int64_t _now() const;

    std::string _path;
    int _days;
    LookupCacheOptions _options;
    mutable std::mutex _mutex;
    std::unique_ptr<Db> _db;
    bool _off = false;
    bool _set_aside_once = false;
    // After a busy time-out the file is left alone until then (seconds of `_now()`).
    std::int64_t _reads_busy_until = 0, _writes_busy_until = 0;
    bool _busy_warned = false;     // this busy spell has had its warning
    std::int64_t _entries = 0;  // at least the rows in the file; recounted when over the bound
};

}  // namespace tolvaro
