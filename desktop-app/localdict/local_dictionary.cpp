/*
 * Answers REST-style requests on a SQLite dictionary file, with status codes and error bodies
 * worded like those of a PostgreSQL backend. Opening the file checks it and brings its schema up
 * to date, and the outcome is kept as a health value that decides whether later calls may read,
 * write or do neither. A request is first checked against the table description, the caller and
 * the grants, then runs under the store's mutex inside one transaction on a single connection.
 * Problems with the request travel as returned RestError values, while SQLite failures are
 * recorded on the Operation. A write is rolled back on either, and a failure that shows damage
 * swaps the connection for a read-only one.
 */
#include "localdict/local_dictionary.hpp"

#include "common/logging.hpp"
#include "common/utf8_path.hpp"
#include "localdict/schema.hpp"
#include "localdict/text_case.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace tolvaro::localdict {
namespace {

using Json = nlohmann::json;
using Row = std::vector<Value>;

const logging::Logger LOG("localdict");

// Prepared statements kept per connection; past this many the cache starts over.
constexpr std::size_t MAX_CACHED_STATEMENTS = 128;

RestError make_error(int status, std::string code, std::string message, std::optional<std::string> details = std::nullopt,
                     std::optional<std::string> hint = std::nullopt) {
    return {status, std::move(code), std::move(message), std::move(details), std::move(hint)};
}

// Wraps the name as it stands, without doubling a quote inside it. The callers pass names taken
// from the Table descriptions, while text from a request reaches SQLite as a bound value.
std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Strips the space character alone, so a tab or a line break counts as content. Empty or all-space
// input gives an empty string, which is what the not_blank check looks for.
std::string trim_spaces(std::string_view text) {
    std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos) return {};
    return std::string(text.substr(begin, text.find_last_not_of(' ') - begin + 1));
}

// LIKE as PostgreSQL matches it: % any run, _ one character (code point),
// backslash escapes; case-sensitive unless asked.
bool like_match(std::string_view text, std::string_view pattern) {
    // Bytes in the code point that starts at s[i], judged by its lead byte: 0x41 gives 1 and 0xC5
    // gives 2. The result is cut to what is left of the string, so a sequence broken off at the
    // end cannot lead past it.
    auto next_length = [](std::string_view s, std::size_t i) -> std::size_t {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        return std::min(n, s.size() - i);
    };
    // star_p is the pattern position just after the last % seen, and star_t is where the text
    // taken by that % ends so far. npos means there has been no % to fall back on.
    std::size_t t = 0, p = 0, star_p = std::string_view::npos, star_t = 0;
    while (t < text.size()) {
        // A % first takes nothing and grows only when the rest fails to match. With text "abcb"
        // and pattern "%b", the b at index 1 matches but leaves "cb" over, so the run grows until
        // the b at index 3 ends both strings.
        if (p < pattern.size() && pattern[p] == '%') {
            star_p = ++p;
            star_t = t;
            continue;
        }
        if (p < pattern.size()) {
            std::size_t pp = p;
            // For an escape, pp points at the escaped character while p stays on the backslash.
            // The wildcard tests look at pattern[p], so \% and \_ compare as plain characters. A
            // backslash at the very end of the pattern matches itself.
            if (pattern[pp] == '\\' && pp + 1 < pattern.size()) ++pp;
            std::size_t tn = next_length(text, t);
            if (pattern[p] == '_' ) {
                t += tn;
                p += 1;
                continue;
            }
            std::size_t pn = next_length(pattern, pp);
            if (pn == tn && pattern.substr(pp, pn) == text.substr(t, tn)) {
                t += tn;
                p = pp + pn;
                continue;
            }
        }
        // Mismatch: without an earlier % the match has failed. Otherwise that % takes one more
        // code point and the pattern restarts right after it. Going back to the last % is enough,
        // because an earlier one could only hand over the same remaining text later.
        if (star_p == std::string_view::npos) return false;
        star_t += next_length(text, star_t);
        t = star_t;
        p = star_p;
    }
    while (p < pattern.size() && pattern[p] == '%') ++p;
    // The text is used up here, so what remains of the pattern may be nothing but % signs: empty
    // text matches "" and "%%" but not "_".
    return p == pattern.size();
}

