// The lasting look-up cache's file: what survives, what is bounded, and what
// a damaged file does (one warning, and the capture goes on without the
// cache); an unwritable disk in lookup_cache_posix_test.cpp.
#include "lookup_cache_fixture.hpp"

#include "support/log_capture.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace tolvaro;
using tolvaro::testing::LogCapture;
using tolvaro::testing::LookupCacheFile;
using tolvaro::testing::read_file;

namespace {

constexpr int WARNING = static_cast<int>(logging::Level::warning);

// The temporary stream closes at the end of the statement, so the whole text is on disk before a
// cache opens the path.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A real SQLite file holding a `lookups` table of another shape.
void write_foreign_database(const std::string& path) {
    // The file passes as SQLite and its table has the cache's own table name, but columns such as
    // word and target are missing. Checking the header or the table name alone would not tell it
    // apart.
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE lookups (x INTEGER); INSERT INTO lookups VALUES (1);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// Another program's connection in the middle of a transaction: with its
// exclusive locking mode nobody else reads or writes the file, otherwise
// only writing waits for it.
class LockHolder {
public:
    LockHolder(const std::string& path, bool exclusive) {
        sqlite3_open(path.c_str(), &_db);
        // In WAL mode BEGIN EXCLUSIVE still lets others read, so the locking mode has to be set
        // first to keep readers out too. The other branch takes only the write lock; its DELETE
        // matches no row, so the entries stay as they were.
        sqlite3_exec(_db,
                     exclusive ? "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"
                               : "BEGIN IMMEDIATE; DELETE FROM lookups WHERE word = 'nothing';",
                     nullptr, nullptr, nullptr);
    }
    ~LockHolder() { release(); }
    // A copy would share the raw connection and close it a second time.
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    // Closing matters as much as the COMMIT: in exclusive locking mode the lock outlives the
    // transaction and goes only with the connection. The null pointer makes a second call do
    // nothing, so a case can release early and the destructor still run.
    void release() {
        if (!_db) return;
        sqlite3_exec(_db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(_db);
        _db = nullptr;
    }

private:
    sqlite3* _db = nullptr;
};

// Whether a connection of its own, waiting for nobody, can run `sql` on `path` now.
bool runs_now(const std::string& path, const char* sql) {
    // No busy time-out is set on this connection, so a lock held elsewhere fails the statement at
    // once and the answer describes this very moment.
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc == SQLITE_OK;
}
constexpr const char* A_READ = "SELECT COUNT(*) FROM lookups";
// Matches no row but still needs the write lock, so it probes for a writer without changing the
// entries.
constexpr const char* A_WRITE = "DELETE FROM lookups WHERE word = 'nothing'";

}  // namespace

TEST_F(LookupCacheFile, EntriesSurviveReopeningAndUseWal) {
    {
        LookupCache cache(_path, 30);
        cache.store_translation("cat", "tr", "kedi");
        cache.store_dictionary("cat", {true, "noun", "A small animal.", "The cat sat.", "/kat/"});
        // A default entry means the dictionary has no such word. It must come back as a value with
        // found false, unlike "dog" below, which was never stored and gives nullopt.
        cache.store_dictionary("zzz", {});
        EXPECT_TRUE(cache.enabled());
    }
    LookupCache again(_path, 30);
    EXPECT_EQ(again.translation("cat", "tr"), "kedi");
    EXPECT_EQ(again.translation("cat", "de"), std::nullopt);
    auto cat = again.dictionary("cat");
    ASSERT_TRUE(cat);
    EXPECT_TRUE(cat->found);
    EXPECT_EQ(cat->definition, "A small animal.");
    EXPECT_EQ(cat->phonetic, "/kat/");
    auto none = again.dictionary("zzz");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->found);
    EXPECT_EQ(again.dictionary("dog"), std::nullopt);

    // WAL mode is recorded in the database file, so a plain connection can see what the cache
    // chose.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(_path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
    // An unfinalized statement would make sqlite3_close refuse to close the connection.
    sqlite3_finalize(s);
    sqlite3_close(db);
}

TEST_F(LookupCacheFile, OldestEntriesGoBeyondTheBound) {
    LookupCacheOptions bounded;
    bounded.max_entries = 5;
    {
        LookupCache cache(_path, 30, bounded);
        // With room for five, w0 to w7 leave w3 to w7. Storing w3 again moves it behind w7, so w4
        // is now the oldest and w8 pushes it out rather than w3.
        for (int i = 0; i < 8; ++i) cache.store_translation("w" + std::to_string(i), "tr", "t" + std::to_string(i));
        // Storing one again makes it the newest.
        cache.store_translation("w3", "tr", "t3");
        cache.store_translation("w8", "tr", "t8");
        std::vector<std::string> kept;
        for (int i = 0; i <= 8; ++i)
            if (cache.translation("w" + std::to_string(i), "tr")) kept.push_back("w" + std::to_string(i));
        EXPECT_EQ(kept, (std::vector<std::string>{"w3", "w5", "w6", "w7", "w8"}));
    }
    // Reopening shows that w4 left the file as well, not just the first cache object.
    LookupCache reopened(_path, 30, bounded);
    EXPECT_EQ(reopened.translation("w4", "tr"), std::nullopt);
    EXPECT_EQ(reopened.translation("w3", "tr"), "t3");
}

TEST_F(LookupCacheFile, UnreadableFileIsSetAsideWithOneWarningAndANewOneStarted) {
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
    };
    const Case cases[] = {
        {"not a database", [](const std::string& p) { write_file(p, std::string(4096, 'x')); }},
        {"a table of another shape", write_foreign_database},
        {"a folder", [](const std::string& p) { fs::create_directory(p); }},
    };
    for (const Case& c : cases) {
        // The last round leaves its own files behind, and the set-aside one may be a folder, so
        // both paths are cleared whatever they are.
        fs::remove_all(_path);
        fs::remove_all(_path + ".corrupt");
        c.make(_path);
        LogCapture logs;
        {
            LookupCache cache(_path, 30);
            EXPECT_EQ(cache.translation("cat", "tr"), std::nullopt) << c.name;
            cache.store_translation("cat", "tr", "kedi");
            EXPECT_EQ(cache.translation("cat", "tr"), "kedi") << c.name;
            EXPECT_TRUE(cache.enabled()) << c.name;
        }
        // The two counts belong together: one warning with this text, and no other line at any
        // level.
        EXPECT_EQ(logs.count("set aside as " + _path + ".corrupt", WARNING), 1) << c.name;
        EXPECT_EQ(logs.lines().size(), 1u) << c.name;
        EXPECT_TRUE(fs::exists(_path + ".corrupt")) << c.name;
        EXPECT_EQ(LookupCache(_path, 30).translation("cat", "tr"), "kedi") << c.name;
    }
}


