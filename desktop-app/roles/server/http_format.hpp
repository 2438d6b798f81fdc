#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tolvaro::server {

// JSON text with ", " and ": " separators and non-ASCII characters written as
// themselves, the form the web app and the engine's session client expect.
std::string json_text(const nlohmann::ordered_json& value);

// "Sun, 20 Dec 2026 23:40:01 GMT" for the Date header.
std::string http_date_now();

// "20/Dec/2026 23:40:01", local time, for the request log.
std::string log_timestamp_now();

// The usual reason phrase of a status code ("Not Found"); "" when unknown.
std::string_view reason_phrase(int status);

// `text` with control bytes written as \xHH, so a request line cannot move
// the console's cursor or forge a log line.
std::string printable(std::string_view text);

// The short HTML page of a standard error reply.
std::string error_page(int status);

}  // namespace tolvaro::server