// Behind tolvaro_like(text, pattern, ignore_case) in the SQL that where_clause builds. NULL on
// either side gives NULL rather than 0, so a row with a NULL column drops out of the plain filter
// and out of its NOT form alike.
void sql_like(sqlite3_context* context, int, sqlite3_value** args) {
    if (sqlite3_value_type(args[0]) == SQLITE_NULL || sqlite3_value_type(args[1]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    // The text is fetched before its byte count, because fetching may convert the value and the
    // count has to describe the converted form.
    auto text_of = [](sqlite3_value* v) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
    };
    std::string text = text_of(args[0]), pattern = text_of(args[1]);
    if (sqlite3_value_int(args[2]) != 0) {
        text = simple_lower(text);
        pattern = simple_lower(pattern);
    }
    sqlite3_result_int(context, like_match(text, pattern) ? 1 : 0);
}

// Bodies nest at most this deep: a text column keeps a nested value as its
// JSON text, and writing that text recurses once per level.
constexpr int MAX_BODY_NESTING = 64;

// How deep arrays and objects nest in JSON text (strings skipped).
int nesting_depth(std::string_view text) {
    // Counts brackets without pairing them, so the result means something only for well-formed
    // text; Json::parse judges the rest afterwards. For {"a":["["]} the result is 2, as the
    // bracket inside the string is skipped.
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// Extended result codes keep the primary code in their low byte: SQLITE_CORRUPT_INDEX is 779, and
// 779 & 0xff is 11, SQLITE_CORRUPT.
bool is_damage(int code) {
    int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

// One SQLite connection with its prepared statements.
class LocalDictionary::Connection {
public:
    // Does not throw when opening fails; code and error say why, and ok() has to be asked before
    // the connection is used. NOMUTEX leaves locking to the caller: one connection must not be
    // used by two threads at once, which LocalDictionary ensures by holding _mutex.
    Connection(const std::filesystem::path& file, int flags) {
        sqlite3* raw = nullptr;
        code = sqlite3_open_v2(utf8_string(file).c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
        _db = raw;
        if (code != SQLITE_OK) {
            // SQLite hands out a handle even for most failed opens, and it carries the message; it
            // is null when there was no memory for one. _db keeps the handle in both cases, so the
            // destructor can close it.
            error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(code);
            return;
        }
        sqlite3_extended_result_codes(_db, 1);
        // A statement that meets another process's lock waits this long before it fails with
        // SQLITE_BUSY, which _store_error reports as 55P03.
        sqlite3_busy_timeout(_db, static_cast<int>(BUSY_TIMEOUT.count()));
        // Functions belong to a connection, not to the file, so this runs for each new Connection,
        // including the read-only one opened on a damaged file. Without it a like or ilike filter
        // would fail to prepare.
        sqlite3_create_function(_db, "tolvaro_like", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sql_like, nullptr, nullptr);
    }
    ~Connection() {
        // Statements go before the handle: sqlite3_close_v2 on a connection with live statements
        // would put off the real close until the last of them is finalized.
        for (auto& [sql, statement] : _statements) sqlite3_finalize(statement);
        sqlite3_close_v2(_db);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // code is overwritten by later calls, so this speaks about the opening only when asked right
    // after construction.
    bool ok() const { return _db && code == SQLITE_OK; }
    sqlite3* get() const { return _db; }

    // Runs one or more statements separated by semicolons and stops at the first that fails. A
    // transaction begun by an earlier one stays open then, and the caller has to roll it back.
    // Success sets code to SQLITE_OK, so a caller that needs the code of an earlier failure copies
    // it before running ROLLBACK through here.
    bool exec(const char* sql) {
        char* message = nullptr;
        code = sqlite3_exec(_db, sql, nullptr, nullptr, &message);
        if (code != SQLITE_OK) {
            code = sqlite3_extended_errcode(_db);
            error = message ? message : sqlite3_errstr(code);
        }
        sqlite3_free(message);
        return code == SQLITE_OK;
    }

    // A cached statement for `sql`, reset and unbound; nullptr on failure.
    sqlite3_stmt* prepare(const std::string& sql) {
        // The same SQL text gives the same statement object, so it cannot be in use twice at once.
        // Reset ends a run that stopped on a row, and clearing the bindings keeps values of the
        // last caller out of this one.
        if (auto it = _statements.find(sql); it != _statements.end()) {
            sqlite3_reset(it->second);
            sqlite3_clear_bindings(it->second);
            return it->second;
        }
        // Starting over finalizes the whole cache, so a statement obtained earlier must not be
        // used after another prepare() call. The callers finish with one statement before they
        // prepare the next.
        if (_statements.size() >= MAX_CACHED_STATEMENTS) {
            for (auto& [text, statement] : _statements) sqlite3_finalize(statement);
            _statements.clear();
        }
        sqlite3_stmt* statement = nullptr;
        // No tail pointer is passed, so only the first statement in sql is compiled; scripts of
        // several statements have to go through exec().
        code = sqlite3_prepare_v3(_db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                                  nullptr);
        if (code != SQLITE_OK) {
            code = sqlite3_extended_errcode(_db);
            error = sqlite3_errmsg(_db);
            return nullptr;
        }
        _statements.emplace(sql, statement);
        return statement;
    }

    // SQLITE_ROW or SQLITE_DONE, anything else with code and error set.
    int step(sqlite3_stmt* statement) {
        // A failed statement is reset here, after its code and message are saved. After SQLITE_ROW
        // the reset is up to the caller, because a statement stopped on a row keeps its read
        // transaction open.
        int rc = sqlite3_step(statement);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            code = sqlite3_extended_errcode(_db);
            error = sqlite3_errmsg(_db);
            sqlite3_reset(statement);
        }
        return rc;
    }

    // Describe the last failure. A step that succeeds, or a statement found in the cache, leaves
    // old values standing, so read them only after a call has reported failure.
    int code = SQLITE_OK;
    std::string error;

private:
    sqlite3* _db = nullptr;
    std::map<std::string, sqlite3_stmt*> _statements;
};

namespace {

using Connection = LocalDictionary::Connection;

// index counts from 1. SQLITE_TRANSIENT makes SQLite copy the text at once, which matters because
// callers such as find_user bind a temporary Value that is gone before the statement runs.
void bind_value(sqlite3_stmt* statement, int index, const Value& value) {
    if (std::holds_alternative<std::monostate>(value)) sqlite3_bind_null(statement, index);
    else if (const auto* i = std::get_if<std::int64_t>(&value)) sqlite3_bind_int64(statement, index, *i);
    else if (const auto* d = std::get_if<double>(&value)) sqlite3_bind_double(statement, index, *d);
    else {
        const std::string& text = std::get<std::string>(value);
        sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
}

// A NULL column becomes an empty string. The result is a copy, since SQLite's own pointer ends
// with the next step or reset of the statement.
std::string column_text(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))) : std::string();
}

// The column's declared type picks the reading, not the type SQLite stored. NULL has to be tested
// first, because the numeric getters would turn it into 0. Types not named in the switch,
// timestamps among them, are read as 64-bit integers.
Value read_value(sqlite3_stmt* statement, int column, ColumnType type) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return Value();
    switch (type) {
        case ColumnType::float8: return Value(sqlite3_column_double(statement, column));
        case ColumnType::text:
        case ColumnType::uuid: return Value(column_text(statement, column));
        default: return Value(static_cast<std::int64_t>(sqlite3_column_int64(statement, column)));
    }
}

// Lists the columns in the order of table.columns. The other functions lean on this: in a Row read
// from the store, row[i] belongs to table.columns[i], which is also how filters and the select
// list address columns.
std::string all_columns(const Table& table) {
    std::string out;
    for (const Column& column : table.columns) {
        if (!out.empty()) out += ", ";
        out += quoted(column.name);
    }
    return out;
}

// row holds the whole table row, while select holds the column indexes the caller asked for. The
// keys come out in the order of select, not of the table.
void append_row_json(std::string& out, const Table& table, const std::vector<std::size_t>& select, const Row& row) {
    out += '{';
    for (std::size_t i = 0; i < select.size(); ++i) {
        if (i) out += ',';
        const Column& column = table.columns[select[i]];
        append_json_string(out, column.name);
        out += ':';
        append_json_value(out, column.type, row[select[i]]);
    }
    out += '}';
}

// The WHERE clause of the caller's rows matching the filters; its values in `args`.
std::string where_clause(const Table& table, const std::string& user_id, const Query& query, std::vector<Value>& args) {
    // The user id comes first in both the SQL and args, so reads, updates and deletes built on
    // this clause reach the caller's rows alone. Every later ? must be added in the same order as
    // its value. A created_at filter plus a negated two-value in filter on source ends in AND NOT
    // ("source" IN (?, ?)), with four args.
    args.push_back(Value(user_id));
    std::string sql = " WHERE \"user_id\" = ?";
    for (const Filter& filter : query.filters) {
        std::string column = quoted(table.columns[filter.column].name);
        std::string clause;
        // Comparing with a NULL column gives NULL, so such a row is left out, even for <> and for
        // a negated filter. at(0) throws if a filter arrives without its value.
        auto compare = [&](const char* op) {
            args.push_back(filter.values.at(0));
            clause = column + " " + op + " ?";
        };
        switch (filter.op) {
            case Filter::Op::eq: compare("="); break;
            case Filter::Op::neq: compare("<>"); break;
            case Filter::Op::gt: compare(">"); break;
            case Filter::Op::gte: compare(">="); break;
            case Filter::Op::lt: compare("<"); break;
            case Filter::Op::lte: compare("<="); break;
            case Filter::Op::like:
            case Filter::Op::ilike:
                args.push_back(Value(filter.pattern));
                clause = "tolvaro_like(" + column + ", ?, " + (filter.op == Filter::Op::ilike ? "1" : "0") + ")";
                break;
            case Filter::Op::is_null: clause = column + " IS NULL"; break;
            case Filter::Op::is_not_null: clause = column + " IS NOT NULL"; break;
            case Filter::Op::in:
                // An empty list matches no row, so the clause is the constant 0. Negated it
                // becomes NOT (0), and then the filter lets every row of the caller through.
                if (filter.values.empty()) {
                    clause = "0";
                    break;
                }
                clause = column + " IN (";
                for (std::size_t i = 0; i < filter.values.size(); ++i) {
                    clause += i ? ", ?" : "?";
                    args.push_back(filter.values[i]);
                }
                clause += ")";
                break;
        }
        sql += filter.negate ? " AND NOT (" + clause + ")" : " AND " + clause;
    }
    return sql;
}

// The place of NULLs is spelled out for each term, because SQLite by default sorts them as the
// smallest values while PostgreSQL sorts them as the largest. Without terms the clause is empty
// and the row order is left to SQLite.
std::string order_clause(const Table& table, const Query& query) {
    std::string sql;
    for (const OrderTerm& term : query.order) {
        sql += sql.empty() ? " ORDER BY " : ", ";
        sql += quoted(table.columns[term.column].name);
        sql += term.descending ? " DESC" : " ASC";
        sql += term.nulls_first ? " NULLS FIRST" : " NULLS LAST";
    }
    return sql;
}

bool bind_all(sqlite3_stmt* statement, const std::vector<Value>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) bind_value(statement, static_cast<int>(i + 1), args[i]);
    return true;
}

RestError permission_denied(const Table& table, bool anonymous) {
    return make_error(anonymous ? 401 : 403, "42501", "permission denied for table " + std::string(table.name));
}

// The plain wording refuses a row that is about to be written. The USING wording is for a merge
// that runs into a stored row belonging to someone else.
RestError policy_violation(const Table& table, bool using_expression = false) {
    return make_error(403, "42501",
                      std::string("new row violates row-level security policy") + (using_expression ? " (USING expression)" : "") +
                          " for table \"" + std::string(table.name) + "\"");
}

// NOT NULL and CHECK constraints of one row, in column order.
std::optional<RestError> constraint_error(const Table& table, const Row& row) {
    // NOT NULL is tested over the whole row before the first CHECK, so a null in the last column
    // is reported ahead of a range error in the first. One error is returned, not a list.
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        const Column& column = table.columns[i];
        // Identity columns get their value as the row is stored.
        if (column.not_null && !column.identity && std::holds_alternative<std::monostate>(row[i]))
            return make_error(400, "23502", "null value in column \"" + std::string(column.name) + "\" of relation \"" +
                                                std::string(table.name) + "\" violates not-null constraint");
    }
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        const Column& column = table.columns[i];
        bool bad = false;
        if (column.check.kind == Check::Kind::not_blank) {
            // A NULL passes both kinds of check, as it does in SQL: get_if gives a null pointer
            // here, and the range branch moves on to the next column.
            const auto* text = std::get_if<std::string>(&row[i]);
            bad = text && trim_spaces(*text).empty();
        } else if (column.check.kind == Check::Kind::range) {
            // Both bounds are inclusive: with a range of 1 to 4, the values 1 and 4 pass while 0
            // and 5 fail. NaN is refused wherever max is below 1e308, and a column with a higher
            // max accepts it.
            double value = 0;
            if (const auto* n = std::get_if<std::int64_t>(&row[i])) value = static_cast<double>(*n);
            else if (const auto* d = std::get_if<double>(&row[i])) value = *d;
            else continue;
            // NaN sorts above every number in PostgreSQL.
            bad = value != value ? column.check.max < 1e308 : value < column.check.min || value > column.check.max;
        }
        if (bad)
            return make_error(400, "23514", "new row for relation \"" + std::string(table.name) +
                                                "\" violates check constraint \"" + std::string(table.name) + "_" +
                                                std::string(column.name) + "_check\"");
    }
    return std::nullopt;
}

}  // namespace

