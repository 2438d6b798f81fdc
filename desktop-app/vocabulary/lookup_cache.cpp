#include "vocabulary/lookup_cache.hpp"

#include "common/logging.hpp"
#include "common/utf8_path.hpp"
#include "startup/runtime_paths.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace tolvaro {
namespace {

const logging::Logger LOG("lookup_cache");

// How long a look-up waits for a file another program holds; one that waited
// in vain sends the others to the network for BUSY_RETRY_SECONDS, so a
// capture pays the wait once and not once per word.
constexpr int BUSY_TIMEOUT_MS = 2000;
constexpr std::int64_t BUSY_RETRY_SECONDS = 30;
constexpr std::int64_t SECONDS_PER_DAY = 24 * 60 * 60;

const char* KIND_TRANSLATION = "translation";
const char* KIND_DICTIONARY = "dictionary";

// The id grows with every store (a replaced entry gets a new one), so id
// order is store order: the oldest entries are the lowest ids.
const char* SCHEMA = R"(
CREATE TABLE IF NOT EXISTS lookups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    word TEXT NOT NULL,
    target TEXT NOT NULL,
    value TEXT NOT NULL,
    stored_at INTEGER NOT NULL,
    UNIQUE (kind, word, target)
);)";

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteCloser>;
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The file cannot be read as a cache: set it aside and start a new one.
// Anything else (a full or read-only disk) leaves the file alone.
bool is_unreadable(int code, const fs::path& file) {
    std::error_code ec;
    switch (code & 0xff) {
        case SQLITE_CANTOPEN:
            return fs::exists(file, ec) && !fs::is_regular_file(file, ec);
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_PERM:
        case SQLITE_AUTH:
        case SQLITE_SCHEMA:
        case SQLITE_ERROR:  // a table of another shape under our name
            return true;
        default:
            return false;
    }
}

// A reset statement, ready for the next binding, at the end of every use.
// Its scope must end before a failure is handled: that may close the
// connection, which frees every statement with it. It reads the handle
// from the connection's own record, so a use that outlives it is a use
// after free in this file (which AddressSanitizer sees), not only inside
// SQLite (which it does not).
class Use {
public:
    explicit Use(const StatementPtr& s) : _s(s) {}
    ~Use() {
        sqlite3_reset(_s.get());
        sqlite3_clear_bindings(_s.get());
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    sqlite3_stmt* get() const { return _s.get(); }

private:
    const StatementPtr& _s;
};

bool is_busy(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

void bind_text(sqlite3_stmt* s, int index, const std::string& text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string column_text(sqlite3_stmt* s, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column))) : std::string();
}

}  // namespace

struct LookupCache::Db {
    SqlitePtr handle;
    StatementPtr get, put, newest_beyond, drop_up_to;
    std::string error;  // the last failure's text
    int code = SQLITE_OK;

