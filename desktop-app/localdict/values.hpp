#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// Column values of the local dictionary and their conversions: from request
// text and JSON into stored values, and from stored values into the JSON text
// PostgreSQL's REST interface writes. Timestamps are stored as microseconds
// since the epoch (UTC), so they order and compare as numbers.
namespace tolvaro::localdict {

enum class ColumnType { bigint, integer, smallint, float8, text, uuid, timestamptz };

// null, an integer (also timestamps), a double or text (also uuids).
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

// A refused value in PostgreSQL's terms: its SQLSTATE and message.
struct ValueError {
    std::string code;
    std::string message;
};

// PostgreSQL's name of the type ("bigint", "timestamp with time zone").
const char* type_name(ColumnType type);

// Request text (a filter value) as a value of the column's type.
std::variant<Value, ValueError> value_from_text(ColumnType type, std::string_view text);
// A JSON body field as a value of the column's type, as json_populate_record
// reads it: strings are parsed, numbers and objects of a text column kept as
// their JSON text.
std::variant<Value, ValueError> value_from_json(ColumnType type, const nlohmann::json& json);

// "2026-12-21T12:56:20.897607+00:00", trailing zeros of the fraction dropped
// (PostgreSQL's JSON form of timestamptz in UTC).
std::string format_timestamp(std::int64_t micros);
// ISO 8601 date or date-time, with "Z", "+HH", "+HHMM" or "+HH:MM" or no zone
// (UTC); nothing for anything else.
std::optional<std::int64_t> parse_timestamp(std::string_view text);
std::int64_t now_micros();
// The start of the UTC day holding `micros`.
std::int64_t utc_day_start(std::int64_t micros);

// Lower-case canonical form of a UUID written with or without hyphens or
// braces; nothing when it is not one.
std::optional<std::string> canonical_uuid(std::string_view text);
std::string random_uuid();

// JSON text of a string, with non-ASCII characters written as themselves.
void append_json_string(std::string& out, std::string_view text);
// The shortest text that reads back as the same double ("5", "1.5", "1e-05").
void append_json_double(std::string& out, double value);
// A stored value of the column's type as JSON text.
void append_json_value(std::string& out, ColumnType type, const Value& value);

}  // namespace tolvaro::localdict