LocalDictionary::LocalDictionary(std::filesystem::path file) : _file(std::move(file)) {}
// Defined here because deleting _db needs the complete Connection type, which this file supplies.
LocalDictionary::~LocalDictionary() = default;

// Returns a store even when the file could not be used; health() and problem() tell the outcome,
// and later calls answer with _refusal(). _open() and the helpers below it do not lock, so the
// mutex is taken here for them.
std::unique_ptr<LocalDictionary> LocalDictionary::open(const std::filesystem::path& folder) {
    std::unique_ptr<LocalDictionary> store(new LocalDictionary(folder / DICTIONARY_FILE_NAME));
    std::lock_guard lock(store->_mutex);
    store->_open();
    return store;
}

// Health can change after opening, when a later request meets damage, so this value and the
// problem text are copied out under the lock.
LocalDictionary::Health LocalDictionary::health() const {
    std::lock_guard lock(_mutex);
    return _health;
}

std::string LocalDictionary::problem() const {
    std::lock_guard lock(_mutex);
    return _problem;
}

// Call with _mutex held. The same text goes to the log, to problem() and into the body of refused
// requests, so it is worded for the user.
void LocalDictionary::_set_problem(Health health, std::string message) {
    _health = health;
    _problem = std::move(message);
    LOG.error(_problem);
}

// For use once _set_problem has run: _problem supplies the message, and a healthy store would give
// an empty one. Health values other than damaged and read_only get the code 58030.
RestError LocalDictionary::_refusal() const {
    const char* code = _health == Health::damaged ? "XX001" : _health == Health::read_only ? "25006" : "58030";
    return make_error(503, code, _problem);
}

