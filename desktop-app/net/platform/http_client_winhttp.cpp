#include "net/http_client.hpp"

#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max, not windows.h's macros
#endif
#include "common/platform/utf16_win32.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

namespace tolvaro::net {
namespace {

using Clock = std::chrono::steady_clock;

struct InternetCloser {
    void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

// Same receive chunk as libcurl's default, so sinks see similar pieces.
constexpr DWORD DEFAULT_BUFFER_SIZE = 16 * 1024;
constexpr DWORD MAX_REDIRECTS = 10;
constexpr int NO_TIMEOUT = -1;  // WinHTTP's "infinite"
// WSAETIMEDOUT: Wine's WinHTTP reports an expired receive time-out with the
// socket's code instead of ERROR_WINHTTP_TIMEOUT.
constexpr DWORD SOCKET_TIMED_OUT = 10060;

// WinHTTP's codes (12001 and up) have their texts in winhttp.dll, not the system table.
std::string error_text(const char* step, DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
    HMODULE module = GetModuleHandleW(L"winhttp.dll");
    if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n ? win32::to_utf8(std::wstring_view(buffer, n)) : std::string();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    std::string out = std::string(step) + ": ";
    out += text.empty() ? "WinHTTP error" : text;
    out += " (" + std::to_string(code) + ")";
    return out;
}

bool is_loopback_host(std::wstring host) {
    std::transform(host.begin(), host.end(), host.begin(), [](wchar_t c) { return c < 128 ? std::tolower(c) : c; });
    if (host.size() > 2 && host.front() == L'[' && host.back() == L']') host = host.substr(1, host.size() - 2);
    return host == L"localhost" || host == L"::1" || host.starts_with(L"127.");
}

int to_ms(double seconds) {
    if (seconds <= 0) return NO_TIMEOUT;
    return static_cast<int>(std::clamp(seconds * 1000, 1.0, static_cast<double>(INT_MAX)));
}

// The smaller of two WinHTTP time-outs, where NO_TIMEOUT is the largest.
int tighter(int a, int b) {
    if (a == NO_TIMEOUT) return b;
    if (b == NO_TIMEOUT) return a;
    return std::min(a, b);
}

bool set_dword(HINTERNET h, DWORD option, DWORD value) {
    return WinHttpSetOption(h, option, &value, sizeof value);
}

// WinHTTP pools connections per session, so sessions live for the process:
// one per proxy mode, user agent and reuse choice. Requests that must not
// reuse get sessions of their own, whose connections all close after their
// reply, so they never take a pooled one. Time-outs stay on the request
// handles: callers differ. WinHTTP handles may be used from several threads.
class SessionPool {
public:
    static SessionPool& instance() {
        static SessionPool pool;
        return pool;
    }

    // The session, or nullptr with `error` set; a failure is not kept, so
    // the next request tries again.
    HINTERNET get(bool direct, bool reuse, const std::wstring& agent, DWORD& error) {
        std::lock_guard lock(_mutex);
        auto key = std::make_tuple(direct, reuse, agent);
        auto found = _sessions.find(key);
        if (found != _sessions.end()) return found->second.get();
        InternetHandle session = open(direct, agent);
        if (!session) {
            error = GetLastError();
            return nullptr;
        }
        return _sessions.emplace(std::move(key), std::move(session)).first->second.get();
    }

private:
    static InternetHandle open(bool direct, const std::wstring& agent) {
        const wchar_t* agent_arg = agent.empty() ? nullptr : agent.c_str();
        if (direct)
            return InternetHandle(WinHttpOpen(agent_arg, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                              WINHTTP_NO_PROXY_BYPASS, 0));
        // The system's proxy settings (Windows 8.1 and later); older
        // systems only know WinHTTP's own configuration.
        InternetHandle session(WinHttpOpen(agent_arg, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                           WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session)
            session.reset(WinHttpOpen(agent_arg, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0));
        return session;
    }

    std::mutex _mutex;
    std::map<std::tuple<bool, bool, std::wstring>, InternetHandle> _sessions;
};

// Every line after the status line, kept as the libcurl form keeps them.
void parse_headers(std::string_view raw, HeaderList& headers) {
    bool status_line = true;
    while (!raw.empty()) {
        size_t end = raw.find('\n');
        std::string_view line = raw.substr(0, end);
        raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 1);
        if (status_line) {
            status_line = false;
            continue;
        }
        append_header_line(line, headers);
    }
}

class Exchange {
public:
    Exchange(const HttpRequest& request, HttpResponse& response)
        : _request(request), _response(response),
          _deadline(request.timeout_seconds > 0
                        ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(request.timeout_seconds))
                        : Clock::time_point::max()) {}

