/*
 * Describes four tables and their columns, with the type, default and check of a column and the
 * operations open on a table. find_table and column_index resolve names against this data, and the
 * query parser keeps the resulting column indexes. The defaults and ranges repeat those in the SQL
 * schema, so a change on one side needs the same change on the other. Database tables left out
 * here, such as users and settings, are not found by name.
 */
#include "localdict/tables.hpp"

#include <array>

namespace tolvaro::localdict {
namespace {

using T = ColumnType;
constexpr Check NOT_BLANK{Check::Kind::not_blank};
// 1e308 lies just under the largest double, so in effect only the lower bound limits the value.
constexpr Check non_negative() { return {Check::Kind::range, 0, 1e308}; }
constexpr Check between(double min, double max) { return {Check::Kind::range, min, max}; }

// The SQL table also has an english_key column; as it is not listed here, a select, filter or
// order naming it gets the 42703 error.
constexpr std::array WORDS{
    Column{"id", T::bigint, true, true},
    Column{"user_id", T::uuid, true, false, Default::caller},
    Column{"english", T::text, true, false, Default::none, 0, NOT_BLANK},
    Column{"turkish", T::text, true, false, Default::empty_text},
    Column{"example", T::text, true, false, Default::empty_text},
    Column{"level", T::text, true, false, Default::empty_text},
    Column{"category", T::text, true, false, Default::empty_text},
    Column{"language", T::text, true, false, Default::empty_text},
    Column{"word_type", T::text, true, false, Default::empty_text},
    Column{"notes", T::text, true, false, Default::empty_text},
    Column{"source", T::text, true, false, Default::empty_text},
    Column{"created_at", T::timestamptz, true, false, Default::now},
};

// last_review is the one column marked false, matching the only nullable column of the SQL table.
constexpr std::array WORD_REVIEWS{
    Column{"word_id", T::bigint},
    Column{"user_id", T::uuid, true, false, Default::caller},
    Column{"due", T::timestamptz},
    Column{"stability", T::float8, true, false, Default::none, 0, non_negative()},
    Column{"difficulty", T::float8, true, false, Default::none, 0, non_negative()},
    Column{"elapsed_days", T::integer, true, false, Default::integer, 0, non_negative()},
    Column{"scheduled_days", T::integer, true, false, Default::integer, 0, non_negative()},
    Column{"learning_steps", T::integer, true, false, Default::integer, 0, non_negative()},
    Column{"reps", T::integer, true, false, Default::integer, 0, non_negative()},
    Column{"lapses", T::integer, true, false, Default::integer, 0, non_negative()},
    Column{"state", T::smallint, true, false, Default::none, 0, between(0, 3)},
    Column{"last_review", T::timestamptz, false},
    Column{"updated_at", T::timestamptz, true, false, Default::now},
};

constexpr std::array REVIEW_LOG{
    Column{"id", T::bigint, true, true},
    Column{"word_id", T::bigint},
    Column{"user_id", T::uuid, true, false, Default::caller},
    Column{"rating", T::smallint, true, false, Default::none, 0, between(1, 4)},
    Column{"previous_state", T::smallint, true, false, Default::none, 0, between(0, 3)},
    Column{"reviewed_at", T::timestamptz},
    Column{"due", T::timestamptz},
    Column{"stability", T::float8, true, false, Default::none, 0, non_negative()},
    Column{"difficulty", T::float8, true, false, Default::none, 0, non_negative()},
    Column{"elapsed_days", T::integer, true, false, Default::integer, 0, non_negative()},
    Column{"scheduled_days", T::integer, true, false, Default::integer, 0, non_negative()},
    Column{"learning_steps", T::integer, true, false, Default::integer, 0, non_negative()},
    Column{"reps", T::integer, true, false, Default::integer, 0, non_negative()},
    Column{"lapses", T::integer, true, false, Default::integer, 0, non_negative()},
    Column{"state", T::smallint, true, false, Default::none, 0, between(0, 3)},
    Column{"created_at", T::timestamptz, true, false, Default::now},
};

constexpr std::array REVIEW_SETTINGS{
    Column{"user_id", T::uuid, true, false, Default::caller},
    Column{"new_cards_per_day", T::integer, true, false, Default::integer, 20, between(0, 1000)},
};

// The flags leave some operations out: words has no UPDATE, review_log has neither UPDATE nor
// DELETE, and review_settings has no DELETE.
const std::array<Table, 4> TABLES{
    Table{"words", WORDS, "id", SELECT | INSERT | DELETE, false},
    Table{"word_reviews", WORD_REVIEWS, "word_id", SELECT | INSERT | UPDATE | DELETE, true},
    Table{"review_log", REVIEW_LOG, "id", SELECT | INSERT, true},
    Table{"review_settings", REVIEW_SETTINGS, "user_id", SELECT | INSERT | UPDATE, false},
};

}  // namespace

// Matches the exact, case-sensitive name. The pointer refers to static data, so the caller must
// not free it; null means there is no such table.
const Table* find_table(std::string_view name) {
    for (const Table& table : TABLES)
        if (table.name == name) return &table;
    return nullptr;
}

// The index is the column's position in its array above, so reordering an array also changes the
// output order of select=*.
std::optional<std::size_t> column_index(const Table& table, std::string_view name) {
    for (std::size_t i = 0; i < table.columns.size(); ++i)
        if (table.columns[i].name == name) return i;
    return std::nullopt;
}

}  // namespace tolvaro::localdict
