#pragma once

#include "net/socket.hpp"
#include "support/test_process.hpp"
#include "support/utf8_paths.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvaro::testing {

// A reply as it came over the wire.
struct RawReply {
    bool received = false;  // false: the server closed (or timed out) without a status line
    std::string status_line;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;

    std::optional<std::string> header(const std::string& name) const;  // name compared case-insensitively
    std::vector<std::string> header_names() const;
};

// Sends `request` verbatim to 127.0.0.1:`port`, half-closes, and reads until the server closes.
RawReply raw_exchange(const std::string& request, std::chrono::milliseconds timeout = std::chrono::seconds(15),
                      unsigned short port = 5000);

// "GET <target> HTTP/1.1" with Host localhost:5000, the extra header lines, and the body.
std::string make_request(const std::string& method, const std::string& target,
                         const std::vector<std::string>& extra_headers = {}, const std::string& body = "");

// A connected socket to 127.0.0.1:`port`, or an invalid one.
net::Socket connect_loopback(unsigned short port);

// True when something accepts connections on 127.0.0.1:`port`.
bool port_accepts(unsigned short port);

// True when 127.0.0.1:`port` can be bound without address reuse right now.
bool port_bindable(unsigned short port);

// A private application root with its own copy of the tolvaro executable in
// bin/ (app_root() follows the real executable, so a symlink would not do).
class ServerUnderTest {
public:
    ServerUnderTest();
    ~ServerUnderTest();

    const std::filesystem::path& root() const { return _root; }
    std::filesystem::path executable() const;
    void write_file(const std::string& relative, const std::string& content);

    // Starts the server and waits until it answers; false when it did not.
    bool start(const std::map<std::string, std::string>& env = {});
    // Later starts run the server through `wrapper` (its arguments before the
    // executable's path), e.g. a program that changes the user first.
    void run_through(std::vector<std::string> wrapper) { _wrapper = std::move(wrapper); }
    ChildProcess& process() { return _process; }
    std::string output() const;  // what the server printed so far, lines ending in LF
    std::string log_path() const;

private:
    std::filesystem::path _root;
    std::vector<std::string> _wrapper;
    ChildProcess _process;
};

// Processes running `executable` with "--engine", by pid.
std::vector<ProcessId> engine_processes_of(const std::filesystem::path& executable);

}  // namespace tolvaro::testing
