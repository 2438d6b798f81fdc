/*
 * Turns request text and JSON into stored column values and writes stored values back as JSON
 * text, with helpers for dates, UUIDs and random tokens. value_from_json hands strings to
 * value_from_text, which picks a parser by column type; a refusal comes back as a ValueError with
 * its SQLSTATE in place of the value. On the way out append_json_value needs the column type
 * again, because a timestamp is stored as a plain integer. parse_timestamp and format_timestamp
 * rest on a pair of calendar functions that are inverses of each other.
 */
#include "localdict/values.hpp"

#include "localdict/random_bytes.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tolvaro::localdict {
namespace {

constexpr std::int64_t MICROS_PER_SECOND = 1'000'000;
constexpr std::int64_t MICROS_PER_DAY = 86'400 * MICROS_PER_SECOND;

ValueError syntax_error(ColumnType type, std::string_view text) {
    // PostgreSQL files bad date-times under their own SQLSTATE.
    const char* code = type == ColumnType::timestamptz ? "22007" : "22P02";
    return {code, std::string("invalid input syntax for type ") + type_name(type) + ": \"" + std::string(text) + "\""};
}

// The result is a view into the caller's buffer and must not outlive it. Blank input becomes
// empty, which the number, UUID and timestamp parsers then refuse.
std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

// The text serves only the error message. A bigint keeps the full 64-bit limits and so always
// passes; for a smallint, 40000 exceeds 32767 and gives 22003.
std::variant<Value, ValueError> integer_in_range(ColumnType type, std::int64_t value, std::string_view text) {
    std::int64_t low = std::numeric_limits<std::int64_t>::min(), high = std::numeric_limits<std::int64_t>::max();
    if (type == ColumnType::integer) low = std::numeric_limits<std::int32_t>::min(), high = std::numeric_limits<std::int32_t>::max();
    if (type == ColumnType::smallint) low = std::numeric_limits<std::int16_t>::min(), high = std::numeric_limits<std::int16_t>::max();
    if (value < low || value > high)
        return ValueError{"22003", "value \"" + std::string(text) + "\" is out of range for type " + type_name(type)};
    return Value(value);
}

std::variant<Value, ValueError> integer_from_text(ColumnType type, std::string_view raw) {
    std::string_view text = trim_spaces(raw);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only values beyond 64 bits are caught here; the narrower limits of integer and smallint are
    // left to integer_in_range.
    if (ec == std::errc::result_out_of_range)
        return ValueError{"22003", "value \"" + std::string(raw) + "\" is out of range for type " + type_name(type)};
    // from_chars stops at the first character it cannot use, so "12abc" would read as 12.
    // Comparing end with the end of the text turns that into a syntax error.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return syntax_error(type, raw);
    return integer_in_range(type, value, raw);
}

std::variant<Value, ValueError> double_from_text(std::string_view raw) {
    std::string_view text = trim_spaces(raw);
    if (text == "NaN") return Value(std::numeric_limits<double>::quiet_NaN());
    if (text == "Infinity" || text == "infinity") return Value(std::numeric_limits<double>::infinity());
    if (text == "-Infinity" || text == "-infinity") return Value(-std::numeric_limits<double>::infinity());
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return syntax_error(ColumnType::float8, raw);
    return Value(value);
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the last months of the year before, which puts the leap day at
    // the end of the counted year, where it shifts no other month.
    y -= m <= 2;
    // Integer division rounds toward zero, so a negative year is moved down first. January of year
    // 0000 has become year -1, which gives era -1 and yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Months count from March here, and (153 * month + 2) / 5 is the number of days before each: 0
    // for March, 31 for April, 61 for May, 306 for January.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years, or 146097 days. 1970-01-01 has era 4 and doe 135080, and 4 * 146097 +
    // 135080 - 719468 is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Undoes days_from_civil step by step, again in years that start in March, and returns the date
// through y, m and d.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing, as doe / 365 alone would run ahead late in the era.
    // For day 0, doe is 135080 and (135080 - 92 + 3 - 0) / 365 gives 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February go back to the calendar year they belong to: day 0 arrives here as
    // month 1 of 1969 and leaves as 1970.
    y += m <= 2;
}

bool days_in_month_ok(std::int64_t y, unsigned m, unsigned d) {
    static constexpr std::array<unsigned, 12> DAYS{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // This has to come before the table lookup, because m - 1 is the index into DAYS.
    if (m < 1 || m > 12 || d < 1) return false;
    // Century years are leap only when divisible by 400, so 2000-02-29 passes and 1900-02-29 is
    // refused.
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= DAYS[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Reads exactly `n` digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t n, unsigned& out) {
    // pos moves only on success. After a failure out may hold some of the digits, so callers must
    // drop it, as parse_timestamp does by returning nothing.
    if (pos + n > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<unsigned>(c - '0');
    }
    pos += n;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

const char* type_name(ColumnType type) {
    switch (type) {
        case ColumnType::bigint: return "bigint";
        case ColumnType::integer: return "integer";
        case ColumnType::smallint: return "smallint";
        case ColumnType::float8: return "double precision";
        case ColumnType::text: return "text";
        case ColumnType::uuid: return "uuid";
        case ColumnType::timestamptz: return "timestamp with time zone";
    }
    return "unknown";
}

std::variant<Value, ValueError> value_from_text(ColumnType type, std::string_view text) {
    switch (type) {
        case ColumnType::bigint:
        case ColumnType::integer:
        case ColumnType::smallint: return integer_from_text(type, text);
        case ColumnType::float8: return double_from_text(text);
        // Text is stored exactly as given; the other types ignore blanks around the value.
        case ColumnType::text: return Value(std::string(text));
        case ColumnType::uuid: {
            auto id = canonical_uuid(trim_spaces(text));
            if (!id) return syntax_error(type, text);
            return Value(*id);
        }
        case ColumnType::timestamptz: {
            auto micros = parse_timestamp(trim_spaces(text));
            if (!micros) return syntax_error(type, text);
            return Value(*micros);
        }
    }
    return syntax_error(type, text);
}

std::variant<Value, ValueError> value_from_json(ColumnType type, const nlohmann::json& json) {
    // JSON null becomes the empty alternative of Value whatever the column type.
    if (json.is_null()) return Value();
    if (json.is_string()) return value_from_text(type, json.get_ref<const std::string&>());
    // The replace handler makes dump() substitute invalid UTF-8, where the default handler would
    // throw.
    std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (type == ColumnType::text) return Value(text);
    bool numeric = type == ColumnType::bigint || type == ColumnType::integer || type == ColumnType::smallint;
    if (numeric && json.is_number_integer()) {
        // Checked before the signed read below, which would wrap: 9223372036854775808 would turn
        // into a negative number and pass the range check.
        if (json.is_number_unsigned() && json.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return ValueError{"22003", "value \"" + text + "\" is out of range for type " + type_name(type)};
        return integer_in_range(type, json.get<std::int64_t>(), text);
    }
    if (type == ColumnType::float8 && json.is_number()) return Value(json.get<double>());
    // Reached by booleans, arrays and objects for any column but text, and by 1.5 for an integer
    // column, since is_number_integer() is false for it.
    return syntax_error(type, text);
}

std::string format_timestamp(std::int64_t micros) {
    // Rounds down for times before 1970 too, so that rest stays within one day. For -1 the day is
    // -1 and rest is 86399999999, which prints as 1969-12-31T23:59:59.999999.
    std::int64_t days = micros >= 0 ? micros / MICROS_PER_DAY : -((-micros + MICROS_PER_DAY - 1) / MICROS_PER_DAY);
    std::int64_t rest = micros - days * MICROS_PER_DAY;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    std::int64_t seconds = rest / MICROS_PER_SECOND;
    std::int64_t fraction = rest % MICROS_PER_SECOND;
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                          static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                          static_cast<long long>(seconds % 60));
    std::string out(buffer, static_cast<std::size_t>(n));
    // A fraction of 500000 prints as ".500000" and is cut to ".5". Since it is not zero, the
    // trimming stops at a digit and never reaches the point.
    if (fraction != 0) {
        std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(fraction));
        std::string digits(buffer);
        while (digits.back() == '0') digits.pop_back();
        out += digits;
    }
    out += "+00:00";
    return out;
}

std::optional<std::int64_t> parse_timestamp(std::string_view text) {
    std::size_t pos = 0;
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!read_digits(text, pos, 4, year) || pos >= text.size() || text[pos++] != '-' ||
        !read_digits(text, pos, 2, month) || pos >= text.size() || text[pos++] != '-' || !read_digits(text, pos, 2, day))
        return std::nullopt;
    // days_from_civil does not check its input: 2023-02-30 would quietly become 2 March.
    if (!days_in_month_ok(year, month, day)) return std::nullopt;
    std::int64_t fraction = 0;
    if (pos < text.size() && (text[pos] == 'T' || text[pos] == 't' || text[pos] == ' ')) {
        ++pos;
        if (!read_digits(text, pos, 2, hour) || pos >= text.size() || text[pos++] != ':' || !read_digits(text, pos, 2, minute))
            return std::nullopt;
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            if (!read_digits(text, pos, 2, second)) return std::nullopt;
            if (pos < text.size() && text[pos] == '.') {
                ++pos;
                std::int64_t scale = MICROS_PER_SECOND;
                std::size_t digits = 0;
                while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                    // The first digit weighs 100000 microseconds, so ".5" gives 500000. From the
                    // seventh digit on scale is 0, and further digits are read but add nothing.
                    scale /= 10;
                    if (scale > 0) fraction += (text[pos] - '0') * scale;
                    ++pos;
                    ++digits;
                }
                if (digits == 0) return std::nullopt;
            }
        }
        // 24:00:00 stands for the next midnight and second 60 for the start of the next minute;
        // the sum at the end carries both over.
        if (hour > 24 || minute > 59 || second > 60 || (hour == 24 && (minute || second || fraction))) return std::nullopt;
    }
    std::int64_t offset_seconds = 0;
    if (pos < text.size()) {
        char sign = text[pos];
        if (sign == 'Z' || sign == 'z') {
            ++pos;
        } else if (sign == '+' || sign == '-') {
            ++pos;
            unsigned oh = 0, om = 0;
            if (!read_digits(text, pos, 2, oh)) return std::nullopt;
            if (pos < text.size() && text[pos] == ':') ++pos;
            // The minutes are optional, so "+02", "+0200" and "+02:00" all give 7200 seconds.
            if (pos < text.size() && !read_digits(text, pos, 2, om)) return std::nullopt;
            if (oh > 15 || om > 59) return std::nullopt;
            offset_seconds = (sign == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
        } else {
            return std::nullopt;
        }
    }
    if (pos != text.size()) return std::nullopt;
    // Local time is ahead of UTC for a positive offset, so the offset is subtracted: 12:00+02:00
    // is 10:00 UTC.
    std::int64_t seconds = days_from_civil(year, month, day) * 86'400 + hour * 3600 + minute * 60 + second - offset_seconds;
    return seconds * MICROS_PER_SECOND + fraction;
}

std::int64_t now_micros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t utc_day_start(std::int64_t micros) {
    // Rounds down as format_timestamp does, so a moment before 1970 gets the start of its own day:
    // -1 gives -86400000000.
    std::int64_t days = micros >= 0 ? micros / MICROS_PER_DAY : -((-micros + MICROS_PER_DAY - 1) / MICROS_PER_DAY);
    return days * MICROS_PER_DAY;
}

std::optional<std::string> canonical_uuid(std::string_view text) {
    // Braces are removed only as a pair; a single one stays and fails the hex digit test.
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
    std::string hex;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '-') {
            // Hyphens only between groups of four digits, as PostgreSQL reads them.
            if (hex.empty() || hex.size() % 4 != 0 || i + 1 == text.size() || text[i + 1] == '-') return std::nullopt;
            continue;
        }
        if (hex_digit(c) < 0) return std::nullopt;
        hex += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    }
    if (hex.size() != 32) return std::nullopt;
    // The digits were gathered without hyphens and in lower case, so every accepted spelling of
    // one UUID ends as the same 8-4-4-4-12 text and can be compared as a string.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string random_uuid() {
    unsigned char bytes[16];
    fill_random(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before these bytes give the same lower-case 8-4-4-4-12 layout as canonical_uuid.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += HEX[bytes[i] >> 4];
        out += HEX[bytes[i] & 0x0f];
    }
    return out;
}

