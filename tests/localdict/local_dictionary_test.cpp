// The local dictionary's file: an older file upgraded with its rows, a
// damaged or foreign file kept byte for byte and refused, and identifiers
// kept out of the SQL; a full disk and writers in several processes in
// local_dictionary_posix_test.cpp.
#include "local_dictionary_support.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

using namespace tolvaro::testing;

namespace {

// Runs a whole script of statements and stops at the first error. ASSERT_EQ returns from this
// function only, so the calling test goes on with its next line after a failure.
void exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
}

// Reads the version through a read-only connection of its own, apart from any store. A file that
// can't be opened or queried gives -1. The statement is finalized first, because sqlite3_close
// refuses to close a connection that still has one.
int user_version(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
    int version = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return version;
}

std::set<std::string> folder_entries(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
    return out;
}


}  // namespace

// The layout the first release wrote (schema version 1: no review tables).
TEST_F(LocalDictionaryFile, UpgradesAVersionOneFileKeepingItsRowsAndSettings) {
    // The old file is built with plain SQLite calls, not through the store, so that
    // LocalDictionary::open meets the version 1 layout with rows already in it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(_path.c_str(), &db), SQLITE_OK);
    exec(db, R"sql(
        PRAGMA journal_mode=WAL;
        CREATE TABLE users (id TEXT PRIMARY KEY, created_at INTEGER NOT NULL, is_anonymous INTEGER NOT NULL DEFAULT 1);
        CREATE TABLE settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);
        INSERT INTO settings VALUES ('daily_capture_limit', '0'),
                                    ('default_user_id', '11111111-2222-4333-8444-555555555555');
        CREATE TABLE words (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
            english TEXT NOT NULL CHECK (trim(english, ' ') <> ''), english_key TEXT NOT NULL,
            turkish TEXT NOT NULL DEFAULT '', example TEXT NOT NULL DEFAULT '', level TEXT NOT NULL DEFAULT '',
            category TEXT NOT NULL DEFAULT '', language TEXT NOT NULL DEFAULT '', word_type TEXT NOT NULL DEFAULT '',
            notes TEXT NOT NULL DEFAULT '', source TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL);
        CREATE UNIQUE INDEX words_user_english_key ON words (user_id, english_key);
        CREATE INDEX words_user_created_idx ON words (user_id, created_at DESC);
        INSERT INTO users VALUES ('11111111-2222-4333-8444-555555555555', 1700000000000000, 1);
        INSERT INTO words (user_id, english, english_key, turkish, source, created_at) VALUES
            ('11111111-2222-4333-8444-555555555555', 'Harbour', 'harbour', 'liman', 'capture', 1797800000123000),
            ('11111111-2222-4333-8444-555555555555', 'tide', 'tide', 'gelgit', 'capture', 1797800001000000);
        PRAGMA user_version = 1;
    )sql");
    // Closing the last connection moves the WAL's content into the main file, so the store starts
    // from one complete file.
    sqlite3_close(db);

    const std::string user = "11111111-2222-4333-8444-555555555555";
    {
        auto store = LocalDictionary::open(_dir);
        ASSERT_EQ(store->health(), LocalDictionary::Health::ok) << store->problem();
        // The id must be the one kept under default_user_id in the old settings table, not a newly
        // made user.
        auto local = store->default_user();
        ASSERT_TRUE(std::holds_alternative<LocalUser>(local));
        EXPECT_EQ(std::get<LocalUser>(local).id, user);
        RestReply rows = call(*store, user, "GET", "words", {{"select", "id,english,turkish,created_at"}, {"order", "id"}});
        ASSERT_EQ(rows.status, 200) << rows.body;
        // Times are stored as microseconds since the epoch: 1797800000123000 is 1797800000.123 s,
        // shown as 20:53:20.123, while the second row has no fraction and shows none. Parsed
        // values are compared, so the order of keys in the reply doesn't matter.
        EXPECT_EQ(Json::parse(rows.body),
                  Json::parse(R"([{"id":1,"english":"Harbour","turkish":"liman","created_at":"2026-12-20T20:53:20.123+00:00"},
                                  {"id":2,"english":"tide","turkish":"gelgit","created_at":"2026-12-20T20:53:21+00:00"}])"));
        // The old rows still decide the rules: the duplicate, and the limit kept in the file.
        EXPECT_EQ(save(*store, user, "HARBOUR").status, 409);
        // The review tables of version 2 work on the old words.
        RestReply review = call(*store, user, "POST", "review_log", {},
                                Json{{"word_id", 1}, {"rating", 3}, {"previous_state", 0}, {"reviewed_at", "2030-01-01T00:00:00Z"},
                                     {"due", "2030-01-02T00:00:00Z"}, {"stability", 1.5}, {"difficulty", 4.0}, {"state", 1}});
        EXPECT_EQ(review.status, 201) << review.body;
    }
    // The block above has closed its store, so this and the lines below see what the upgrade left
    // in the file, not what a running store remembers.
    EXPECT_EQ(user_version(_path), SCHEMA_VERSION);
    auto store = LocalDictionary::open(_dir);
    EXPECT_EQ(words_of(*store, user), (std::vector<std::string>{"Harbour", "tide"}));
    // The file holds daily_capture_limit as '0', so the first word sent with source "capture" is
    // already one too many and gets 400.
    RestReply over = call(*store, user, "POST", "words", {}, Json{{"english", "ebb"}, {"source", "capture"}});
    EXPECT_EQ(over.status, 400);
    EXPECT_NE(over.body.find("daily_capture_limit_exceeded"), std::string::npos);
    // The test posted to review_log only, yet word_reviews must hold a row for word 1, and still
    // hold it after the reopen.
    EXPECT_EQ(Json::parse(call(*store, user, "GET", "word_reviews", {{"select", "word_id"}}).body), Json::parse(R"([{"word_id":1}])"));
}