// The steps run from least to most intrusive: file type, opening, integrity check, write access,
// then the schema upgrade. Each early return has set health and problem first. A missing file is
// not an error, as SQLite creates it, but the folder has to exist already.
void LocalDictionary::_open() {
    const std::string where = utf8_string(_file);
    std::error_code ec;
    auto status = std::filesystem::status(_file, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        return _set_problem(Health::unavailable, "Sözlük dosyası okunamıyor: " + where + " bir dosya değil. Dosyaya dokunulmadı.");
    _db = std::make_unique<Connection>(_file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!_db->ok())
        return _set_problem(Health::unavailable, "Sözlük dosyası açılamıyor: " + where + " (" + _db->error + "). Dosyaya dokunulmadı.");

    // Read before anything writes: a damaged file must stay as it is.
    bool damaged = false;
    // SQLite does not read the file when it opens it, so a file that is no database shows up here,
    // through prepare or step. quick_check(1) stops at the first fault and gives the single row
    // "ok" when it finds none.
    sqlite3_stmt* check = _db->prepare("PRAGMA quick_check(1)");
    int rc = check ? _db->step(check) : SQLITE_ERROR;
    if (rc == SQLITE_ROW) {
        damaged = column_text(check, 0) != "ok";
        sqlite3_reset(check);
    } else if (is_damage(_db->code)) {
        damaged = true;
    } else {
        // The message lives inside the connection, so it is copied before the connection is
        // destroyed.
        std::string reason = _db->error;
        _db.reset();
        return _set_problem(Health::unavailable, "Sözlük dosyası okunamıyor: " + where + " (" + reason + "). Dosyaya dokunulmadı.");
    }
    if (damaged) {
        // Read-only from here on, so nothing in this process can write to it.
        _db = std::make_unique<Connection>(_file, SQLITE_OPEN_READONLY);
        // If the damaged file still opens read-only, health is damaged and rest() goes on
        // answering reads. If it does not, unavailable turns reads away as well.
        return _set_problem(_db->ok() ? Health::damaged : Health::unavailable, "Sözlük dosyası bozuk: " + where +
                                                 ". Dosya olduğu gibi bırakıldı; kelime kaydetme kapalı. Dosyanın bir kopyasını "
                                                 "alıp onarın ya da bir yedeğini koyun, sonra Tolvaro'yu yeniden başlatın.");
    }
    // SQLite falls back to read-only access when a file opened for reading and writing may not be
    // written. The connection is kept for reading, and the upgrade is skipped because it would
    // have to write.
    if (sqlite3_db_readonly(_db->get(), "main") == 1)
        return _set_problem(Health::read_only, "Sözlük dosyasına yazılamıyor (yazma izni yok): " + where + ". Kelimeler okunabilir, yeni kelime kaydedilemez.");

    if (!_upgrade()) return;
    _health = Health::ok;
    _problem.clear();
}

// user_version holds the number of schema steps already applied. With a version of 2 and four
// steps, the loop runs steps[2] and steps[3] and records 3, then 4. False means that _set_problem
// has been called.
bool LocalDictionary::_upgrade() {
    const std::string where = utf8_string(_file);
    sqlite3_stmt* version_query = _db->prepare("PRAGMA user_version");
    if (!version_query || _db->step(version_query) != SQLITE_ROW) {
        _set_problem(Health::unavailable, "Sözlük dosyası okunamıyor: " + where + " (" + _db->error + "). Dosyaya dokunulmadı.");
        return false;
    }
    int version = sqlite3_column_int(version_query, 0);
    sqlite3_reset(version_query);
    auto steps = schema_steps();
    // A higher number than there are steps means the schema is unknown here, so the file is opened
    // to reading only. An equal number passes, and the loop below then has nothing to do.
    if (version > static_cast<int>(steps.size())) {
        _set_problem(Health::read_only, "Sözlük dosyası Tolvaro'nun daha yeni bir sürümüne ait: " + where +
                                            ". Bu sürüm dosyayı değiştirmez; kelime kaydetmek için Tolvaro'yu güncelleyin.");
        return false;
    }
    // Version 0 is what a new file has, but also any SQLite database that does not use
    // user_version. The number of schema objects tells them apart: a new file has none.
    if (version == 0) {
        sqlite3_stmt* tables = _db->prepare("SELECT count(*) FROM sqlite_schema");
        if (tables && _db->step(tables) == SQLITE_ROW && sqlite3_column_int(tables, 0) > 0) {
            sqlite3_reset(tables);
            _set_problem(Health::unavailable, "Sözlük dosyası bir Tolvaro sözlüğü değil: " + where +
                                                  ". Dosyaya dokunulmadı; başka bir yere taşıyıp Tolvaro'yu yeniden başlatın.");
            return false;
        }
        if (tables) sqlite3_reset(tables);
    }
    // Only a file known to be ours is written to, from here on.
    _db->exec("PRAGMA journal_mode=WAL");
    // A saved word is on the disk before the answer says so.
    _db->exec("PRAGMA synchronous=FULL");
    _db->exec("PRAGMA foreign_keys=ON");
    for (int next = version + 1; next <= static_cast<int>(steps.size()); ++next) {
        // The step and its new version number commit together, so an interrupted upgrade leaves
        // the file at the previous version. The pieces are joined as they are, so each step's
        // script has to end with a semicolon of its own.
        std::string script = std::string("BEGIN IMMEDIATE;") + steps[static_cast<std::size_t>(next - 1)] +
                             "PRAGMA user_version = " + std::to_string(next) + ";COMMIT;";
        if (!_db->exec(script.c_str())) {
            // Code and reason are saved before ROLLBACK runs, because exec() writes to the same
            // fields. Steps that committed earlier stay, so the next start goes on from the one
            // that failed.
            std::string reason = _db->error;
            int code = _db->code;
            _db->exec("ROLLBACK");
            Health health = is_damage(code) ? Health::damaged : Health::unavailable;
            _set_problem(health, "Sözlük dosyası " + std::to_string(next) + ". sürüme yükseltilemedi: " + where + " (" + reason +
                                     "). Kayıtlı kelimeler yerinde; Tolvaro'yu yeniden başlatınca yeniden denenir.");
            return false;
        }
        LOG.info("Sözlük dosyası " + std::to_string(next) + ". sürüme yükseltildi: " + where);
    }
    return true;
}

// A failed SQLite call as a REST error; damage turns the store read-only
// for the rest of the run.
RestError LocalDictionary::_store_error(int code, const std::string& what) {
    // Call with _mutex held. Damage is the one case that changes health; a full disk, a lock or a
    // failed write is reported for this request alone, and the next request tries again.
    const std::string where = utf8_string(_file);
    int primary = code & 0xff;
    if (is_damage(code)) {
        _db = std::make_unique<Connection>(_file, SQLITE_OPEN_READONLY);
        _set_problem(_db->ok() ? Health::damaged : Health::unavailable, "Sözlük dosyası bozuk: " + where +
                                          ". Dosya olduğu gibi bırakıldı; kelime kaydetme kapalı. Dosyanın bir kopyasını alıp onarın "
                                          "ya da bir yedeğini koyun, sonra Tolvaro'yu yeniden başlatın.");
        return make_error(503, "XX001", _problem, what);
    }
    // The comparison uses the primary code, so variants fall into the same case:
    // SQLITE_IOERR_WRITE is 778, and 778 & 0xff is 10, SQLITE_IOERR. Codes without a case of their
    // own answer 500 instead of 503.
    std::string message;
    std::string sqlstate = "58030";
    if (primary == SQLITE_FULL) {
        sqlstate = "53100";
        message = "Disk dolu: sözlüğe yazılamadı (" + where + "). Kayıtlı kelimeler yerinde; yer açıp yeniden deneyin.";
    } else if (primary == SQLITE_IOERR) {
        message = "Sözlük dosyasına yazılamadı: " + where + " (disk dolu ya da dosya büyüyemiyor olabilir). Kayıtlı kelimeler yerinde.";
    } else if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
        sqlstate = "55P03";
        message = "Sözlük dosyası başka bir işlem tarafından kilitli: " + where + ". Biraz sonra yeniden deneyin.";
    } else if (primary == SQLITE_READONLY) {
        sqlstate = "25006";
        message = "Sözlük dosyasına yazılamıyor (salt okunur): " + where + ".";
    } else {
        LOG.error("SQLite: " + what);
        return make_error(500, "XX000", "Sözlükte beklenmeyen bir hata oluştu: " + where, what);
    }
    LOG.error(message + " [" + what + "]");
    return make_error(503, sqlstate, message, what);
}

namespace {

// What one request does with the store, inside one transaction.
class Operation {
public:
    // Keeps references to the connection, the table and the user id, so all three have to outlive
    // the Operation.
    Operation(Connection& db, const Table& table, const std::string& user_id, std::int64_t now)
        : _db(db), _table(table), _user(user_id), _now(now) {}

    // Has to be looked at after each helper that returns an optional RestError: for those, nullopt
    // means both "done" and "SQLite failed", and this field tells which. Once it is set, the
    // transaction has to be rolled back.
    std::optional<int> failed_code;  // set when SQLite failed
    std::string failure;

    // The SQL must select all_columns() of this table, since values are read by position and
    // column type. No match gives an empty vector, and nullopt is kept for failure. The rows are
    // gathered in full first, so update_rows can change the table without disturbing a running
    // scan.
    std::optional<std::vector<Row>> select_rows(const std::string& sql, const std::vector<Value>& args) {
        sqlite3_stmt* statement = _prepare(sql);
        if (!statement) return std::nullopt;
        bind_all(statement, args);
        std::vector<Row> rows;
        for (;;) {
            int rc = _db.step(statement);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return _fail();
            Row row;
            row.reserve(_table.columns.size());
            for (std::size_t i = 0; i < _table.columns.size(); ++i)
                row.push_back(read_value(statement, static_cast<int>(i), _table.columns[i].type));
            rows.push_back(std::move(row));
        }
        sqlite3_reset(statement);
        return rows;
    }

    // Reads the first column of the first row. A query without a row counts as a failure, so the
    // SQL has to yield one in every case.
    std::optional<std::int64_t> count(const std::string& sql, const std::vector<Value>& args) {
        sqlite3_stmt* statement = _prepare(sql);
        if (!statement) return std::nullopt;
        bind_all(statement, args);
        if (_db.step(statement) != SQLITE_ROW) {
            _fail();
            return std::nullopt;
        }
        std::int64_t n = sqlite3_column_int64(statement, 0);
        sqlite3_reset(statement);
        return n;
    }

    // Runs a statement that returns no rows; the SQLite result code.
    int run(const std::string& sql, const std::vector<Value>& args) {
        // A failing step is returned but not put into failed_code, so that the caller can first
        // turn a broken constraint into an answer for the client. A failing prepare is recorded as
        // well as returned.
        sqlite3_stmt* statement = _prepare(sql);
        if (!statement) return _db.code;
        bind_all(statement, args);
        int rc = _db.step(statement);
        if (rc == SQLITE_DONE) {
            sqlite3_reset(statement);
            return SQLITE_OK;
        }
        if (rc == SQLITE_ROW) {
            sqlite3_reset(statement);
            return SQLITE_OK;
        }
        return _db.code;
    }

    // Three outcomes: nullopt when SQLite failed, an empty Row when the key is absent, or the row
    // itself. There is no filter on the user, so callers can tell a key held by someone else from
    // a free one. A second Operation is needed because select_rows decodes by its own table, and
    // its failure is copied back.
    std::optional<Row> row_by_key(const Table& table, const Value& key) {
        Operation other(_db, table, _user, _now);
        auto rows = other.select_rows("SELECT " + all_columns(table) + " FROM " + quoted(table.name) + " WHERE " +
                                          quoted(table.primary_key) + " = ?",
                                      {key});
        if (!rows) {
            failed_code = other.failed_code;
            failure = other.failure;
            return std::nullopt;
        }
        if (rows->empty()) return Row();
        return rows->front();
    }