TEST_F(LookupCacheFile, ThreadsShareOneCache) {
    LookupCache cache(_path, 30);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Eight threads go through the same ten words, five times each, so they meet on
                // the same rows.
                const std::string word = "w" + std::to_string(i % 10);
                // Looking up and storing are two separate calls, so several threads may store the
                // same word. Which thread's text stays is open, and the check after the joins asks
                // only that some translation is there.
                if (!cache.translation(word, "tr")) cache.store_translation(word, "tr", "t" + std::to_string(t));
                cache.store_dictionary(word, {true, "noun", "", "", ""});
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(cache.translation("w" + std::to_string(i), "tr"));
    EXPECT_TRUE(cache.enabled());
}

// Each wait is the busy time-out: the look-up that waited goes to the
// network, and so do the others of that spell without waiting again.
TEST_F(LookupCacheFile, FileHeldByAnotherProgramSendsThoseLookUpsToTheNetworkAndTheCacheStaysOn) {
    struct Case {
        const char* name;
        bool exclusive;  // else another program's write: reads go on
    };
    for (const Case& c : {Case{"held exclusively before the first use", true},
                          Case{"another write after the first use", false}}) {
        SCOPED_TRACE(c.name);
        // The -wal and -shm files go with the database, or the new file could meet a log left by
        // the previous round.
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove_all(_path + suffix);
        LookupCache(_path, 30).store_translation("cat", "tr", "kedi");
        // The cache's time stands still until the case moves it, however long the calls really
        // wait for the lock.
        std::int64_t clock = 1'700'000'000;
        LookupCacheOptions options;
        options.now = [&clock] { return clock; };
        LookupCache cache(_path, 30, options);
        if (!c.exclusive) {
            ASSERT_EQ(cache.translation("cat", "tr"), "kedi");
        }

        LockHolder holder(_path, c.exclusive);
        // Confirms the staging first: writing is blocked in both cases, reading only in the
        // exclusive one.
        ASSERT_FALSE(runs_now(_path, A_WRITE));
        ASSERT_EQ(runs_now(_path, A_READ), !c.exclusive);
        LogCapture logs;
        if (c.exclusive) {
            // Waited for, then a miss: the caller asks the service.
            EXPECT_EQ(cache.translation("cat", "tr"), std::nullopt);
        } else {
            EXPECT_EQ(cache.translation("cat", "tr"), "kedi");
        }
        cache.store_translation("dog", "tr", "köpek");
        cache.store_dictionary("dog", {});
        // The store was dropped, neither written nor remembered in memory for later.
        EXPECT_EQ(cache.translation("dog", "tr"), std::nullopt);
        EXPECT_TRUE(cache.enabled());
        EXPECT_EQ(logs.count("held by another program", WARNING), 1);
        EXPECT_EQ(logs.lines().size(), 1u);

        holder.release();
        // Releasing the lock is not all the case does: it also moves the clock on by a minute
        // before expecting the file to be used again.
        clock += 60;
        EXPECT_EQ(cache.translation("cat", "tr"), "kedi");
        // "dog" has to be stored anew, as the store made during the hold was not queued.
        cache.store_translation("dog", "tr", "köpek");
        EXPECT_EQ(cache.translation("dog", "tr"), "köpek");
        EXPECT_TRUE(cache.enabled());
        EXPECT_EQ(logs.lines().size(), 1u);
        // A locked file is not a damaged one and must stay in place.
        EXPECT_FALSE(fs::exists(_path + ".corrupt"));
    }
}