    void run() {
        std::wstring url = win32::to_utf16(_request.url);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        parts.dwHostNameLength = static_cast<DWORD>(-1);
        parts.dwUrlPathLength = static_cast<DWORD>(-1);
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
        parts.dwSchemeLength = static_cast<DWORD>(-1);
        if (url.empty() || !WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
            fail("malformed URL", GetLastError());
            return;
        }
        if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
            _response.error = "unsupported protocol (only http and https)";
            return;
        }
        std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
        path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        if (path.empty()) path = L"/";
        bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

        if (!open_session(!_request.use_proxy || is_loopback_host(host))) return;
        InternetHandle connection(WinHttpConnect(_session, host.c_str(), parts.nPort, 0));
        if (!connection) {
            fail("could not prepare the connection", GetLastError());
            return;
        }
        std::wstring method = win32::to_utf16(_request.method);
        InternetHandle request(WinHttpOpenRequest(connection.get(), method.c_str(), path.c_str(), nullptr,
                                                  WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                  secure ? WINHTTP_FLAG_SECURE : 0));
        if (!request) {
            fail("could not prepare the request", GetLastError());
            return;
        }
        HINTERNET h = request.get();
        configure(h);
        if (!add_headers(h) || !send(h) || !read_status_and_headers(h)) return;
        if (_request.method != "HEAD" && !read_body(h)) return;
        _response.ok = true;
    }

private:
    bool open_session(bool direct) {
        DWORD error = 0;
        _session = SessionPool::instance().get(direct, _request.reuse_connection,
                                               win32::to_utf16(_request.user_agent), error);
        if (!_session) fail("could not open an HTTP session", error);
        return _session != nullptr;
    }

    int remaining_ms() const {
        if (_deadline == Clock::time_point::max()) return NO_TIMEOUT;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(_deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
    }

    bool past_deadline() const { return Clock::now() >= _deadline; }

    int read_bound() const {
        return tighter(to_ms(_request.read_timeout_seconds), remaining_ms());
    }

    void configure(HINTERNET h) {
        int connect = to_ms(_request.connect_timeout_seconds > 0 ? _request.connect_timeout_seconds
                                                                 : _request.timeout_seconds);
        connect = tighter(connect, remaining_ms());
        WinHttpSetTimeouts(h, connect, connect, read_bound(), read_bound());
        // Waiting for the reply's head has a bound of its own (90 s unless set),
        // which the receive time-out above does not cover.
        set_dword(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(read_bound()));
        // WinHTTP only speaks http and https, so following it anywhere is
        // the libcurl form's "http,https" rule; https to http is allowed there too.
        set_dword(h, WINHTTP_OPTION_REDIRECT_POLICY,
                  _request.follow_redirects ? WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS
                                            : WINHTTP_OPTION_REDIRECT_POLICY_NEVER);
        if (_request.follow_redirects) set_dword(h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, MAX_REDIRECTS);
        // Older systems leave TLS 1.2 off unless asked; certificate checks stay at their default (on).
        if (!set_dword(h, WINHTTP_OPTION_SECURE_PROTOCOLS,
                       WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3))
            set_dword(h, WINHTTP_OPTION_SECURE_PROTOCOLS, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2);
        // HTTP/2 where the system offers it (Windows 10 1607 and later; it is
        // only negotiated over TLS); older systems refuse the option and keep HTTP/1.1.
        set_dword(h, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, WINHTTP_PROTOCOL_FLAG_HTTP2);
        // The connection closes after the reply instead of going back to the pool.
        if (!_request.reuse_connection) set_dword(h, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_KEEP_ALIVE);
    }

    bool add_headers(HINTERNET h) {
        for (const auto& [name, value] : _request.headers) {
            std::wstring line = win32::to_utf16(name + ": " + value);
            if (!WinHttpAddRequestHeaders(h, line.c_str(), static_cast<DWORD>(line.size()),
                                          WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
                fail("could not add a request header", GetLastError());
                return false;
            }
        }
        return true;
    }

    bool send(HINTERNET h) {
        if (_request.body.size() > MAXDWORD) {
            _response.error = "request body too large";
            return false;
        }
        auto size = static_cast<DWORD>(_request.body.size());
        void* body = size ? const_cast<char*>(_request.body.data()) : WINHTTP_NO_REQUEST_DATA;
        if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, size, size, 0)) {
            fail("could not send the request", GetLastError());
            return false;
        }
        if (!WinHttpReceiveResponse(h, nullptr)) {
            fail("no reply", GetLastError());
            return false;
        }
        count_new_connection(h);
        return true;
    }