    // The review rows' policy: the word must be the caller's.
    std::variant<bool, int> word_is_callers(const Value& word_id) {
        // Gives a bool when the lookup worked and an int when SQLite failed. A word that does not
        // exist gives false, just like another user's word, so the refusal does not reveal which
        // it was. Index 1 is the user_id column of words.
        const Table* words = find_table("words");
        auto row = row_by_key(*words, word_id);
        if (!row) return _db.code;
        return !row->empty() && std::get<std::string>((*row)[1]) == _user;
    }

    Connection& db() { return _db; }

    // Copies the state now, since the next call on the connection may overwrite it. Returning
    // nullopt_t lets functions with different optional types return the call directly.
    std::nullopt_t _fail() {
        failed_code = _db.code;
        failure = _db.error;
        return std::nullopt;
    }

private:
    sqlite3_stmt* _prepare(const std::string& sql) {
        sqlite3_stmt* statement = _db.prepare(sql);
        if (!statement) _fail();
        return statement;
    }

    Connection& _db;
    const Table& _table;
    const std::string& _user;
    std::int64_t _now;
};

// The outcome of one write: an error, or the rows it touched.
using WriteResult = std::variant<std::vector<Row>, RestError>;

// A column without a default becomes NULL, which constraint_error then refuses if the column is
// NOT NULL. The caller default means that a row sent without a user_id belongs to whoever sent it.
Value default_value(const Column& column, const std::string& user, std::int64_t now) {
    switch (column.default_kind) {
        case Default::caller: return Value(user);
        case Default::now: return Value(now);
        case Default::empty_text: return Value(std::string());
        case Default::integer: return Value(column.default_integer);
        case Default::none: break;
    }
    return Value();
}

std::optional<RestError> value_error(const std::variant<Value, ValueError>& converted) {
    if (const auto* error = std::get_if<ValueError>(&converted))
        return make_error(400, error->code, error->message);
    return std::nullopt;
}

// The body's keys as columns; identity columns cannot be written.
std::variant<std::vector<std::size_t>, RestError> body_columns(const Table& table, const std::vector<std::string>& keys,
                                                               bool update) {
    // The indexes come back in the order of keys; update_rows depends on this to pair given[i]
    // with keys[i]. The first unknown or identity column ends the request before a row is touched.
    std::vector<std::size_t> out;
    for (const std::string& key : keys) {
        auto index = column_index(table, key);
        if (!index)
            return make_error(400, "42703", "column \"" + key + "\" of relation \"" + std::string(table.name) + "\" does not exist");
        if (table.columns[*index].identity) {
            std::string details = "Column \"" + key + "\" is an identity column defined as GENERATED ALWAYS.";
            if (update) return make_error(400, "428C9", "column \"" + key + "\" can only be updated to DEFAULT", details);
            return make_error(400, "428C9", "cannot insert a non-DEFAULT value into column \"" + key + "\"", details,
                              "Use OVERRIDING SYSTEM VALUE to override.");
        }
        out.push_back(*index);
    }
    return out;
}

std::string text_of(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
    return "";
}

// Row-level security's check on a new row: the caller's, and for review rows
// on the caller's word.
std::optional<RestError> policy_error(Operation& op, const Table& table, const std::string& user, const Row& row) {
    // nullopt means the row is allowed, or that the word lookup failed, so callers test
    // op.failed_code next. A row with a NULL owner is refused like one with a foreign owner.
    std::size_t user_column = *column_index(table, "user_id");
    const auto* owner = std::get_if<std::string>(&row[user_column]);
    if (!owner || *owner != user) return policy_violation(table);
    if (table.owned_through_word) {
        const Value& word = row[*column_index(table, "word_id")];
        if (std::holds_alternative<std::monostate>(word)) return policy_violation(table);
        auto owned = op.word_is_callers(word);
        if (std::holds_alternative<int>(owned)) return std::nullopt;  // op.failed_code says why
        if (!std::get<bool>(owned)) return policy_violation(table);
    }
    return std::nullopt;
}

// The columns a stored row writes: all but identity ones, plus the word's key.
struct RowStatement {
    std::string columns, placeholders, assignments;
};

// Builds three lists in one column order, so the same row_args() result fits an INSERT and an
// UPDATE. Columns a and b give "a", "b" and ?, ? and "a" = ?, "b" = ?.
RowStatement row_statement(const Table& table) {
    RowStatement out;
    for (const Column& column : table.columns) {
        if (column.identity) continue;
        if (!out.columns.empty()) {
            out.columns += ", ";
            out.placeholders += ", ";
            out.assignments += ", ";
        }
        out.columns += quoted(column.name);
        out.placeholders += "?";
        out.assignments += quoted(column.name) + " = ?";
    }
    // english_key is stored beside the described columns and does not appear in replies. It holds
    // the lower-cased word, so spellings that differ only in case collide. It comes last here and
    // must come last in row_args() too.
    if (table.name == "words") {
        out.columns += ", \"english_key\"";
        out.placeholders += ", ?";
        out.assignments += ", \"english_key\" = ?";
    }
    return out;
}

std::vector<Value> row_args(const Table& table, const Row& row) {
    std::vector<Value> args;
    for (std::size_t i = 0; i < table.columns.size(); ++i)
        if (!table.columns[i].identity) args.push_back(row[i]);
    // The key is worked out afresh from column 2 on each write, so it follows a changed word. That
    // column has to hold text at this point, since std::get throws on a NULL.
    if (table.name == "words") args.push_back(Value(simple_lower(std::get<std::string>(row[2]))));
    return args;
}

// A refused constraint as the backend words it, or nothing for other failures.
std::optional<RestError> constraint_violation(int rc, const Table& table, const Row& row) {
    // Needs the extended code: a broken unique index is 2067, while the primary code 19 says only
    // that some constraint failed. The words case must come first, because the next test also
    // accepts SQLITE_CONSTRAINT_UNIQUE and would blame the primary key.
    if (rc == SQLITE_CONSTRAINT_UNIQUE && table.name == "words")
        return make_error(409, "23505", "duplicate key value violates unique constraint \"words_user_english_key\"",
                          "Key (user_id, lower(english))=(" + text_of(row[1]) + ", " +
                              simple_lower(text_of(row[2])) + ") already exists.");
    if (rc == SQLITE_CONSTRAINT_PRIMARYKEY || rc == SQLITE_CONSTRAINT_UNIQUE) {
        const Value& key = row[*column_index(table, table.primary_key)];
        return make_error(409, "23505", "duplicate key value violates unique constraint \"" + std::string(table.name) + "_pkey\"",
                          "Key (" + std::string(table.primary_key) + ")=(" + text_of(key) + ") already exists.");
    }
    if (rc == SQLITE_CONSTRAINT_FOREIGNKEY)
        return make_error(409, "23503", "insert or update on table \"" + std::string(table.name) + "\" violates foreign key constraint");
    if ((rc & 0xff) == SQLITE_CONSTRAINT)
        return make_error(400, "23514", "new row for relation \"" + std::string(table.name) + "\" violates a constraint");
    return std::nullopt;
}

// Inserts `row`, filling its identity column; an error, or nothing.
std::optional<RestError> store_new_row(Operation& op, const Table& table, Row& row) {
    RowStatement s = row_statement(table);
    int rc = op.run("INSERT INTO " + quoted(table.name) + " (" + s.columns + ") VALUES (" + s.placeholders + ")", row_args(table, row));
    // A broken constraint is the client's error and is returned. Other codes go to op.failed_code,
    // and the nullopt that follows does not mean the row was stored.
    if (rc != SQLITE_OK) {
        if (auto violation = constraint_violation(rc, table, row)) return violation;
        op.failed_code = rc;
        op.failure = op.db().error;
        return std::nullopt;
    }
    // last_insert_rowid belongs to the latest insert on the connection, so it is read before
    // apply_review can insert into another table.
    for (std::size_t i = 0; i < table.columns.size(); ++i)
        if (table.columns[i].identity) row[i] = Value(static_cast<std::int64_t>(sqlite3_last_insert_rowid(op.db().get())));
    return std::nullopt;
}

// The row is found by its old key, because an update may have changed the primary key in row
// itself. That key is bound last, after the values of the SET list.
std::optional<RestError> store_changed_row(Operation& op, const Table& table, const Row& row, const Value& old_key) {
    RowStatement s = row_statement(table);
    std::vector<Value> args = row_args(table, row);
    args.push_back(old_key);
    int rc = op.run("UPDATE " + quoted(table.name) + " SET " + s.assignments + " WHERE " + quoted(table.primary_key) + " = ?", args);
    if (rc != SQLITE_OK) {
        if (auto violation = constraint_violation(rc, table, row)) return violation;
        op.failed_code = rc;
        op.failure = op.db().error;
    }
    return std::nullopt;
}

// The daily capture limit of the words trigger.
std::optional<RestError> capture_limit_error(Operation& op, const std::string& user, std::int64_t now) {
    // The UNION ALL supplies -1 when the setting is absent, which keeps count() from failing and
    // means there is no limit here. With a limit of 20, the check passes at 19 captured words and
    // refuses at 20. Rows stored earlier in the same request are counted too, as they are in the
    // same transaction.
    auto limit_rows = op.count("SELECT CAST(value AS INTEGER) FROM settings WHERE name = 'daily_capture_limit' "
                               "UNION ALL SELECT -1 LIMIT 1",
                               {});
    if (!limit_rows || *limit_rows < 0) return std::nullopt;
    auto used = op.count("SELECT count(*) FROM words WHERE user_id = ? AND source = 'capture' AND created_at >= ?",
                         {Value(user), Value(utc_day_start(now))});
    if (!used) return std::nullopt;
    if (*used >= *limit_rows)
        return make_error(400, "P0001", "daily_capture_limit_exceeded",
                          std::to_string(*used) + " of " + std::to_string(*limit_rows) + " words captured today",
                          "The limit resets at midnight UTC.");
    return std::nullopt;
}

// The review_log trigger: the answer's resulting state becomes the word's,
// unless a later answer is already there.
std::optional<RestError> apply_review(Operation& op, const Table& log, const Row& entry, std::int64_t now) {
    // Builds the full word_reviews row from the log entry. Apart from last_review and updated_at,
    // each column of word_reviews must exist under the same name in the log table, since at() does
    // not check for a missing one.
    const Table& reviews = *find_table("word_reviews");
    auto at = [&](std::string_view name) -> const Value& { return entry[*column_index(log, name)]; };
    Row state(reviews.columns.size());
    for (std::size_t i = 0; i < reviews.columns.size(); ++i) {
        std::string_view name = reviews.columns[i].name;
        if (name == "last_review") state[i] = at("reviewed_at");
        else if (name == "updated_at") state[i] = Value(now);
        else state[i] = at(name);
    }
    const Value& word = at("word_id");
    auto existing = op.row_by_key(reviews, word);
    if (!existing) return std::nullopt;
    if (existing->empty()) return store_new_row(op, reviews, state);
    const Value& kept = (*existing)[*column_index(reviews, "last_review")];
    const auto* kept_at = std::get_if<std::int64_t>(&kept);
    const auto* new_at = std::get_if<std::int64_t>(&at("reviewed_at"));
    // An answer that arrives late stays in the log but does not turn the word's state back: an
    // entry from 10:03 changes nothing when 10:05 is stored. Equal times, or a missing time on
    // either side, let the new entry win.
    if (kept_at && new_at && *kept_at > *new_at) return std::nullopt;
    return store_changed_row(op, reviews, state, word);
}

// Takes the records one by one through defaults, words rules, policy, constraints, conflict lookup
// and storing. The order decides which error a client sees when a row breaks several rules. Where
// it returns touched early, SQLite has failed and rest() discards the list.
WriteResult insert_rows(Operation& op, const Table& table, const std::string& user, const Query& query,
                        const Preferences& prefer, const Json& body, std::int64_t now) {
    std::vector<const Json*> records;
    if (body.is_array()) {
        for (const Json& record : body) records.push_back(&record);
    } else {
        records.push_back(&body);
    }
    if (records.empty() || std::any_of(records.begin(), records.end(), [](const Json* r) { return !r->is_object(); }))
        return make_error(400, "PGRST102", "All object keys must match");
    // Collects the keys of all records, in the order first seen, so that the whole batch shares
    // one column list.
    std::vector<std::string> keys;
    for (const Json* record : records)
        for (const auto& [key, value] : record->items())
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    auto columns = body_columns(table, keys, false);
    if (auto* error = std::get_if<RestError>(&columns)) return *error;
    const auto& given = std::get<std::vector<std::size_t>>(columns);

    std::optional<std::size_t> target;
    if (prefer.resolution != Preferences::Resolution::none) {
        // Without an on_conflict parameter the primary key is the target, and naming another
        // column is refused. Saving a word again under a new id is therefore not a merge: it ends
        // in the 409 for english_key.
        target = query.on_conflict.value_or(*column_index(table, table.primary_key));
        if (table.columns[*target].name != table.primary_key)
            return make_error(400, "42P10", "there is no unique or exclusion constraint matching the ON CONFLICT target");
    }

    std::vector<Row> touched;
    for (const Json* record : records) {
        Row row(table.columns.size());
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            const Column& column = table.columns[i];
            bool named = std::find(given.begin(), given.end(), i) != given.end();
            auto it = record->find(std::string(column.name));
            // For [{"a":1},{"b":2}] both a and b are named, so a is missing in the second record.
            // It stays NULL there unless the request asked for defaults for missing fields. A
            // column that no record names gets its default either way.
            if (named && it != record->end()) {
                auto converted = value_from_json(column.type, *it);
                if (auto error = value_error(converted)) return *error;
                row[i] = std::get<Value>(std::move(converted));
            } else if (!named || prefer.missing_default) {
                row[i] = default_value(column, user, now);
            }
        }
        if (table.name == "words") {
            // The words trigger: the server's time, and the daily capture limit.
            row[*column_index(table, "created_at")] = Value(now);
            const auto* source = std::get_if<std::string>(&row[*column_index(table, "source")]);
            const auto* owner = std::get_if<std::string>(&row[1]);
            // The limit comes before the conflict lookup, so once it is reached, a capture of a
            // word already stored is refused too. A row with another owner skips the count and is
            // refused by policy_error below.
            if (source && *source == "capture" && owner && *owner == user) {
                if (auto error = capture_limit_error(op, user, now)) return *error;
                if (op.failed_code) return touched;
            }
        }
        if (auto error = policy_error(op, table, user, row)) return *error;
        if (op.failed_code) return touched;
        if (auto error = constraint_error(table, row)) return *error;

        if (target) {
            auto existing = op.row_by_key(table, row[*target]);
            if (!existing) return touched;
            if (!existing->empty()) {
                // The stored row stays as it is and does not enter touched, so a reply with
                // representation leaves it out.
                if (prefer.resolution == Preferences::Resolution::ignore) continue;
                const auto* owner = std::get_if<std::string>(&(*existing)[*column_index(table, "user_id")]);
                if (!owner || *owner != user) return policy_violation(table, true);
                // Starts from the stored row and overwrites the named columns, so a column the
                // request did not mention keeps its stored value instead of falling back to a
                // default. The mix of old and new values has not been checked yet, hence the
                // second policy and constraint pass.
                Row merged = *existing;
                for (std::size_t i : given)
                    if (i != *target) merged[i] = row[i];
                if (auto error = policy_error(op, table, user, merged)) return *error;
                if (op.failed_code) return touched;
                if (auto error = constraint_error(table, merged)) return *error;
                if (auto error = store_changed_row(op, table, merged, (*existing)[*target])) return *error;
                if (op.failed_code) return touched;
                touched.push_back(std::move(merged));
                continue;
            }
        }
        if (auto error = store_new_row(op, table, row)) return *error;
        if (op.failed_code) return touched;
        // Reached for newly inserted entries alone; the ignore and merge branches have moved on to
        // the next record by now, so sending an answer twice does not apply it twice.
        if (table.name == "review_log") {
            if (auto error = apply_review(op, table, row, now)) return *error;
            if (op.failed_code) return touched;
        }
        touched.push_back(std::move(row));
    }
    return touched;
}

