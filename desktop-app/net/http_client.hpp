#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvaro::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A reply's body is bounded by its kind (HttpRequest::max_reply_bytes); this
// is the bound of every request that names none (the backend's REST answers,
// the local server's): a few MiB, far beyond any of their answers.
inline constexpr std::size_t DEFAULT_MAX_REPLY_BYTES = 4 * 1024 * 1024;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    std::string body;
    double timeout_seconds = 10.0;          // bound on the whole exchange (0: none)
    double connect_timeout_seconds = 0.0;   // 0: the whole-exchange bound
    double read_timeout_seconds = 0.0;      // abort when no byte arrives for this long (0: off)
    bool follow_redirects = true;
    bool use_proxy = true;                  // false: connect directly, whatever the proxy environment says
    bool reuse_connection = true;           // false: a connection of its own, closed after the reply
    std::string user_agent;
    long buffer_size = 0;                   // receive chunk size in bytes (0: curl's default)
    // When set, body bytes are handed here instead of being kept in the
    // response; returning false aborts the transfer.
    std::function<bool(std::string_view)> on_data;
    // Body bytes accepted, kept or handed to `on_data`; a reply that
    // announces or sends more fails as too large, and no more is read.
    std::size_t max_reply_bytes = DEFAULT_MAX_REPLY_BYTES;
};

struct HttpResponse {
    bool ok = false;       // a whole HTTP reply arrived, whatever its status
    long status = 0;
    std::string body;
    HeaderList headers;    // names in lower case, in arrival order (last reply only)
    std::string error;     // why no reply arrived, when !ok
    bool timed_out = false;
    bool aborted = false;  // on_data asked to stop
    bool too_large = false;  // the body passed max_reply_bytes (nothing of it is kept)
    // Connections this exchange opened, 0 when it reused one. WinHTTP tells
    // only from Windows 10 1903 on, for the last hop; elsewhere (and under
    // Wine) it stays 0.
    long new_connections = 0;

    // The first header of that name (case-insensitive), or "".
    std::string header(std::string_view name) const;
};

// Performs one request and blocks until it ends (libcurl on Linux, WinHTTP on
// Windows). Safe to call from any number of threads at once. On Linux every
// request goes through one process-wide connection pool: DNS answers, TLS
// sessions and idle connections are reused, HTTP/2 connections carry
// several requests at once, and `on_data` runs on the pool's thread (it must
// not call http_request). On Windows WinHTTP sessions live for the process
// (one per proxy choice, user agent and reuse choice) and pool their connections, with
// HTTP/2 over https where the system offers it. Never throws; transport failures come back as !ok
// with their text. TLS peers are verified.
HttpResponse http_request(const HttpRequest& request);

// Adds one "Name: value" line of a reply's head to `headers`, the name in
// lower case and the value trimmed; false (nothing added) for a line without
// a colon. Both transports keep headers this way.
bool append_header_line(std::string_view line, HeaderList& headers);

// Marks `response` as failed for a body over `limit` bytes and drops what of
// it was kept. Both transports end such a reply this way.
void fail_too_large(HttpResponse& response, std::size_t limit);

// Percent-encodes everything but RFC 3986 unreserved characters.
std::string url_encode(std::string_view text);
// "k1=v1&k2=v2" with both sides percent-encoded.
std::string build_query(const HeaderList& params);

}  // namespace tolvaro::net