    // Known from the request's statistics (Windows 10 1903 and later), for
    // the last hop only; systems without them (Wine among them) leave 0.
    void count_new_connection(HINTERNET h) {
        WINHTTP_REQUEST_STATS stats{};
        stats.cStats = WinHttpRequestStatLast;
        DWORD size = sizeof stats;
        if (WinHttpQueryOption(h, WINHTTP_OPTION_REQUEST_STATS, &stats, &size) &&
            (stats.ullFlags & WINHTTP_REQUEST_STAT_FLAG_FIRST_REQUEST))
            _response.new_connections = 1;
    }

    bool read_status_and_headers(HINTERNET h) {
        DWORD status = 0;
        DWORD size = sizeof status;
        if (WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                                &status, &size, WINHTTP_NO_HEADER_INDEX))
            _response.status = static_cast<long>(status);
        size = 0;
        WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                            &size, WINHTTP_NO_HEADER_INDEX);
        if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > 0) {
            std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
            if (WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                                    WINHTTP_NO_HEADER_INDEX)) {
                raw.resize(size / sizeof(wchar_t));
                parse_headers(win32::to_utf8(raw), _response.headers);
            }
        }
        return true;
    }

    bool read_body(HINTERNET h) {
        DWORD chunk = _request.buffer_size > 0 ? static_cast<DWORD>(std::min<long>(_request.buffer_size, LONG_MAX))
                                               : DEFAULT_BUFFER_SIZE;
        std::vector<char> buffer(chunk);
        unsigned long long received = 0;
        const unsigned long long limit = _request.max_reply_bytes;
        // A reply that announces a longer body is refused before any of it is read.
        if (has_body() && announced_length().value_or(0) > limit) {
            fail_too_large(_response, _request.max_reply_bytes);
            return false;
        }
        for (;;) {
            if (past_deadline()) {
                time_out();
                return false;
            }
            // The whole-exchange bound shrinks the per-read one as time passes.
            set_dword(h, WINHTTP_OPTION_RECEIVE_TIMEOUT, static_cast<DWORD>(read_bound()));
            // Waits for some bytes only, then reads no more than arrived: a
            // read for a full buffer could wait past every bound on a slow peer.
            DWORD available = 0;
            if (!WinHttpQueryDataAvailable(h, &available)) {
                fail("receiving the reply failed", GetLastError());
                return false;
            }
            if (available == 0) break;
            DWORD got = 0;
            if (!WinHttpReadData(h, buffer.data(), std::min(available, chunk), &got)) {
                fail("receiving the reply failed", GetLastError());
                return false;
            }
            if (got == 0) break;
            if (got > limit - received) {
                fail_too_large(_response, _request.max_reply_bytes);
                return false;
            }
            received += got;
            if (_request.on_data) {
                if (!_request.on_data(std::string_view(buffer.data(), got))) {
                    _response.aborted = true;
                    _response.error = "transfer aborted by the receiver";
                    return false;
                }
            } else {
                _response.body.append(buffer.data(), got);
            }
        }
        // A peer that closes before the length it announced has not replied whole.
        const std::optional<unsigned long long> announced = announced_length();
        if (announced && has_body() && *announced != received) {
            _response.error = "reply cut short: " + std::to_string(received) + " of " + std::to_string(*announced) +
                              " bytes";
            return false;
        }
        return true;
    }

    // Replies of these statuses have no body, whatever length they name.
    bool has_body() const { return _response.status >= 200 && _response.status != 204 && _response.status != 304; }

    // The reply's Content-Length, when it has a well-formed one.
    std::optional<unsigned long long> announced_length() const {
        const std::string length = _response.header("content-length");
        unsigned long long announced = 0;
        auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
        if (length.empty() || ec != std::errc() || end != length.data() + length.size()) return std::nullopt;
        return announced;
    }

    void time_out() {
        _response.timed_out = true;
        _response.error = "operation timed out";
    }

    void fail(const char* step, DWORD code) {
        if (code == ERROR_WINHTTP_TIMEOUT || code == SOCKET_TIMED_OUT || past_deadline()) {
            time_out();
            return;
        }
        _response.error = error_text(step, code);
    }

    const HttpRequest& _request;
    HttpResponse& _response;
    const Clock::time_point _deadline;
    HINTERNET _session = nullptr;  // the pool's
};

}  // namespace

HttpResponse http_request(const HttpRequest& request) {
    HttpResponse response;
    Exchange(request, response).run();
    return response;
}

}  // namespace tolvaro::net