// The body is converted once, before the store is read, so a bad value is reported even if no row
// matches. An empty object is accepted and writes the matching rows back unchanged.
WriteResult update_rows(Operation& op, const Table& table, const std::string& user, const Query& query, const Json& body) {
    if (!body.is_object()) return make_error(400, "PGRST102", "Empty or invalid json");
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    auto columns = body_columns(table, keys, true);
    if (auto* error = std::get_if<RestError>(&columns)) return *error;
    const auto& given = std::get<std::vector<std::size_t>>(columns);
    std::vector<Value> values;
    for (std::size_t i = 0; i < given.size(); ++i) {
        auto converted = value_from_json(table.columns[given[i]].type, body.at(keys[i]));
        if (auto error = value_error(converted)) return *error;
        values.push_back(std::get<Value>(std::move(converted)));
    }
    std::vector<Value> args;
    std::string where = where_clause(table, user, query, args);
    auto rows = op.select_rows("SELECT " + all_columns(table) + " FROM " + quoted(table.name) + where, args);
    if (!rows) return std::vector<Row>();
    std::size_t key = *column_index(table, table.primary_key);
    std::vector<Row> touched;
    for (Row& row : *rows) {
        // row keeps the old values while changed gets the new ones, so row[key] still finds the
        // stored row when the body changes the primary key. An error on a later row undoes the
        // earlier ones through the rollback in rest().
        Row changed = row;
        for (std::size_t i = 0; i < given.size(); ++i) changed[given[i]] = values[i];
        if (auto error = policy_error(op, table, user, changed)) return *error;
        if (op.failed_code) return touched;
        if (auto error = constraint_error(table, changed)) return *error;
        if (auto error = store_changed_row(op, table, changed, row[key])) return *error;
        if (op.failed_code) return touched;
        touched.push_back(std::move(changed));
    }
    return touched;
}

