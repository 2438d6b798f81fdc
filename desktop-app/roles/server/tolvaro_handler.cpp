#include "roles/server/tolvaro_handler.hpp"

#include "startup/local_identity.hpp"
#include "roles/server/http_format.hpp"
#include "roles/server/peer_owner.hpp"
#include "roles/server/static_files.hpp"
#include "startup/single_instance.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>

namespace tolvaro::server {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

// Request threads only queue their lines; one writer thread puts everything
// queued on standard output with a single write, so a slow console never
// holds up a reply and the threads never wait on one another's output.
struct OutputQueue {
    std::mutex mutex;
    std::condition_variable queued, written;
    std::string pending;
    bool writing = false;

    void write_forever() {
        std::unique_lock lock(mutex);
        for (;;) {
            queued.wait(lock, [&] { return !pending.empty(); });
            std::string batch;
            batch.swap(pending);
            writing = true;
            lock.unlock();
            std::fwrite(batch.data(), 1, batch.size(), stdout);
            std::fflush(stdout);
            lock.lock();
            writing = false;
            written.notify_all();
        }
    }
};

// Never destroyed: request threads may still print while the process exits.
OutputQueue& output_queue() {
    static OutputQueue* queue = [] {
        auto* q = new OutputQueue;
        std::thread([q] { q->write_forever(); }).detach();
        return q;
    }();
    return *queue;
}

}  // namespace

void print_line(std::string_view line) {
    OutputQueue& queue = output_queue();
    {
        std::lock_guard lock(queue.mutex);
        queue.pending.append(line);
        queue.pending += '\n';
    }
    queue.queued.notify_one();
}

void flush_output() {
    OutputQueue& queue = output_queue();
    std::unique_lock lock(queue.mutex);
    queue.written.wait_for(lock, OUTPUT_FLUSH_TIMEOUT, [&] { return queue.pending.empty() && !queue.writing; });
}

