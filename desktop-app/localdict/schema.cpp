/*
 * Holds the SQL that builds the database, one script per version, and hands the scripts out in
 * order. Deleting a user removes that user's words and review rows, and deleting a word removes
 * its review state and log, through ON DELETE CASCADE, which SQLite applies only on connections
 * with foreign_keys switched on. The unique index on user_id and english_key lets two users hold
 * the same word but refuses it twice for one. Nothing in the schema fills english_key, so the code
 * that inserts a word must supply it. word_reviews has at most one row per word; review_log can
 * have many.
 */
#include "localdict/schema.hpp"

#include <array>

namespace tolvaro::localdict {
namespace {

// Version 1: users, settings and words. Timestamps are microseconds since
// the epoch (UTC); english_key is the lower-cased word the duplicate rule
// compares.
constexpr const char* VERSION_1 = R"sql(
CREATE TABLE users (
    id           TEXT PRIMARY KEY,
    created_at   INTEGER NOT NULL,
    is_anonymous INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE settings (
    name  TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
INSERT OR IGNORE INTO settings (name, value) VALUES ('daily_capture_limit', '50');
CREATE TABLE words (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id     TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    english     TEXT NOT NULL CHECK (trim(english, ' ') <> ''),
    english_key TEXT NOT NULL,
    turkish     TEXT NOT NULL DEFAULT '',
    example     TEXT NOT NULL DEFAULT '',
    level       TEXT NOT NULL DEFAULT '',
    category    TEXT NOT NULL DEFAULT '',
    language    TEXT NOT NULL DEFAULT '',
    word_type   TEXT NOT NULL DEFAULT '',
    notes       TEXT NOT NULL DEFAULT '',
    source      TEXT NOT NULL DEFAULT '',
    created_at  INTEGER NOT NULL
);
CREATE UNIQUE INDEX words_user_english_key ON words (user_id, english_key);
CREATE INDEX words_user_created_idx ON words (user_id, created_at DESC);
)sql";

// Version 2: the review tables (FSRS state, the answer log, settings).
constexpr const char* VERSION_2 = R"sql(
CREATE TABLE word_reviews (
    word_id        INTEGER PRIMARY KEY REFERENCES words (id) ON DELETE CASCADE,
    user_id        TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    due            INTEGER NOT NULL,
    stability      REAL NOT NULL CHECK (stability >= 0),
    difficulty     REAL NOT NULL CHECK (difficulty >= 0),
    elapsed_days   INTEGER NOT NULL DEFAULT 0 CHECK (elapsed_days >= 0),
    scheduled_days INTEGER NOT NULL DEFAULT 0 CHECK (scheduled_days >= 0),
    learning_steps INTEGER NOT NULL DEFAULT 0 CHECK (learning_steps >= 0),
    reps           INTEGER NOT NULL DEFAULT 0 CHECK (reps >= 0),
    lapses         INTEGER NOT NULL DEFAULT 0 CHECK (lapses >= 0),
    state          INTEGER NOT NULL CHECK (state BETWEEN 0 AND 3),
    last_review    INTEGER,
    updated_at     INTEGER NOT NULL
);
CREATE INDEX word_reviews_user_due_idx ON word_reviews (user_id, due);
CREATE TABLE review_log (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    word_id        INTEGER NOT NULL REFERENCES words (id) ON DELETE CASCADE,
    user_id        TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    rating         INTEGER NOT NULL CHECK (rating BETWEEN 1 AND 4),
    previous_state INTEGER NOT NULL CHECK (previous_state BETWEEN 0 AND 3),
    reviewed_at    INTEGER NOT NULL,
    due            INTEGER NOT NULL,
    stability      REAL NOT NULL CHECK (stability >= 0),
    difficulty     REAL NOT NULL CHECK (difficulty >= 0),
    elapsed_days   INTEGER NOT NULL DEFAULT 0 CHECK (elapsed_days >= 0),
    scheduled_days INTEGER NOT NULL DEFAULT 0 CHECK (scheduled_days >= 0),
    learning_steps INTEGER NOT NULL DEFAULT 0 CHECK (learning_steps >= 0),
    reps           INTEGER NOT NULL DEFAULT 0 CHECK (reps >= 0),
    lapses         INTEGER NOT NULL DEFAULT 0 CHECK (lapses >= 0),
    state          INTEGER NOT NULL CHECK (state BETWEEN 0 AND 3),
    created_at     INTEGER NOT NULL
);
CREATE INDEX review_log_user_reviewed_idx ON review_log (user_id, reviewed_at);
CREATE INDEX review_log_word_idx ON review_log (word_id);
CREATE TABLE review_settings (
    user_id           TEXT PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
    new_cards_per_day INTEGER NOT NULL DEFAULT 20 CHECK (new_cards_per_day BETWEEN 0 AND 1000)
);
)sql";

// Position N-1 holds the step to version N, so a file at version 1 needs only STEPS[1]. The order
// matters: version 2's tables refer to users and words from version 1. A new step goes at the end,
// with the array size and SCHEMA_VERSION raised to match.
constexpr std::array<const char*, 2> STEPS{VERSION_1, VERSION_2};

}  // namespace

// The view points at static storage and stays valid for the whole run. Each entry holds several
// statements, while sqlite3_prepare compiles only the first one it is given. The scripts use plain
// CREATE TABLE, so running one again on the same file fails.
std::span<const char* const> schema_steps() { return STEPS; }

}  // namespace tolvaro::localdict