// The rows are read before they are deleted because the reply may have to show them. Both
// statements share one WHERE clause and one transaction, so they see the same rows.
WriteResult delete_rows(Operation& op, const Table& table, const std::string& user, const Query& query) {
    std::vector<Value> args;
    std::string where = where_clause(table, user, query, args);
    auto rows = op.select_rows("SELECT " + all_columns(table) + " FROM " + quoted(table.name) + where, args);
    if (!rows) return std::vector<Row>();
    // Review state and log go with their word (foreign keys, ON DELETE CASCADE).
    if (op.run("DELETE FROM " + quoted(table.name) + where, args) != SQLITE_OK) {
        // run() leaves a failed step unrecorded, so it is noted here. A constraint error gets no
        // wording of its own on this path and is answered as a store failure.
        op.failed_code = op.db().code;
        op.failure = op.db().error;
    }
    return *rows;
}

}  // namespace

RestReply LocalDictionary::rest(const std::optional<std::string>& user_id, const RestRequest& request) {
    auto reply_error = [](const RestError& error) {
        Json body;
        body["code"] = error.code;
        body["details"] = error.details ? Json(*error.details) : Json();
        body["hint"] = error.hint ? Json(*error.hint) : Json();
        body["message"] = error.message;
        // The replace handler puts a substitute character in place of invalid UTF-8. Without it
        // dump() would throw when a message quotes such bytes from the request.
        return RestReply{error.status, body.dump(-1, ' ', false, Json::error_handler_t::replace), ""};
    };
    const Table* table = find_table(request.table);
    if (!table) return reply_error(make_error(404, "42P01", "relation \"public." + request.table + "\" does not exist"));
    const std::string& method = request.method;
    const bool read = method == "GET" || method == "HEAD";
    if (!read && method != "POST" && method != "PATCH" && method != "DELETE")
        return reply_error(make_error(405, "PGRST117", "Unsupported HTTP method: " + method));
    if (!user_id) return reply_error(permission_denied(*table, true));

    Preferences prefer = parse_prefer(request.prefer);
    // An upsert that merges may change stored rows, so it needs the UPDATE grant besides INSERT,
    // while one that ignores duplicates needs INSERT alone. Each needed bit must be granted:
    // INSERT|UPDATE against a table granting SELECT|INSERT is refused.
    unsigned needed = read ? SELECT : method == "POST" ? INSERT : method == "PATCH" ? UPDATE : DELETE;
    if (method == "POST" && prefer.resolution == Preferences::Resolution::merge) needed |= UPDATE;
    if ((table->grants & needed) != needed) return reply_error(permission_denied(*table, false));

    auto parsed = parse_query(*table, request.params);
    if (auto* error = std::get_if<RestError>(&parsed)) return reply_error(*error);
    Query& query = std::get<Query>(parsed);

    // Held until the reply is built, so one request at a time uses the connection. The checks
    // above do not touch the store and need no lock. Reads pass on a damaged or read-only store,
    // while writes need full health.
    std::lock_guard lock(_mutex);
    if (!_db || _health == Health::unavailable || (!read && _health != Health::ok)) return reply_error(_refusal());

    auto rows_json = [&](const std::vector<Row>& rows) {
        std::string out;
        out.reserve(rows.size() * 160 + 2);
        out += '[';
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i) out += ',';
            append_row_json(out, *table, query.select, rows[i]);
        }
        out += ']';
        return out;
    };
    auto single_error = [](std::size_t n) {
        return make_error(406, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                          "The result contains " + std::to_string(n) + " rows");
    };

    // One time for the whole request, as now() is in a transaction.
    const std::int64_t op_now = now_micros();
    Operation op(*_db, *table, *user_id, op_now);
    if (read) {
        std::vector<Value> args;
        std::string where = where_clause(*table, *user_id, query, args);
        std::string sql = "SELECT " + all_columns(*table) + " FROM " + quoted(table->name) + where + order_clause(*table, query);
        // SQLite accepts OFFSET only after a LIMIT, and -1 means no limit: an offset of 20 alone
        // gives LIMIT -1 OFFSET 20.
        if (query.limit || query.offset) {
            sql += " LIMIT " + std::to_string(query.limit.value_or(-1));
            if (query.offset) sql += " OFFSET " + std::to_string(*query.offset);
        }
        // One read transaction, so the count and the rows agree.
        _db->exec("BEGIN");
        auto rows = op.select_rows(sql, args);
        std::optional<std::int64_t> total;
        if (rows && prefer.count_exact) total = op.count("SELECT count(*) FROM " + quoted(table->name) + where, args);
        _db->exec("COMMIT");
        // The code comes from op because the COMMIT just above has overwritten the one on the
        // connection.
        if (!rows || (prefer.count_exact && !total)) return reply_error(_store_error(op.failed_code.value_or(_db->code), op.failure));
        if (request.single_object && rows->size() != 1) return reply_error(single_error(rows->size()));
        RestReply reply;
        std::int64_t first = query.offset.value_or(0);
        std::string range = rows->empty() ? "*" : std::to_string(first) + "-" + std::to_string(first + static_cast<std::int64_t>(rows->size()) - 1);
        reply.content_range = range + "/" + (total ? std::to_string(*total) : "*");
        if (total && static_cast<std::int64_t>(rows->size()) < *total && !request.single_object) reply.status = 206;
        // HEAD has done the same work by now and keeps its status and range, but sends no body.
        if (method == "GET") {
            if (request.single_object) {
                reply.body.clear();
                append_row_json(reply.body, *table, query.select, rows->front());
            } else {
                reply.body = rows_json(*rows);
            }
        }
        return reply;
    }

    // --- writes: one IMMEDIATE transaction, so writers of other processes wait
    // for the whole request and the daily count cannot race.
    Json body;
    if (method == "POST" || method == "PATCH") {
        // Nesting is measured on the raw text before the parser builds anything; a depth of 64
        // still passes. Body errors are answered before BEGIN IMMEDIATE, so there is no
        // transaction to undo and the write lock is not held while parsing.
        if (nesting_depth(request.body) > MAX_BODY_NESTING) return reply_error(make_error(400, "PGRST102", "Empty or invalid json"));
        try {
            body = Json::parse(request.body);
        } catch (const Json::exception&) {
            return reply_error(make_error(400, "PGRST102", "Empty or invalid json"));
        }
    }
    if (!_db->exec("BEGIN IMMEDIATE")) return reply_error(_store_error(_db->code, _db->error));
    WriteResult result = method == "POST"    ? insert_rows(op, *table, *user_id, query, prefer, body, op_now)
                         : method == "PATCH" ? update_rows(op, *table, *user_id, query, body)
                                             : delete_rows(op, *table, *user_id, query);
    // Tested before result, because after a SQLite failure result may hold a partial list of rows
    // that looks like success.
    if (op.failed_code) {
        int code = *op.failed_code;
        _db->exec("ROLLBACK");
        return reply_error(_store_error(code, op.failure));
    }
    std::optional<RestError> error;
    if (auto* e = std::get_if<RestError>(&result)) error = *e;
    // A single object asked of a write that touched another number of rows
    // undoes the write, as the backend does.
    else if (request.single_object && prefer.representation && std::get<std::vector<Row>>(result).size() != 1)
        error = single_error(std::get<std::vector<Row>>(result).size());
    if (error) {
        _db->exec("ROLLBACK");
        return reply_error(*error);
    }
    // A COMMIT can fail and leave the transaction open, for example on a lock. The ROLLBACK closes
    // it, so the next request can begin its own.
    if (!_db->exec("COMMIT")) {
        int code = _db->code;
        std::string reason = _db->error;
        _db->exec("ROLLBACK");
        return reply_error(_store_error(code, reason));
    }
    const auto& rows = std::get<std::vector<Row>>(result);
    RestReply reply;
    if (method == "POST") {
        reply.status = 201;
        reply.content_range = "*/*";
    } else {
        reply.status = prefer.representation ? 200 : 204;
    }
    // Without representation the body stays empty. For a single object, front() exists because the
    // check before COMMIT has made sure there is exactly one row.
    if (prefer.representation) {
        if (request.single_object) append_row_json(reply.body, *table, query.select, rows.front());
        else reply.body = rows_json(rows);
    }
    return reply;
}

