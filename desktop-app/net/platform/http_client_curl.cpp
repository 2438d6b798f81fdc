#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace tolvaro::net {
namespace {

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    const HttpRequest* request;
    HttpResponse* response;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->request->on_data) {
        if (!t->request->on_data(std::string_view(data, n))) {
            t->response->aborted = true;
            return 0;  // makes curl stop with a write error
        }
    } else {
        t->response->body.append(data, n);
    }
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t->response->headers.clear();  // a new reply after a redirect or 100-continue
        return n;
    }
    append_header_line(line, t->response->headers);
    return n;
}

long to_ms(double seconds) { return seconds > 0 ? std::max(1L, static_cast<long>(seconds * 1000)) : 0; }

}  // namespace

HttpResponse http_request(const HttpRequest& request) {
    global_init();
    HttpResponse response;
    CurlPtr curl(curl_easy_init());
    if (!curl) {
        response.error = "could not create an HTTP handle";
        return response;
    }
    CURL* h = curl.get();
    Transfer transfer{&request, &response};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for time-outs
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    if (!request.use_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_ms(request.timeout_seconds));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     to_ms(request.connect_timeout_seconds > 0 ? request.connect_timeout_seconds
                                                               : request.timeout_seconds));
    if (request.read_timeout_seconds > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(request.read_timeout_seconds)));
    }
    if (request.buffer_size > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, request.buffer_size);
    if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!request.body.empty() || request.method == "POST" || request.method == "PATCH" || request.method == "PUT") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    SlistPtr header_list;
    bool has_expect = false;
    for (const auto& [name, value] : request.headers) {
        std::string line = name + ": " + value;
        header_list.reset(curl_slist_append(header_list.release(), line.c_str()));
        if (name == "Expect") has_expect = true;
    }
    if (!has_expect) header_list.reset(curl_slist_append(header_list.release(), "Expect:"));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

    CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    if (rc == CURLE_OK) {
        response.ok = true;
    } else {
        response.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
        response.error = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
        if (response.aborted) response.error = "transfer aborted by the receiver";
    }
    return response;
}

}  // namespace tolvaro::net
