/*
 * Turns a request's query parameters and Prefer header into checked structures that refer to
 * columns by index. parse_query walks the parameters in request order and picks a helper by key;
 * parse_select, parse_order and parse_filter append to the shared Query and return an error only
 * on failure, and the first error ends the walk. Column names from the client pass through
 * column_of, so a Query holds positions in the table's columns, not the client's text. Filter
 * values are converted to the column's type by value_from_text. parse_prefer stands apart: it
 * takes no table and reports no errors.
 */
#include "localdict/rest_query.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tolvaro::localdict {
namespace {

constexpr std::string_view RESERVED[] = {"select", "order", "limit", "offset", "columns", "on_conflict"};

RestError parse_error(const std::string& what, const std::string& details) {
    return {400, "PGRST100", "\"failed to parse " + what + "\"", details, std::nullopt};
}

RestError no_column(const Table& table, std::string_view name) {
    return {400, "42703", "column " + std::string(table.name) + "." + std::string(name) + " does not exist", std::nullopt,
            std::nullopt};
}

// The cast to unsigned char matters: isalpha and isalnum have undefined behaviour for a negative
// char, which UTF-8 bytes can be.
bool plain_identifier(std::string_view name) {
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Two failures are kept apart: text that is no plain identifier, such as id::text, is a syntax
// error naming the parameter in `what`, while a well-formed unknown name gives the 42703 error.
std::variant<std::size_t, RestError> column_of(const Table& table, std::string_view name, const std::string& what) {
    if (!plain_identifier(name)) return parse_error(what, "unexpected \"" + std::string(name) + "\"");
    auto index = column_index(table, name);
    if (!index) return no_column(table, name);
    return *index;
}

// Gives one more piece than there are separators, so even empty text yields one empty piece and
// parts[0] in parse_order is valid. The pieces are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    for (;;) {
        std::size_t at = text.find(separator);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

std::optional<RestError> parse_select(const Table& table, std::string_view text, Query& query) {
    text = trim(text);
    if (text.empty() || text == "*") {
        for (std::size_t i = 0; i < table.columns.size(); ++i) query.select.push_back(i);
        return std::nullopt;
    }
    for (std::string_view part : split(text, ',')) {
        auto column = column_of(table, trim(part), "select parameter");
        if (auto* error = std::get_if<RestError>(&column)) return *error;
        query.select.push_back(std::get<std::size_t>(column));
    }
    return std::nullopt;
}

std::optional<RestError> parse_order(const Table& table, std::string_view text, Query& query) {
    for (std::string_view term : split(text, ',')) {
        std::vector<std::string_view> parts = split(trim(term), '.');
        auto column = column_of(table, parts[0], "order");
        if (auto* error = std::get_if<RestError>(&column)) return *error;
        OrderTerm out{std::get<std::size_t>(column)};
        // Unset until a nulls modifier appears, so the default can follow the final direction:
        // created_at.desc gives nulls first, created_at.desc.nullslast gives nulls last.
        std::optional<bool> nulls_first;
        for (std::size_t i = 1; i < parts.size(); ++i) {
            if (parts[i] == "asc") out.descending = false;
            else if (parts[i] == "desc") out.descending = true;
            else if (parts[i] == "nullsfirst") nulls_first = true;
            else if (parts[i] == "nullslast") nulls_first = false;
            else return parse_error("order", "unexpected \"" + std::string(parts[i]) + "\"");
        }
        // PostgreSQL puts nulls last going up and first going down.
        out.nulls_first = nulls_first.value_or(out.descending);
        query.order.push_back(out);
    }
    return std::nullopt;
}

std::variant<std::int64_t, RestError> parse_count(const std::string& name, std::string_view text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so 10x leaves `end` short and is
    // refused; -1 parses but fails the sign test; an overflowing number sets ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0)
        return parse_error(name, "unexpected \"" + std::string(text) + "\"");
    return value;
}

std::optional<RestError> parse_filter(const Table& table, const std::string& key, std::string_view text, Query& query) {
    // Caught before the column lookup, which would report these keys as missing columns.
    if (key == "or" || key == "and" || key == "not")
        return RestError{400, "PGRST100", "\"logic filter " + key + " is not supported here\"", std::nullopt, std::nullopt};
    auto column = column_of(table, key, "filter");
    if (auto* error = std::get_if<RestError>(&column)) return *error;
    Filter filter;
    filter.column = std::get<std::size_t>(column);
    const Column& def = table.columns[filter.column];
    // Only one prefix is taken off: not.eq.5 becomes a negated eq with 5, while not.not.eq.5
    // leaves not as the operator and is refused as unknown.
    if (text.starts_with("not.")) {
        filter.negate = true;
        text.remove_prefix(4);
    }
    // The first dot ends the operator and later dots belong to the value: gte.2.5 gives gte and
    // 2.5. With no dot the value is empty.
    std::size_t dot = text.find('.');
    std::string_view op = text.substr(0, dot);
    std::string_view value = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    static constexpr std::pair<std::string_view, Filter::Op> COMPARISONS[] = {
        {"eq", Filter::Op::eq}, {"neq", Filter::Op::neq}, {"gt", Filter::Op::gt},
        {"gte", Filter::Op::gte}, {"lt", Filter::Op::lt}, {"lte", Filter::Op::lte}};
    // Converts one item to the column's type and appends it to filter.values, so a comparison
    // holds one value and `in` holds one per list item.
    auto typed = [&](std::string_view item) -> std::optional<RestError> {
        auto converted = value_from_text(def.type, item);
        if (auto* error = std::get_if<ValueError>(&converted))
            return RestError{400, error->code, error->message, std::nullopt, std::nullopt};
        filter.values.push_back(std::get<Value>(std::move(converted)));
        return std::nullopt;
    };
    bool matched = false;
    for (auto [name, kind] : COMPARISONS) {
        if (op != name) continue;
        filter.op = kind;
        if (auto error = typed(value)) return error;
        matched = true;
    }
    if (!matched && (op == "like" || op == "ilike")) {
        if (def.type != ColumnType::text)
            return RestError{404, "42883", std::string("operator does not exist: ") + type_name(def.type) + (op == "like" ? " ~~ " : " ~~* ") + "unknown",
                             std::nullopt, "No operator matches the given name and argument types. You might need to add explicit type casts."};
        filter.op = op == "like" ? Filter::Op::like : Filter::Op::ilike;
        filter.pattern = std::string(value);
        // The request form of the wildcard is *, so run* becomes run%. A % sent by the client is
        // kept and is a wildcard too.
        std::replace(filter.pattern.begin(), filter.pattern.end(), '*', '%');
        matched = true;
    } else if (!matched && op == "is") {
        if (value == "null") filter.op = Filter::Op::is_null;
        else if (value == "not_null") filter.op = Filter::Op::is_not_null;
        else if (value == "true" || value == "false" || value == "unknown")
            return RestError{400, "42804", "argument of IS " + std::string(value) + " must be type boolean, not type " + type_name(def.type),
                             std::nullopt, std::nullopt};
        else return parse_error("filter", "unexpected \"" + std::string(value) + "\"");
        matched = true;
    } else if (!matched && op == "in") {
        // An empty list, in.(), is accepted and leaves filter.values empty.
        auto items = parse_list(value);
        if (!items) return parse_error("filter", "expected a list in parentheses, got \"" + std::string(value) + "\"");
        filter.op = Filter::Op::in;
        for (const std::string& item : *items)
            if (auto error = typed(item)) return error;
        matched = true;
    }
    if (!matched) return parse_error("filter", "unknown operator \"" + std::string(op) + "\"");
    query.filters.push_back(std::move(filter));
    return std::nullopt;
}

}  // namespace

Preferences parse_prefer(std::string_view header) {
    Preferences out;
    // "return=minimal, count=exact" gives two items. Unknown items are ignored, and when two set
    // the same field the later one wins.
    for (std::string_view part : split(header, ',')) {
        for (std::string_view item : split(part, ';')) {
            item = trim(item);
            if (item == "return=representation") out.representation = true;
            else if (item == "return=minimal" || item == "return=headers-only") out.representation = false;
            else if (item == "resolution=merge-duplicates") out.resolution = Preferences::Resolution::merge;
            else if (item == "resolution=ignore-duplicates") out.resolution = Preferences::Resolution::ignore;
            else if (item == "count=exact" || item == "count=planned" || item == "count=estimated") out.count_exact = true;
            else if (item == "missing=default") out.missing_default = true;
        }
    }
    return out;
}

std::optional<std::vector<std::string>> parse_list(std::string_view text) {
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') return std::nullopt;
    std::string_view inner = text.substr(1, text.size() - 2);
    std::vector<std::string> items;
    // () is an empty list; without this return the loop would give one empty item.
    if (inner.empty()) return items;
    std::size_t pos = 0;
    for (;;) {
        std::string item;
        while (pos < inner.size() && inner[pos] == ' ') ++pos;
        if (pos < inner.size() && inner[pos] == '"') {
            ++pos;
            while (pos < inner.size() && inner[pos] != '"') {
                // A backslash makes the next character literal, so "a\"b" is read as a"b and the
                // escaped quote does not end the item.
                if (inner[pos] == '\\' && pos + 1 < inner.size()) ++pos;
                item += inner[pos++];
            }
            if (pos >= inner.size()) return std::nullopt;
            ++pos;
            while (pos < inner.size() && inner[pos] == ' ') ++pos;
        } else {
            std::size_t end = inner.find(',', pos);
            item = std::string(trim(inner.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos)));
            pos = end == std::string_view::npos ? inner.size() : end;
        }
        items.push_back(std::move(item));
        if (pos >= inner.size()) return items;
        // After a quoted item only a comma or the end may follow, so "a"b is refused.
        if (inner[pos] != ',') return std::nullopt;
        // The loop runs again even at the end of the text, so (a,) gives a and an empty item.
        ++pos;
    }
}