namespace {

constexpr std::size_t RECV_CHUNK = 8192;

std::string status_head(int status) {
    return "HTTP/1.0 " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
           "\r\nServer: " + SERVER_VERSION + "\r\nDate: " + http_date_now() + "\r\n";
}

// One log line about a client, as the handler and the refusal write them.
void log_line(const std::string& client_ip, const std::string& message) {
    print_line("[" + log_timestamp_now() + "] " + client_ip + " " + printable(message));
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The path and authority of a request target; absolute-form targets count by
// their path, and the query and fragment never take part in routing.
struct Target {
    std::string path;
    std::optional<std::string> authority;
};

Target split_target(std::string_view target) {
    Target out;
    if (auto scheme = target.find("://"); !target.starts_with('/') && scheme != std::string_view::npos) {
        std::string_view rest = target.substr(scheme + 3);
        std::size_t end = rest.find_first_of("/?#");
        out.authority = std::string(rest.substr(0, end));
        target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    out.path = std::string(target.substr(0, target.find_first_of("?#")));
    return out;
}

// The first line of what the client sent, for the log (without its CR LF).
std::string request_line_of(std::string_view raw) {
    std::string_view line = raw.substr(0, raw.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

bool is_content_length_line(std::string_view line) {
    constexpr std::string_view NAME = "content-length:";
    return line.size() >= NAME.size() && lower(line.substr(0, NAME.size())) == NAME;
}

// The head again with every Content-Length field renamed, so that a request
// whose length the parser refused can still be routed to its own reply.
std::string without_content_length(std::string_view raw) {
    std::string out;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        std::size_t end = raw.find('\n', pos);
        std::size_t next = end == std::string_view::npos ? raw.size() : end + 1;
        std::string_view line = raw.substr(pos, next - pos);
        if (pos > 0 && is_content_length_line(line)) {
            out += "X-Refused-Length:";
            out += line.substr(std::string_view("content-length:").size());
        } else {
            out += line;
        }
        pos = next;
        if (line == "\r\n" || line == "\n") break;
    }
    return out;
}

class TolvaroHandler {
public:
    TolvaroHandler(ServerContext& context, net::Socket socket, std::string client_ip)
        : _context(context), _socket(std::move(socket)), _client_ip(std::move(client_ip)) {}

    void handle() {
        _parser.header_limit(static_cast<std::uint32_t>(MAX_HEADER_BYTES));
        // Length bounds are applied per route once the head is known.
        _parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        _parser.eager(false);
        if (_read_head()) _dispatch();
        _close_gracefully();
    }

private:
    // --- reading -------------------------------------------------------

    enum class Feed { more, done, failed };

    // Hands unparsed received bytes to the parser.
    Feed _feed(bool until_done) {
        while (_consumed < _raw.size()) {
            boost::beast::error_code ec;
            std::size_t n = _parser.put(boost::asio::const_buffer(_raw.data() + _consumed, _raw.size() - _consumed), ec);
            _consumed += n;
            if (ec == http::error::need_more) break;
            if (ec) {
                _parse_error = ec;
                return Feed::failed;
            }
            if (until_done ? _parser.is_done() : _parser.is_header_done()) return Feed::done;
            if (n == 0) break;
        }
        return (until_done ? _parser.is_done() : _parser.is_header_done()) ? Feed::done : Feed::more;
    }

    // One bounded wait for more bytes: >0 read, 0 peer closed, -1 time-out or error.
    long _receive(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return -1;
        _set_recv_timeout(std::min(left, RECV_TIMEOUT));
        char buffer[RECV_CHUNK];
        long n = _socket.recv_some(buffer, sizeof buffer);
        if (n > 0) _raw.append(buffer, static_cast<std::size_t>(n));
        return n;
    }

    bool _read_head() {
        Clock::time_point deadline = Clock::now() + HEAD_DEADLINE;
        for (;;) {
            Feed state = _feed(false);
            if (state == Feed::done) return true;
            if (state == Feed::failed) return _head_failed();
            long n = _receive(deadline);
            if (n > 0) continue;
            // A client that closes or stays silent before its first byte gets
            // no reply (browsers open such spare connections).
            if (_raw.empty()) {
                if (n < 0) _give_up = true;
                return false;
            }
            if (n < 0) {
                send_error(408);
                _give_up = true;
                return false;
            }
            _parser.put_eof(_parse_error);
            if (!_parse_error) _parse_error = http::error::partial_message;
            return _head_failed();
        }
    }

    bool _head_failed() {
        if (_parse_error == http::error::header_limit) {
            send_error(431);
            return false;
        }
        if (_parse_error == http::error::bad_content_length) {
            // Parse the head once more without its length, so a session push
            // still gets its own failure reply; everything else is malformed.
            http::request_parser<http::string_body> retry;
            retry.header_limit(static_cast<std::uint32_t>(MAX_HEADER_BYTES));
            retry.eager(false);
            boost::beast::error_code ec;
            std::string head = without_content_length(_raw);
            retry.put(boost::asio::const_buffer(head.data(), head.size()), ec);
            if (!ec && retry.is_header_done()) {
                const auto& req = retry.get();
                _read_request_fields(req);
                if (req.method_string() == "POST" && _path == "/api/session") {
                    if (_api_allowed()) send_json(500, error_json("Invalid Content-Length header"));
                    return false;
                }
            }
        }
        _request_line = request_line_of(_raw);
        send_error(400);
        return false;
    }

    template <typename Request>
    void _read_request_fields(const Request& req) {
        _method = std::string(req.method_string());
        _request_line = request_line_of(_raw);
        Target target = split_target(std::string_view(req.target().data(), req.target().size()));
        _path = std::move(target.path);
        _authority = std::move(target.authority);
        if (auto it = req.find(http::field::origin); it != req.end()) _origin = std::string(it->value());
        if (auto it = req.find(http::field::host); it != req.end()) _host = std::string(it->value());
    }

    // --- routing -------------------------------------------------------

    void _dispatch() {
        _read_request_fields(_parser.get());
        if (is_local_api_path(_path)) return _serve_local_api();
        if (auto length = _parser.content_length(); length && *length > MAX_BODY_BYTES) return send_error(413);
        if (_method == "GET") return do_GET();
        if (_method == "HEAD") return do_HEAD();
        if (_method == "POST") return do_POST();
        if (_method == "OPTIONS") return do_OPTIONS();
        send_error(501);
    }

    void do_GET() {
        if (_path == "/api/session") {
            if (_api_allowed()) handle_get_session();
            return;
        }
        if (_path == "/api/backend") {
            if (_api_allowed()) handle_get_backend();
            return;
        }
        if (_path == local_identity::PATH) {
            if (_api_allowed()) handle_get_identity();
            return;
        }
        if (_path == ENGINE_STATUS_PATH) {
            if (_api_allowed()) handle_get_engine_status();
            return;
        }
        serve_static(true);
    }

    void do_HEAD() { serve_static(false); }

    void do_POST() {
        if (_path == "/api/session") {
            if (_api_allowed()) handle_post_session();
        } else if (_path == "/api/backend") {
            if (_api_allowed()) handle_post_backend();
        } else if (_path == "/api/launch-capture") {
            if (_api_allowed()) handle_launch_capture();
        } else {
            send_error(404);
        }
    }

    void do_OPTIONS() {
        std::string head = status_head(200);
        _append_allow_origin(head);
        head += "Access-Control-Allow-Methods: POST, GET, HEAD, OPTIONS\r\n"
                "Access-Control-Allow-Headers: Content-Type\r\n"
                "Content-Length: 0\r\n\r\n";
        _send(head);
        _log_request(200);
    }

    // Host first (a rebound DNS name), then Origin (a foreign page); either
    // refusal is a 403 and nothing else happens.
    bool _api_allowed() {
        std::optional<std::string> host = _authority ? _authority : _host;
        if (host && std::find(_context.allowed_hosts.begin(), _context.allowed_hosts.end(), lower(*host)) ==
                        _context.allowed_hosts.end()) {
            send_error(403);
            return false;
        }
        if (_origin && !_origin_allowed()) {
            send_error(403);
            return false;
        }
        if (!_peer_is_same_user()) {
            send_error(403);
            return false;
        }
        return true;
    }

    // Only processes of the user who runs the server may use the API; the
    // kernel's TCP table names the owner of the peer's socket.
    bool _peer_is_same_user() const {
        auto ends = peer_owner::endpoints_of(_socket);
        return ends && peer_owner::same_user(*ends);
    }

    bool _origin_allowed() const {
        return _origin && std::find(_context.allowed_origins.begin(), _context.allowed_origins.end(), *_origin) !=
                              _context.allowed_origins.end();
    }

    // --- the API ---------------------------------------------------------

    static Json error_json(const std::string& message) {
        Json out;
        out["status"] = "error";
        out["message"] = message;
        return out;
    }

    Backend _backend() const { return _context.backend ? _context.backend->current() : Backend{}; }

    // Local: the default local user's session. Cloud: the session the web
    // app pushed, with the project the engine is to send it to.
    void handle_get_session() {
        Backend backend = _backend();
        Json out;
        if (backend.mode == Backend::Mode::local) {
            std::optional<LocalSession> local = _context.local_session ? _context.local_session() : std::nullopt;
            out["access_token"] = local ? Json(local->access_token) : Json();
            out["user_id"] = local ? Json(local->user_id) : Json();
            out["backend"] = "local";
        } else {
            ActiveSession session = _context.session.get();
            out["access_token"] = session.access_token;
            out["user_id"] = session.user_id;
            out["backend"] = "cloud";
            out["backend_url"] = backend.url;
            out["anon_key"] = backend.anon_key;
        }
        send_json(200, out);
    }

    void handle_get_backend() { send_json(200, _backend().to_json()); }

    void handle_post_backend() {
        std::string failure;
        std::optional<Json> request = _read_json_body(failure);
        if (!request && _parse_error == http::error::body_limit) return send_error(413);
        if (!request) return send_json(400, error_json("Geçersiz istek: gövde bir JSON nesnesi olmalı."));
        if (!_context.backend) return send_json(500, error_json("Sözlük seçimi bu sunucuda kullanılamıyor."));
        Backend before = _context.backend->current();
        BackendOutcome outcome = _context.backend->choose(*request);
        if (!outcome.ok()) return send_json(outcome.status, error_json(outcome.message));
        Backend now = _context.backend->current();
        // A pushed session belongs to the project it came from.
        if (now != before) _context.session.replace({});
        Json out;
        out["status"] = "success";
        out.update(now.to_json());
        send_json(200, out);
    }

    void handle_get_identity() {
        Json out;
        out[local_identity::APP_FIELD] = local_identity::APP;
        out[local_identity::ROLE_FIELD] = local_identity::ROLE_SERVER;
        send_json(200, out);
    }

    // Read from the system's socket table: the engine is neither poked nor
    // kept from its lock.
    void handle_get_engine_status() {
        Json out;
        out["running"] = single_instance::lock_held();
        send_json(200, out);
    }

    void handle_post_session() {
        std::string failure;
        std::optional<Json> pushed = _read_json_body(failure);
        if (!pushed && _parse_error == http::error::body_limit) return send_error(413);
        if (!pushed) return send_json(500, error_json(failure));
        ActiveSession session;
        if (auto it = pushed->find("access_token"); it != pushed->end()) session.access_token = *it;
        if (auto it = pushed->find("user_id"); it != pushed->end()) session.user_id = *it;
        _context.session.replace(std::move(session));
        Json out;
        out["status"] = "success";
        send_json(200, out);
    }

    // The request body as a JSON object, or nothing with `failure` set. The
    // body's text never reaches the log: it carries the access token.
    std::optional<Json> _read_json_body(std::string& failure) {
        if (!_read_body(MAX_BODY_BYTES, failure)) return std::nullopt;
        try {
            Json value = Json::parse(_parser.get().body());
            if (!value.is_object()) {
                failure = "Session data must be a JSON object";
                return std::nullopt;
            }
            return value;
        } catch (const Json::exception& e) {
            failure = std::string("Invalid session data: ") + e.what();
            return std::nullopt;
        }
    }

    // Reads the whole body (at most `limit` bytes) into the parser; false
    // with `failure` set when it cannot.
    bool _read_body(std::size_t limit, std::string& failure) {
        _parser.body_limit(limit);
        _parser.eager(true);
        Clock::time_point deadline = Clock::now() + BODY_DEADLINE;
        for (;;) {
            Feed state = _feed(true);
            if (state == Feed::done) return true;
            if (state == Feed::failed) {
                failure = "Malformed request body: " + _parse_error.message();
                return false;
            }
            long n = _receive(deadline);
            if (n > 0) continue;
            _give_up = n < 0;
            failure = n < 0 ? "Timed out reading the request body" : "Request body ended early";
            return false;
        }
    }

    // --- the local dictionary (local_api.cpp) ------------------------------

    void _serve_local_api() {
        if (!_api_allowed()) return;
        if (_method == "OPTIONS") return _send_local_preflight();
        static constexpr std::string_view METHODS[] = {"GET", "HEAD", "POST", "PATCH", "DELETE"};
        if (std::find(std::begin(METHODS), std::end(METHODS), _method) == std::end(METHODS)) return send_error(501);
        if (auto length = _parser.content_length(); length && *length > MAX_REST_BODY_BYTES) return send_error(413);
        const auto& req = _parser.get();
        LocalApiRequest request;
        request.method = _method;
        request.path = _path;
        std::string_view target(req.target().data(), req.target().size());
        if (std::size_t q = target.find('?'); q != std::string_view::npos)
            request.query = std::string(target.substr(q + 1, target.find('#', q) - q - 1));
        for (const auto& field : req)
            request.headers[lower(std::string_view(field.name_string().data(), field.name_string().size()))] =
                std::string(field.value());
        if (_method == "POST" || _method == "PATCH" || _method == "DELETE") {
            std::string failure;
            if (!_read_body(MAX_REST_BODY_BYTES, failure)) {
                if (_parse_error == http::error::body_limit) return send_error(413);
                if (_give_up) return;
                return send_error(400);
            }
            request.body = std::move(_parser.get().body());
        }
        LocalApiReply reply = _context.local_api
                                  ? _context.local_api->answer(request)
                                  : LocalApiReply{503, R"({"code":"58030","details":null,"hint":null,"message":"Yerel sözlük açılmadı."})", {}};
        std::string head = status_head(reply.status);
        _append_allow_origin(head);
        if (_origin_allowed()) head += "Access-Control-Expose-Headers: Content-Range\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        if (!reply.body.empty()) head += "Content-Type: application/json; charset=utf-8\r\n";
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        if (_method != "HEAD") head += reply.body;
        _send(head);
        _log_request(reply.status);
    }

    // The preflight of a page on an allowed origin that calls the dictionary
    // with the backend client's headers.
    void _send_local_preflight() {
        std::string head = status_head(200);
        _append_allow_origin(head);
        head += "Access-Control-Allow-Methods: GET, HEAD, POST, PATCH, DELETE, OPTIONS\r\n"
                "Access-Control-Allow-Headers: authorization, apikey, content-type, prefer, accept, accept-profile, "
                "content-profile, range, x-client-info, x-supabase-api-version, x-retry-count\r\n"
                "Access-Control-Max-Age: 600\r\n"
                "Content-Length: 0\r\n\r\n";
        _send(head);
        _log_request(200);
    }

    void handle_launch_capture() {
        EngineLauncher::Outcome outcome = _context.launcher.launch();
        Json out;
        out["status"] = outcome.ok ? "success" : "error";
        out["message"] = outcome.message;
        send_json(outcome.ok ? 200 : 500, out);
    }

    // --- static files -----------------------------------------------------

    void serve_static(bool send_body) {
        StaticTarget target = resolve_static(_context.app_root, _path);
        if (target.status != 200) return send_error(target.status, send_body);
        std::ifstream in(target.file, std::ios::binary);
        std::ostringstream content;
        if (in) content << in.rdbuf();
        if (!in || in.bad()) return send_json(500, error_json("Dosya okunamadı: " + _path), send_body);
        std::string data = std::move(content).str();
        std::string reply = status_head(200);
        reply += "Content-Type: ";
        reply += mime_type_for(target.file);
        reply += "\r\nContent-Length: " + std::to_string(data.size()) + "\r\nCache-Control: no-cache\r\n\r\n";
        if (send_body) reply += data;
        _send(reply);
        _log_request(200);
    }

    // --- replies ----------------------------------------------------------

    void _append_allow_origin(std::string& head) const {
        if (_origin_allowed()) head += "Access-Control-Allow-Origin: " + *_origin + "\r\n";
    }

    void send_json(int status_code, const Json& payload, bool send_body = true) {
        std::string body = json_text(payload);
        std::string reply = status_head(status_code);
        _append_allow_origin(reply);
        reply += "Content-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n";
        if (send_body) reply += body;
        _send(reply);
        _log_request(status_code);
    }

    void send_error(int status, bool send_body = true) {
        if (_request_line.empty()) _request_line = request_line_of(_raw);
        log_message("code " + std::to_string(status) + ", message " + std::string(reason_phrase(status)));
        std::string page = error_page(status);
        std::string reply = status_head(status);
        reply += "Connection: close\r\nContent-Type: text/html;charset=utf-8\r\nContent-Length: " +
                 std::to_string(page.size()) + "\r\n\r\n";
        if (send_body && _method != "HEAD") reply += page;
        _send(reply);
        _log_request(status);
    }

    void _send(std::string_view reply) {
        if (_recv_timeout.count() < 0) _set_recv_timeout(RECV_TIMEOUT);  // also sets the send bound
        _socket.send_all(reply);
    }

    // Socket options cost a system call each: set only when they change.
    void _set_recv_timeout(std::chrono::milliseconds timeout) {
        if (timeout == _recv_timeout) return;
        _socket.set_timeouts(timeout.count() / 1000.0, SEND_TIMEOUT.count() / 1000.0);
        _recv_timeout = timeout;
    }

    void _log_request(int status) { log_message("\"" + _request_line + "\" " + std::to_string(status) + " -"); }

    void log_message(const std::string& message) const { log_line(_client_ip, message); }

    // Ends the reply with a FIN and waits (bounded) for the client's, so the
    // client reads the whole reply.
    void _close_gracefully() {
        // A client that ran out its time is not waited for again.
        if (_give_up) return _socket.abort();
        _socket.shutdown_send();
        _drain_until_closed(LINGER_TIMEOUT);
        _socket.close();
    }

    // Reads and drops what the client still sends; true when it closed.
    bool _drain_until_closed(std::chrono::milliseconds limit) {
        Clock::time_point deadline = Clock::now() + limit;
        char buffer[RECV_CHUNK];
        std::size_t drained = 0;
        while (drained < MAX_LINGER_BYTES) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            _set_recv_timeout(left);
            long n = _socket.recv_some(buffer, sizeof buffer);
            if (n == 0) return true;
            if (n < 0) return false;
            drained += static_cast<std::size_t>(n);
        }
        return false;
    }

    ServerContext& _context;
    net::Socket _socket;
    std::string _client_ip;
    http::request_parser<http::string_body> _parser;
    std::string _raw;  // every byte received, the head's first line is logged from it
    std::size_t _consumed = 0;
    boost::beast::error_code _parse_error;
    std::string _method, _path, _request_line;
    std::optional<std::string> _authority, _origin, _host;
    bool _give_up = false;  // the client timed out
    std::chrono::milliseconds _recv_timeout{-1};  // as last set on the socket
};

}  // namespace

void handle_connection(ServerContext& context, net::Socket socket, const std::string& client_ip) {
    TolvaroHandler(context, std::move(socket), client_ip).handle();
}

namespace {

// Reads and drops what has arrived, without waiting (the socket is non-blocking).
void drain_received(net::Socket& socket) {
    char buffer[RECV_CHUNK];
    std::size_t drained = 0;
    while (drained < MAX_LINGER_BYTES) {
        long n = socket.recv_some(buffer, sizeof buffer);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
}

}  // namespace

void refuse_connection(net::Socket socket, const std::string& client_ip) {
    std::string page = error_page(503);
    std::string reply = status_head(503) +
                        "Connection: close\r\nContent-Type: text/html;charset=utf-8\r\nContent-Length: " +
                        std::to_string(page.size()) + "\r\n\r\n" + page;
    // The accepting thread must not wait on this client. What it sent so far
    // is read first and the reply ends with a FIN: unread bytes at the close
    // would turn it into a reset that loses the reply.
    socket.set_timeouts(REFUSAL_SEND_TIMEOUT.count() / 1000.0, REFUSAL_SEND_TIMEOUT.count() / 1000.0);
    socket.set_nonblocking(true);
    drain_received(socket);
    socket.send_all(reply);
    socket.shutdown_send();
    drain_received(socket);
    socket.close();
    log_line(client_ip, "code 503, message Service Unavailable");
    log_line(client_ip, "\"\" 503 -");
}

}  // namespace tolvaro::server
