/*
 * Runs a real copy of the executable in a throwaway directory tree and talks to it over plain
 * loopback TCP, so tests judge the bytes that come back. The ServerUnderTest constructor builds
 * the tree, start() launches the process and polls it through raw_exchange, and the destructor
 * ends the process before deleting the tree. A request goes from make_request through
 * raw_exchange, which hands whatever arrived to parse_reply. start() expects its server on port
 * 5000, so two of these servers cannot be up at once.
 */
#include "server/server_harness.hpp"

#include "support/proc_info.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace fs = std::filesystem;

namespace tolvaro::testing {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Without the blank line that ends the head, the reply stays at its defaults: received false,
// status 0. A reply cut off inside its headers is thus the same as none.
RawReply parse_reply(const std::string& data) {
    RawReply reply;
    std::size_t head_end = data.find("\r\n\r\n");
    if (data.empty() || head_end == std::string::npos) return reply;
    reply.received = true;
    std::size_t line_end = data.find("\r\n");
    reply.status_line = data.substr(0, line_end);
    // "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 404 Not Found" the digits sit at 9 to 11,
    // and 12 is the shortest line that holds them all.
    if (reply.status_line.size() >= 12) reply.status = std::atoi(reply.status_line.c_str() + 9);
    std::size_t pos = line_end + 2;
    // The last header's CRLF starts at head_end, so that line is still read. With no headers
    // line_end equals head_end, pos starts beyond it and the loop is skipped.
    while (pos < head_end) {
        std::size_t end = data.find("\r\n", pos);
        std::string line = data.substr(pos, end - pos);
        std::size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        reply.headers.emplace_back(line.substr(0, colon), value);
        pos = end + 2;
    }
    // The body is kept as sent: no chunked decoding and no check against Content-Length.
    reply.body = data.substr(head_end + 4);
    return reply;
}

}  // namespace

net::Socket connect_loopback(unsigned short port) {
    net::Socket s = net::Socket::tcp();
    if (!s.valid() || !s.connect("127.0.0.1", port, 5.0)) return net::Socket();
    return s;
}

// The first match wins; a test that cares about repeated headers has to look at `headers` itself.
std::optional<std::string> RawReply::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return std::nullopt;
}

std::vector<std::string> RawReply::header_names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
}

// `timeout` bounds the reading as a whole, not each read. A failed connection gives a default
// reply, so callers see status 0 and need no separate check.
RawReply raw_exchange(const std::string& request, std::chrono::milliseconds timeout, unsigned short port) {
    net::Socket s = connect_loopback(port);
    if (!s.valid()) return {};
    s.send_all(request);
    s.shutdown_send();
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Each read waits at most for what is left of the whole bound.
        s.set_timeouts(std::max(0.001, left.count() / 1000.0), 5.0);
        long n = s.recv_some(buf, sizeof buf);
        // End of stream, an error and a timeout all end the loop here, and what came before is
        // still parsed.
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return parse_reply(data);
}

// Extra headers come without their CRLF. An empty body sends no Content-Length at all, also for a
// POST.
std::string make_request(const std::string& method, const std::string& target,
                         const std::vector<std::string>& extra_headers, const std::string& body) {
    std::string out = method + " " + target + " HTTP/1.1\r\nHost: localhost:5000\r\n";
    for (const auto& h : extra_headers) out += h + "\r\n";
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

// This makes a real connection, which the listener sees. Against the engine's port it counts as a
// poke.
bool port_accepts(unsigned short port) { return connect_loopback(port).valid(); }

// The path is made canonical because tests compare root() with paths the system reports, such as
// the target of /proc/<pid>/cwd.
ServerUnderTest::ServerUnderTest() : _root(fs::canonical(utf8_path(make_temp_dir("tolvaro-server")))) {
    fs::create_directories(_root / "bin");
    fs::copy_file(utf8_path(bin_path(TOLVARO_EXECUTABLE_NAME)), executable());
#ifndef _WIN32
    // Bundled shared libraries stay where the build put them.
    fs::create_directory_symlink(utf8_path(bin_path("tolvaro")).parent_path().parent_path() / "lib", _root / "lib");
#endif
    for (const char* dir : {"web-app", "shared", "assets"}) fs::create_directories(_root / dir);
    write_file("web-app/index.html", "<!doctype html><title>Tolvaro</title>");
}

// The process goes first, so that it does not work in a tree being deleted. The error_code
// overload keeps a failed removal from throwing out of the destructor.
ServerUnderTest::~ServerUnderTest() {
    _process.terminate();
    std::error_code ec;
    fs::remove_all(_root, ec);
}

void ServerUnderTest::write_file(const std::string& relative, const std::string& content) {
    fs::path path = _root / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Bound as the server binds, so that what stops the server stops this too.
bool port_bindable(unsigned short port) { return net::Socket::tcp().bind("127.0.0.1", port); }

fs::path ServerUnderTest::executable() const { return _root / "bin" / TOLVARO_EXECUTABLE_NAME; }

std::string ServerUnderTest::log_path() const { return utf8_string(_root / "server.log"); }

bool ServerUnderTest::start(const std::map<std::string, std::string>& env) {
    // A previous server of another test may still be ending.
    wait_until([] { return port_bindable(5000); }, std::chrono::seconds(90));
    std::vector<std::string> argv = _wrapper;
    argv.push_back(utf8_string(executable()));
    _process = ChildProcess(argv, env, "", log_path());
    // A probe that the static route answers; the port alone could be a leftover.
    return wait_until(
        [&] {
            // A child that has ended does not count as started, even if something else answers on
            // the port.
            if (!_process.running()) return false;
            return raw_exchange(make_request("GET", "/api/dictionary"), std::chrono::seconds(5)).status == 404;
        },
        std::chrono::seconds(30));
}

std::string ServerUnderTest::output() const {
    // Text written to a Windows program's standard output ends its lines in CRLF.
    std::string text = read_file(log_path()), out;
    // Only a CR directly before an LF is dropped: "a\r\nb\r" becomes "a\nb\r".
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

std::vector<ProcessId> engine_processes_of(const fs::path& executable) {
    std::vector<ProcessId> out;
    for (ProcessId pid : pids_running(utf8_string(executable))) {
        auto args = process_args(pid);
        // The search skips argv[0]. The argument list may be empty, for instance when the process
        // has just ended, and stepping past the begin of an empty vector would be undefined.
        if (std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--engine") != args.end()) out.push_back(pid);
    }
    return out;
}

}  // namespace tolvaro::testing