std::variant<Query, RestError> parse_query(const Table& table, const QueryParams& params) {
    Query query;
    bool selected = false;
    for (const auto& [key, value] : params) {
        std::optional<RestError> error;
        if (key == "select") {
            // A repeated select replaces the earlier one, whereas repeated order and filter
            // parameters add up.
            query.select.clear();
            error = parse_select(table, value, query);
            selected = true;
        } else if (key == "order") {
            error = parse_order(table, value, query);
        } else if (key == "limit" || key == "offset") {
            auto count = parse_count(key, value);
            if (auto* e = std::get_if<RestError>(&count)) return *e;
            (key == "limit" ? query.limit : query.offset) = std::get<std::int64_t>(count);
        } else if (key == "on_conflict") {
            // Takes a single column: a comma-separated list is no plain identifier and is refused.
            auto column = column_of(table, trim(value), "on_conflict");
            if (auto* e = std::get_if<RestError>(&column)) return *e;
            query.on_conflict = std::get<std::size_t>(column);
        } else if (std::find(std::begin(RESERVED), std::end(RESERVED), key) == std::end(RESERVED)) {
            error = parse_filter(table, key, value, query);
        }
        if (error) return *error;
    }
    // Without a select parameter all columns are chosen; the result can be dropped because * has
    // no failing path.
    if (!selected) parse_select(table, "*", query);
    return query;
}

}  // namespace tolvaro::localdict
