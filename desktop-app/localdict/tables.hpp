#pragma once

#include "localdict/values.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The tables the REST interface serves, with the columns, defaults, checks
// and grants of backend/schema.sql. Every identifier in a request is looked
// up here; nothing else reaches the SQL text.
namespace tolvaro::localdict {

enum class Default { none, caller, now, empty_text, integer };

// A CHECK constraint on one column: the value lies in [min, max] (numbers)
// or is not blank (text).
struct Check {
    enum class Kind { none, range, not_blank } kind = Kind::none;
    double min = 0, max = 0;
};

struct Column {
    std::string_view name;
    ColumnType type;
    bool not_null = true;
    bool identity = false;  // generated always
    Default default_kind = Default::none;
    std::int64_t default_integer = 0;
    Check check = {};
};

enum Grant : unsigned { SELECT = 1, INSERT = 2, UPDATE = 4, DELETE = 8 };

struct Table {
    std::string_view name;
    std::span<const Column> columns;
    std::string_view primary_key;  // one column in every table here
    unsigned grants;
    // The row names a word that must belong to the caller (review rows).
    bool owned_through_word;
};

// The served table of that name, or nothing.
const Table* find_table(std::string_view name);
// The column's index in the table, or nothing.
std::optional<std::size_t> column_index(const Table& table, std::string_view name);

}  // namespace tolvaro::localdict