    bool exec(const char* sql) {
        char* message = nullptr;
        code = sqlite3_exec(handle.get(), sql, nullptr, nullptr, &message);
        if (code != SQLITE_OK) error = message ? message : sqlite3_errstr(code);
        sqlite3_free(message);
        return code == SQLITE_OK;
    }
    bool prepare(const char* sql, StatementPtr& out) {
        sqlite3_stmt* s = nullptr;
        code = sqlite3_prepare_v3(handle.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
        out.reset(s);
        if (code != SQLITE_OK) error = sqlite3_errmsg(handle.get());
        return code == SQLITE_OK;
    }
    // One step of a statement: SQLITE_ROW, SQLITE_DONE, or a failure kept in code and error.
    int step(sqlite3_stmt* s) {
        int rc = sqlite3_step(s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            code = sqlite3_extended_errcode(handle.get());
            error = sqlite3_errmsg(handle.get());
        }
        return rc;
    }
    // A single text answer of `sql`, or "" with code set on failure.
    std::string scalar(const char* sql) {
        StatementPtr s;
        if (!prepare(sql, s)) return {};
        if (step(s.get()) != SQLITE_ROW) return {};
        return column_text(s.get(), 0);
    }

    // Opens or creates the file and checks that it reads as a cache.
    bool open(const std::string& path) {
        sqlite3* raw = nullptr;
        code = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        handle.reset(raw);
        if (code != SQLITE_OK) {
            error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(code);
            return false;
        }
        sqlite3_extended_result_codes(handle.get(), 1);
        if (sqlite3_db_readonly(handle.get(), "main") == 1) {
            code = SQLITE_READONLY;
            error = "the file cannot be written";
            return false;
        }
        sqlite3_busy_timeout(handle.get(), BUSY_TIMEOUT_MS);
        // Reading the header first: a file that is no database fails here.
        const std::string mode = scalar("PRAGMA journal_mode=WAL");
        if (code != SQLITE_OK) return false;
        if (mode != "wal") {
            code = SQLITE_READONLY;
            error = "cannot switch to the WAL journal (" + mode + ")";
            return false;
        }
        // WAL commits need no sync of their own; a crash loses at most the
        // last entries, which are only a cache.
        if (!exec("PRAGMA synchronous=NORMAL") || !exec(SCHEMA)) return false;
        const std::string check = scalar("PRAGMA quick_check");
        if (code != SQLITE_OK) return false;
        if (check != "ok") {
            code = SQLITE_CORRUPT;
            error = "integrity check: " + check;
            return false;
        }
        return prepare("SELECT value, stored_at FROM lookups WHERE kind = ?1 AND word = ?2 AND target = ?3", get) &&
               prepare("INSERT OR REPLACE INTO lookups (kind, word, target, value, stored_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5)",
                       put) &&
               prepare("SELECT id FROM lookups ORDER BY id DESC LIMIT 1 OFFSET ?1", newest_beyond) &&
               prepare("DELETE FROM lookups WHERE id <= ?1", drop_up_to);
    }
};

LookupCache::LookupCache(std::string path, int days, LookupCacheOptions options)
    : _path(std::move(path)), _days(days), _options(std::move(options)), _off(days <= 0) {}

LookupCache::~LookupCache() = default;

std::shared_ptr<LookupCache> LookupCache::in_user_data(int days) {
    if (days <= 0) return nullptr;
    std::string error;
    auto dir = runtime_paths::user_data_dir(&error);
    if (!dir) {
        LOG.warning("No lookup cache: " + error);
        return nullptr;
    }
    return std::make_shared<LookupCache>(utf8_string(utf8_path(*dir) / LOOKUP_CACHE_FILE_NAME), days);
}

bool LookupCache::enabled() const {
    std::lock_guard lock(_mutex);
    return !_off;
}

std::int64_t LookupCache::_now() const {
    if (_options.now) return _options.now();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void LookupCache::_turn_off_locked(const std::string& why) {
    if (_off) return;
    _off = true;
    _db.reset();
    LOG.warning("Lookup cache off for this run: " + why);
}

bool LookupCache::_open_locked() {
    std::error_code ec;
    const fs::path file = utf8_path(_path);
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    auto db = std::make_unique<Db>();
    if (db->open(_path)) {
        _db = std::move(db);
        _prune_locked();
        return _db != nullptr;
    }
    if (is_busy(db->code)) {
        _busy_locked(Access::read, db->error);
        return false;
    }
    if (!fs::exists(file, ec) || !is_unreadable(db->code, file)) {
        _turn_off_locked(_path + ": " + db->error);
        return false;
    }
    const std::string first_error = db->error;
    db.reset();
    const std::string aside = _path + ".corrupt";
    fs::rename(file, utf8_path(aside), ec);
    if (ec) {
        _turn_off_locked(_path + " is unreadable (" + first_error + ") and cannot be set aside: " + ec.message());
        return false;
    }
    // The journal files belong to the old file.
    fs::remove(utf8_path(_path + "-wal"), ec);
    fs::remove(utf8_path(_path + "-shm"), ec);
    LOG.warning("Lookup cache " + _path + " is unreadable (" + first_error + "); set aside as " + aside +
                ", starting a new one");
    _set_aside_once = true;
    _entries = 0;
    db = std::make_unique<Db>();
    if (!db->open(_path)) {
        _turn_off_locked(_path + ": " + db->error);
        return false;
    }
    _db = std::move(db);
    return true;
}

bool LookupCache::_ready_locked(Access access) {
    if (_off) return false;
    // Waited for once already: the others of this spell go to the network at once.
    if (_now() < (access == Access::read ? _reads_busy_until : _writes_busy_until)) return false;
    return _db || _open_locked();
}

void LookupCache::_busy_locked(Access access, const std::string& what) {
    // What stops reading (an exclusive lock) stops writing too; another
    // program's write only stops ours.
    _writes_busy_until = _now() + BUSY_RETRY_SECONDS;
    if (access == Access::read) _reads_busy_until = _writes_busy_until;
    if (_busy_warned) return;
    _busy_warned = true;
    LOG.warning("Lookup cache " + _path + " is held by another program (" + what +
                "); look-ups go to the network until it is free");
}

void LookupCache::_failed_locked(Access access, int code, std::string what) {
    if (is_busy(code)) {
        _busy_locked(access, what);
        return;
    }
    const std::string why = _path + ": " + what;
    const int primary = code & 0xff;
    if ((primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) && !_set_aside_once) {
        // Damaged under us: the same path as a damaged file at the start, once.
        _db.reset();
        _open_locked();
        return;
    }
    _turn_off_locked(why);
}

std::optional<std::string> LookupCache::_get_locked(const std::string& kind, const std::string& word,
                                                    const std::string& target, std::int64_t* age) {
    if (!_ready_locked(Access::read)) return std::nullopt;
    int rc = SQLITE_OK;
    std::optional<std::string> value;
    {
        Use use(_db->get);
        bind_text(use.get(), 1, kind);
        bind_text(use.get(), 2, word);
        bind_text(use.get(), 3, target);
        rc = _db->step(use.get());
        if (rc == SQLITE_ROW) {
            *age = _now() - sqlite3_column_int64(use.get(), 1);
            value = column_text(use.get(), 0);
        }
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        _failed_locked(Access::read, _db->code, _db->error);
        return std::nullopt;
    }
    if (_reads_busy_until != 0) {
        _reads_busy_until = 0;
        _busy_warned = false;
    }
    return value;
}

void LookupCache::_put_locked(const std::string& kind, const std::string& word, const std::string& target,
                              const std::string& value) {
    if (!_ready_locked(Access::write)) return;
    int rc = SQLITE_OK;
    {
        Use use(_db->put);
        bind_text(use.get(), 1, kind);
        bind_text(use.get(), 2, word);
        bind_text(use.get(), 3, target);
        bind_text(use.get(), 4, value);
        sqlite3_bind_int64(use.get(), 5, _now());
        rc = _db->step(use.get());
    }
    if (rc != SQLITE_DONE) {
        _failed_locked(Access::write, _db->code, _db->error);
        return;
    }
    _busy_warned = false;
    // Counted as new even when it replaced one: an early prune only recounts.
    if (++_entries > _options.max_entries) _prune_locked();
}

void LookupCache::_prune_locked() {
    if (!_db) return;
    std::int64_t newest_dropped = -1;
    int rc = SQLITE_OK;
    {
        Use use(_db->newest_beyond);
        sqlite3_bind_int64(use.get(), 1, std::max<std::int64_t>(0, _options.max_entries));
        rc = _db->step(use.get());
        if (rc == SQLITE_ROW) newest_dropped = sqlite3_column_int64(use.get(), 0);
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        _failed_locked(Access::read, _db->code, _db->error);
        return;
    }
    if (newest_dropped >= 0) {
        {
            Use use(_db->drop_up_to);
            sqlite3_bind_int64(use.get(), 1, newest_dropped);
            rc = _db->step(use.get());
        }
        if (rc != SQLITE_DONE) {
            _failed_locked(Access::write, _db->code, _db->error);
            return;
        }
    }
    const std::string count = _db->scalar("SELECT COUNT(*) FROM lookups");
    if (_db->code != SQLITE_OK) {
        _failed_locked(Access::read, _db->code, _db->error);
        return;
    }
    _entries = std::stoll(count);
}

std::optional<std::string> LookupCache::translation(const std::string& word, const std::string& target) {
    std::lock_guard lock(_mutex);
    std::int64_t age = 0;
    auto value = _get_locked(KIND_TRANSLATION, word, target, &age);
    // Expired, or an empty text kept by an older version: asked again, then replaced.
    if (!value || value->empty() || age >= static_cast<std::int64_t>(_days) * SECONDS_PER_DAY) return std::nullopt;
    return value;
}

void LookupCache::store_translation(const std::string& word, const std::string& target,
                                    const std::string& translation) {
    // An empty text is a service's failure, not a translation.
    if (translation.empty()) return;
    std::lock_guard lock(_mutex);
    _put_locked(KIND_TRANSLATION, word, target, translation);
}

std::optional<DictionaryFields> LookupCache::dictionary(const std::string& word) {
    std::lock_guard lock(_mutex);
    std::int64_t age = 0;
    auto value = _get_locked(KIND_DICTIONARY, word, "", &age);
    if (!value) return std::nullopt;
    const nlohmann::json j = nlohmann::json::parse(*value, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    DictionaryFields fields;
    fields.found = j.value("found", false);
    const std::int64_t ttl = static_cast<std::int64_t>(_days) * SECONDS_PER_DAY;
    if (age >= (fields.found ? ttl : std::min(ttl, NO_ENTRY_TTL_SECONDS))) return std::nullopt;
    if (!fields.found) return fields;
    fields.type = j.value("type", "");
    fields.definition = j.value("definition", "");
    fields.example = j.value("example", "");
    fields.phonetic = j.value("phonetic", "");
    return fields;
}

void LookupCache::store_dictionary(const std::string& word, const DictionaryFields& fields) {
    nlohmann::json j = {{"found", fields.found}};
    if (fields.found) {
        j["type"] = fields.type;
        j["definition"] = fields.definition;
        j["example"] = fields.example;
        j["phonetic"] = fields.phonetic;
    }
    std::lock_guard lock(_mutex);
    _put_locked(KIND_DICTIONARY, word, "", j.dump());
}

}  // namespace tolvaro