// Takes a good file, raises only its version number, and checks that reads go on while a write is
// refused and the bytes stay the same.
TEST_F(LocalDictionaryFile, AFileOfANewerVersionIsReadButNeverWritten) {
    std::string user;
    {
        // The block closes the store before the version is changed from outside.
        auto store = LocalDictionary::open(_dir);
        user = user_of(*store);
        ASSERT_EQ(save(*store, user, "kept").status, 201);
    }
    sqlite3* db = nullptr;
    sqlite3_open(_path.c_str(), &db);
    exec(db, "PRAGMA user_version = 99");
    sqlite3_close(db);
    // Taken after the version change, so that any later difference comes from the store opened
    // below.
    const std::string before = read_file(_path);

    auto store = LocalDictionary::open(_dir);
    EXPECT_EQ(store->health(), LocalDictionary::Health::read_only);
    EXPECT_EQ(words_of(*store, user), std::vector<std::string>{"kept"});
    RestReply refused = save(*store, user, "new");
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(message_of(refused).find(_shown_path), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("daha yeni"), std::string::npos) << refused.body;
    // The store is closed before the comparison so that a write made while closing would show too.
    // EXPECT_TRUE on the comparison keeps a failure from printing the whole binary file.
    store.reset();
    EXPECT_TRUE(read_file(_path) == before) << "the file changed";
}

// Each way a file can be unusable: kept as it is, writes refused with a
// Turkish message that names it, nothing set aside beside it.
TEST_F(LocalDictionaryFile, ADamagedFileIsKeptByteForByteAndRefused) {
    // One way to spoil the file: the name labels failures through SCOPED_TRACE, and apply gets the
    // path once the store that filled the file is closed.
    struct Damage {
        const char* name;
        std::function<void(const std::string& path)> apply;
    };
    const std::vector<Damage> damages{
        {"not a database", [](const std::string& p) { std::ofstream(p, std::ios::binary) << std::string(8192, 'x'); }},
        {"truncated", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 3); }},
        {"pages overwritten",
         [](const std::string& p) {
             // Opening for both in and out keeps the existing content; out alone would empty the
             // file first.
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             // The first 4096 bytes stay, SQLite's 100-byte header among them, so the file still
             // looks like a database at its start. The 12288 bytes written next cover offsets 4096
             // to 16383.
             f.seekp(4096);
             f << std::string(4096 * 3, '\x7f');
         }},
        {"another program's database",
         [](const std::string& p) {
             // The dictionary is removed first, so what stands in its place is a sound SQLite
             // database that holds only a table of someone else's.
             fs::remove(p);
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             exec(db, "CREATE TABLE notes (x TEXT); INSERT INTO notes VALUES ('mine');");
             sqlite3_close(db);
         }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        // SetUp runs once per test, not once per loop round, so each damage gets an emptied folder
        // here.
        fs::remove_all(_dir);
        fs::create_directories(_dir);
        std::string user;
        {
            auto store = LocalDictionary::open(_dir);
            user = user_of(*store);
            // The notes alone come to 300 * 40 = 12000 bytes, which spreads the rows over several
            // pages for the truncating and overwriting cases to hit.
            for (int i = 0; i < 300; ++i) ASSERT_EQ(save(*store, user, "word" + std::to_string(i), std::string(40, 'n')).status, 201);
        }
        damage.apply(_path);
        // Both snapshots are taken after the damage and before the store opens: they are what the
        // store has to leave in place.
        const std::string before = read_file(_path);
        const auto entries = folder_entries(_dir);

        auto store = LocalDictionary::open(_dir);
        // Only "not ok" is asked for, so the kinds of damage may end in different health values.
        EXPECT_NE(store->health(), LocalDictionary::Health::ok);
        EXPECT_NE(store->problem().find(_shown_path), std::string::npos) << store->problem();
        // An insert and a delete are both tried, so that refusing does not depend on the kind of
        // write.
        for (const RestReply& refused : {save(*store, user, "new"), call(*store, user, "DELETE", "words")}) {
            EXPECT_EQ(refused.status, 503);
            Json body = Json::parse(refused.body);
            EXPECT_NE(body["message"].get<std::string>().find(_shown_path), std::string::npos) << refused.body;
            EXPECT_NE(body["message"].get<std::string>().find("Sözlük dosyası"), std::string::npos) << refused.body;
        }
        EXPECT_TRUE(std::holds_alternative<RestError>(store->create_user()));
        // A read either works or is refused the same way; never a wrong success.
        RestReply read = call(*store, user, "GET", "words", {{"select", "english"}});
        EXPECT_TRUE(read.status == 200 || read.status == 503) << read.status << read.body;
        store.reset();
        EXPECT_TRUE(read_file(_path) == before) << "the file changed";
        // Beside the entries that were there before, only SQLite's own -shm and -wal files may
        // appear; a renamed or backup copy of the dictionary would fail here.
        for (const std::string& name : folder_entries(_dir))
            EXPECT_TRUE(entries.contains(name) || name == std::string(DICTIONARY_FILE_NAME) + "-shm" ||
                        name == std::string(DICTIONARY_FILE_NAME) + "-wal")
                << name;
    }
}

