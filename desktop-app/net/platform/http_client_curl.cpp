#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvaro::net {
namespace {

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ShareDeleter {
    void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;

// Idle connections kept for reuse, over all hosts.
constexpr long POOL_MAX_IDLE_CONNECTIONS = 32;
// The pool thread wakes at least this often, even when curl wants no sooner.
constexpr int POOL_POLL_MS = 1000;

// One transfer handed to the pool: the caller waits on `done`.
struct PoolJob {
    CURL* easy = nullptr;
    CURLcode result = CURLE_OK;
    bool finished = false;
};

// Every outside request of the process runs on one multi handle, driven by
// one thread: its connection cache, DNS cache and TLS sessions serve all
// callers, so a second request to a host reuses an idle connection (or an
// HTTP/2 connection side by side) instead of paying for new handshakes.
// libcurl's share interface cannot share connections between threads safely,
// hence one multi handle rather than a shared connection cache.
class ConnectionPool {
public:
    ConnectionPool() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        _multi.reset(curl_multi_init());
        _share.reset(curl_share_init());
        if (!_multi) return;
        curl_multi_setopt(_multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
        curl_multi_setopt(_multi.get(), CURLMOPT_MAXCONNECTS, POOL_MAX_IDLE_CONNECTIONS);
        if (_share) {
            // TLS session tickets outlive a closed connection; the handles
            // join the share on the pool thread, the locks keep it sound anyway.
            curl_share_setopt(_share.get(), CURLSHOPT_LOCKFUNC, &ConnectionPool::_lock);
            curl_share_setopt(_share.get(), CURLSHOPT_UNLOCKFUNC, &ConnectionPool::_unlock);
            curl_share_setopt(_share.get(), CURLSHOPT_USERDATA, this);
            curl_share_setopt(_share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
        _thread = std::thread([this] { _run(); });
    }

    // Never destroyed: detached workers may still be inside a request when
    // the process exits.
    static ConnectionPool& instance() {
        static ConnectionPool* pool = new ConnectionPool;
        return *pool;
    }

    bool ok() const { return static_cast<bool>(_multi); }

    // Runs `easy` to its end on the pool thread; the caller blocks meanwhile,
    // and its callbacks run on the pool thread.
    CURLcode perform(CURL* easy) {
        PoolJob job;
        job.easy = easy;
        {
            std::lock_guard lock(_mutex);
            _incoming.push_back(&job);
        }
        curl_multi_wakeup(_multi.get());
        std::unique_lock lock(_mutex);
        _done.wait(lock, [&] { return job.finished; });
        return job.result;
    }

private:
    static void _lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<ConnectionPool*>(user)->_share_locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void _unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<ConnectionPool*>(user)->_share_locks.at(static_cast<std::size_t>(data)).unlock();
    }

    void _finish(PoolJob* job, CURLcode result) {
        {
            std::lock_guard lock(_mutex);
            job->result = result;
            job->finished = true;
        }
        _done.notify_all();
    }

    void _run() {
        CURLM* multi = _multi.get();
        for (;;) {
            std::vector<PoolJob*> incoming;
            {
                std::lock_guard lock(_mutex);
                incoming.swap(_incoming);
            }
            for (PoolJob* job : incoming) {
                curl_easy_setopt(job->easy, CURLOPT_PRIVATE, job);
                if (_share) curl_easy_setopt(job->easy, CURLOPT_SHARE, _share.get());
                CURLMcode rc = curl_multi_add_handle(multi, job->easy);
                if (rc != CURLM_OK) _finish(job, CURLE_OUT_OF_MEMORY);
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* easy = msg->easy_handle;
                CURLcode result = msg->data.result;
                PoolJob* job = nullptr;
                curl_easy_getinfo(easy, CURLINFO_PRIVATE, &job);
                curl_multi_remove_handle(multi, easy);
                if (job) _finish(job, result);
            }
            curl_multi_poll(multi, nullptr, 0, POOL_POLL_MS, nullptr);
        }
    }

    MultiPtr _multi;
    SharePtr _share;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> _share_locks;
    std::mutex _mutex;
    std::condition_variable _done;
    std::vector<PoolJob*> _incoming;
    std::thread _thread;
};


struct Transfer {
    const HttpRequest* request;
    HttpResponse* response;
    std::size_t received = 0;  // body bytes accepted so far, never over the bound
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (n > t->request->max_reply_bytes - t->received) {
        t->response->too_large = true;
        return 0;  // makes curl stop with a write error
    }
    t->received += n;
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

// curl_slist_append returns null on failure and leaves the list as it was.
bool append_header(SlistPtr& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    list.release();
    list.reset(grown);
    return true;
}

}  // namespace

HttpResponse http_request(const HttpRequest& request) {
    ConnectionPool& pool = ConnectionPool::instance();
    HttpResponse response;
    if (!pool.ok()) {
        response.error = "could not create the HTTP connection pool";
        return response;
    }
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
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_ms(request.timeout_seconds));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     to_ms(request.connect_timeout_seconds > 0 ? request.connect_timeout_seconds
                                                               : request.timeout_seconds));
    if (request.read_timeout_seconds > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(request.read_timeout_seconds)));
    }
    if (!request.reuse_connection) {
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    } else if (request.url.starts_with("https:")) {
        // Wait for a TLS connection under way to say whether it speaks HTTP/2,
        // and then share it, rather than opening a second one beside it.
        curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    }
    if (request.buffer_size > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, request.buffer_size);
    // A reply that announces a longer body is refused before any of it is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_reply_bytes));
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
    bool headers_built = true;
    for (const auto& [name, value] : request.headers) {
        headers_built = headers_built && append_header(header_list, name + ": " + value);
        if (name == "Expect") has_expect = true;
    }
    if (!has_expect) headers_built = headers_built && append_header(header_list, "Expect:");
    if (!headers_built) {
        // Sent without one of its headers (a token, say) the request would mean something else.
        response.error = "could not build the request headers";
        return response;
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

    CURLcode rc = pool.perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &response.new_connections);
    if (rc == CURLE_OK) {
        response.ok = true;
    } else if (response.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        fail_too_large(response, request.max_reply_bytes);
    } else {
        response.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
        response.error = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
        if (response.aborted) response.error = "transfer aborted by the receiver";
    }
    return response;
}

}  // namespace tolvaro::net
