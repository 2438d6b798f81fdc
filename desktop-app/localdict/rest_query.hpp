#pragma once

#include "localdict/tables.hpp"
#include "localdict/values.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The query part of a PostgREST request (select, order, limit, offset,
// on_conflict and column filters) and its Prefer header, checked against a
// table's columns.
namespace tolvaro::localdict {

// An error answer in PostgREST's form.
struct RestError {
    int status = 400;
    std::string code;
    std::string message;
    std::optional<std::string> details;
    std::optional<std::string> hint;
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct Filter {
    enum class Op { eq, neq, gt, gte, lt, lte, like, ilike, is_null, is_not_null, in };
    std::size_t column = 0;
    Op op = Op::eq;
    bool negate = false;
    std::vector<Value> values;  // one, or the list of `in`
    std::string pattern;        // like and ilike, with SQL wildcards
};

struct OrderTerm {
    std::size_t column = 0;
    bool descending = false;
    bool nulls_first = false;
};

struct Query {
    std::vector<std::size_t> select;  // column indexes in output order
    std::vector<Filter> filters;
    std::vector<OrderTerm> order;
    std::optional<std::int64_t> limit, offset;
    std::optional<std::size_t> on_conflict;  // the conflict target column
};

struct Preferences {
    bool representation = false;
    enum class Resolution { none, merge, ignore } resolution = Resolution::none;
    bool count_exact = false;
    bool missing_default = false;
};

Preferences parse_prefer(std::string_view header);

// Everything but the filters' and select's use is checked here.
std::variant<Query, RestError> parse_query(const Table& table, const QueryParams& params);

// "(a,b,\"c,d\")" -> a, b, c,d; nothing when not a parenthesised list.
std::optional<std::vector<std::string>> parse_list(std::string_view text);

}  // namespace tolvaro::localdict