std::variant<LocalUser, RestError> LocalDictionary::create_user() {
    std::lock_guard lock(_mutex);
    if (!_db || _health != Health::ok) return _refusal();
    LocalUser user{random_uuid(), now_micros()};
    // Operation wants a table, but run() makes no use of it, so words merely fills the place. The
    // single INSERT commits by itself and needs no BEGIN.
    Operation op(*_db, *find_table("words"), user.id, user.created_at);
    int rc = op.run("INSERT INTO users (id, created_at, is_anonymous) VALUES (?, ?, 1)", {Value(user.id), Value(user.created_at)});
    if (rc != SQLITE_OK) return _store_error(rc, _db->error);
    return user;
}

// An unknown id is an empty optional, not an error. This lookup writes nothing, so it also works
// on a damaged or read-only store.
std::variant<std::optional<LocalUser>, RestError> LocalDictionary::find_user(const std::string& id) {
    std::lock_guard lock(_mutex);
    if (!_db || _health == Health::unavailable) return _refusal();
    sqlite3_stmt* statement = _db->prepare("SELECT created_at FROM users WHERE id = ?");
    if (!statement) return _store_error(_db->code, _db->error);
    bind_value(statement, 1, Value(id));
    int rc = _db->step(statement);
    if (rc == SQLITE_DONE) return std::optional<LocalUser>();
    if (rc != SQLITE_ROW) return _store_error(_db->code, _db->error);
    LocalUser user{id, sqlite3_column_int64(statement, 0)};
    sqlite3_reset(statement);
    return std::optional<LocalUser>(user);
}

// First looks for the stored default user, which works without write access, and creates one only
// if that finds nothing.
std::variant<LocalUser, RestError> LocalDictionary::default_user() {
    std::lock_guard lock(_mutex);
    if (!_db || _health == Health::unavailable) return _refusal();
    auto read_setting = [&]() -> std::variant<std::optional<std::string>, RestError> {
        sqlite3_stmt* statement = _db->prepare("SELECT value FROM settings WHERE name = 'default_user_id'");
        if (!statement) return _store_error(_db->code, _db->error);
        int rc = _db->step(statement);
        if (rc == SQLITE_DONE) return std::optional<std::string>();
        if (rc != SQLITE_ROW) return _store_error(_db->code, _db->error);
        std::string id = column_text(statement, 0);
        sqlite3_reset(statement);
        return std::optional<std::string>(id);
    };
    auto known = read_setting();
    if (auto* error = std::get_if<RestError>(&known)) return *error;
    // The setting may name a user that has no row in users. The code then goes on to the creating
    // part, which keeps that id instead of drawing a new one.
    if (auto id = std::get<std::optional<std::string>>(known)) {
        sqlite3_stmt* statement = _db->prepare("SELECT created_at FROM users WHERE id = ?");
        if (!statement) return _store_error(_db->code, _db->error);
        bind_value(statement, 1, Value(*id));
        int rc = _db->step(statement);
        if (rc == SQLITE_ROW) {
            LocalUser user{*id, sqlite3_column_int64(statement, 0)};
            sqlite3_reset(statement);
            return user;
        }
        if (rc != SQLITE_DONE) return _store_error(_db->code, _db->error);
    }
    // Tested this late so that a store that cannot be written still returns a default user it
    // already has.
    if (_health != Health::ok) return _refusal();
    // Created once, in one transaction, whoever asks first.
    if (!_db->exec("BEGIN IMMEDIATE")) return _store_error(_db->code, _db->error);
    // Read again under the write lock, because another process may have stored its choice since
    // the first look. An id found now is kept, and INSERT OR IGNORE leaves that user's existing
    // row alone.
    known = read_setting();
    std::optional<std::string> id;
    if (auto* value = std::get_if<std::optional<std::string>>(&known)) id = *value;
    LocalUser user{id.value_or(random_uuid()), now_micros()};
    Operation op(*_db, *find_table("words"), user.id, user.created_at);
    int rc = op.run("INSERT OR IGNORE INTO users (id, created_at, is_anonymous) VALUES (?, ?, 1)", {Value(user.id), Value(user.created_at)});
    if (rc == SQLITE_OK)
        rc = op.run("INSERT OR REPLACE INTO settings (name, value) VALUES ('default_user_id', ?)", {Value(user.id)});
    if (rc == SQLITE_OK && _db->exec("COMMIT")) return user;
    // The failure is either one of the two inserts, with its code in rc, or the COMMIT, with its
    // code on the connection. Both values are taken before ROLLBACK replaces them.
    int code = rc != SQLITE_OK ? rc : _db->code;
    std::string reason = _db->error;
    _db->exec("ROLLBACK");
    return _store_error(code, reason);
}

}  // namespace tolvaro::localdict