TEST_F(LocalDictionaryFile, AFolderInPlaceOfTheFileIsReportedAndLeftAlone) {
    // This makes _path itself a folder, and one with something in it, so a plain file removal
    // could not clear it away.
    fs::create_directories(_path + "/inside");
    auto store = LocalDictionary::open(_dir);
    EXPECT_EQ(store->health(), LocalDictionary::Health::unavailable);
    // Here even a read gets 503, unlike the file of a newer version, whose words can still be
    // read.
    RestReply refused = call(*store, "11111111-2222-4333-8444-555555555555", "GET", "words");
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(message_of(refused).find(_shown_path), std::string::npos) << refused.body;
    EXPECT_TRUE(fs::is_directory(_path + "/inside"));
}

// Request parts that name columns or tables never reach the SQL text.
TEST_F(LocalDictionaryFile, IdentifiersOutsideTheTablesAreRefused) {
    auto store = LocalDictionary::open(_dir);
    const std::string user = user_of(*store);
    ASSERT_EQ(save(*store, user, "safe").status, 201);
    // Each entry is a table name with its parameters. The text is placed in turn in a select list,
    // an order, a column name, a filter value and the table name; the last entries name tables
    // that exist but must not be served.
    const std::vector<std::pair<std::string, QueryParams>> requests{
        {"words", {{"select", "english from words; drop table words; --"}}},
        {"words", {{"select", "\"english\""}}},
        {"words", {{"order", "id;delete from words"}}},
        {"words", {{"english); drop table words; --", "eq.x"}}},
        {"words", {{"english", "eq.x' or '1'='1"}}},
        {"words; drop table words", {}},
        {"settings", {}},
        {"users", {}},
        {"sqlite_schema", {}},
    };
    for (const auto& [table, params] : requests) {
        RestReply reply = call(*store, user, "GET", table, params);
        SCOPED_TRACE(table + " " + (params.empty() ? "" : params[0].first + "=" + params[0].second));
        // A 200 is fine only with no rows. The text x' or '1'='1 taken as a plain value equals no
        // word, while as SQL it would match the saved row and return it.
        if (reply.status == 200) EXPECT_EQ(reply.body, "[]");
        else EXPECT_TRUE(reply.status == 400 || reply.status == 404) << reply.status;
    }
    // The table and its one row must have outlived all the requests above.
    EXPECT_EQ(words_of(*store, user), std::vector<std::string>{"safe"});
    // A value nested past any use is refused before it is parsed or written.
    std::string deep = "{\"english\":\"deep\",\"notes\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The request is built by hand because call takes a Json value, and the test would then have
    // to parse and dump the 100000 nested arrays itself.
    RestReply refused = store->rest(user, RestRequest{"POST", "words", {}, "", false, deep});
    EXPECT_EQ(refused.status, 400);
    // The counterpart to the refusal above: shallow nesting is accepted, and the notes column
    // keeps it as text, so it comes back as a JSON string and not as an array.
    RestReply nested = call(*store, user, "POST", "words", {}, Json{{"english", "nested"}, {"notes", Json::parse("[[1,{\"a\":2}]]")}}, "return=representation");
    ASSERT_EQ(nested.status, 201) << nested.body;
    EXPECT_EQ(Json::parse(nested.body)[0]["notes"], "[[1,{\"a\":2}]]");
}