TEST_F(LookupCacheFile, EmptyTranslationsAreNeitherStoredNorAnswered) {
    {
        LookupCache cache(_path, 30);
        cache.store_translation("cat", "tr", "");
        EXPECT_EQ(cache.translation("cat", "tr"), std::nullopt);
        cache.store_translation("dog", "tr", "köpek");
    }
    // The miss above could also come from a blank row filtered out on reading, so the table itself
    // is asked for "cat". The same connection adds a blank row for "owl", stamped with the current
    // time so that its age cannot be the reason for the miss.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(_path.c_str(), &db), SQLITE_OK);
    // What an older version kept: a blank row, answered as a miss.
    sqlite3_exec(db,
                 "INSERT INTO lookups (kind, word, target, value, stored_at) "
                 "VALUES ('translation', 'owl', 'tr', '', strftime('%s', 'now'))",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM lookups WHERE word = 'cat'", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 0);
    sqlite3_finalize(s);
    sqlite3_close(db);

    LookupCache again(_path, 30);
    EXPECT_EQ(again.translation("owl", "tr"), std::nullopt);
    EXPECT_EQ(again.translation("dog", "tr"), "köpek");
    // The blank row already sits under this word and language, and a real translation must take
    // its place.
    again.store_translation("owl", "tr", "baykuş");
    EXPECT_EQ(again.translation("owl", "tr"), "baykuş");
}