std::string base64url(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        // At most 4 bits wait from the byte before, so 12 bits are in use at most and the mask
        // only drops bits already written.
        buffer = ((buffer << 8) | c) & 0xffff;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += ALPHABET[(buffer >> bits) & 0x3f];
        }
    }
    // Left-over bits are padded with zeros on the right, and no "=" follows. The single byte 0xff
    // gives "_" for its first six bits and "w" for the last two.
    if (bits > 0) out += ALPHABET[(buffer << (6 - bits)) & 0x3f];
    return out;
}

// The count is in random bytes, not characters: 32 bytes give 43 characters.
std::string random_base64url(std::size_t count) {
    std::string bytes(count, '\0');
    fill_random(reinterpret_cast<unsigned char*>(bytes.data()), count);
    return base64url(bytes);
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        // As a signed char, a UTF-8 byte above 0x7f would be negative, pass the c < 0x20 test and
        // be escaped as a control character.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += HEX[c >> 4];
                    out += HEX[c & 0x0f];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void append_json_double(std::string& out, double value) {
    // JSON has no NaN or infinity; PostgreSQL writes them as strings.
    if (std::isnan(value)) return append_json_string(out, "NaN");
    if (std::isinf(value)) return append_json_string(out, value > 0 ? "Infinity" : "-Infinity");
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, ec == std::errc() ? static_cast<std::size_t>(end - buffer) : 0);
}

// The timestamp test must come before the integer one, since both hold an int64_t and a timestamp
// would otherwise be written as a bare number. A timestamptz value must hold an integer or be
// null, or std::get throws.
void append_json_value(std::string& out, ColumnType type, const Value& value) {
    if (std::holds_alternative<std::monostate>(value)) {
        out += "null";
    } else if (type == ColumnType::timestamptz) {
        out += '"';
        out += format_timestamp(std::get<std::int64_t>(value));
        out += '"';
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
        out += std::to_string(*i);
    } else if (const auto* d = std::get_if<double>(&value)) {
        append_json_double(out, *d);
    } else {
        append_json_string(out, std::get<std::string>(value));
    }
}

}  // namespace tolvaro::localdict
