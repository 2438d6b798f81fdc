#include "roles/server/server.hpp"

#include "common/utf8_path.hpp"
#include "roles/server/static_files.hpp"
#include "roles/server/tolvaro_server.hpp"
#include "startup/browser.hpp"
#include "startup/register_protocol.hpp"
#include "startup/role_launch.hpp"
#include "startup/runtime_paths.hpp"
#include "startup/stop_request.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef TOLVARO_ALLOWED_WEB_ORIGINS
#define TOLVARO_ALLOWED_WEB_ORIGINS "http://localhost:5000,http://127.0.0.1:5000"
#endif

namespace tolvaro::server {
namespace {

const std::string& SERVER_URL = role_launch::WEB_APP_URL;

// The build supplies the origins as one comma-separated text.
std::vector<std::string> allowed_web_origins() {
    std::vector<std::string> out;
    std::string_view list = TOLVARO_ALLOWED_WEB_ORIGINS;
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        if (!item.empty()) out.emplace_back(item);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return out;
}

// A browser that would not start is said, with the address to open by hand.
void open_web_app() {
    if (!process::open_browser(SERVER_URL))
        print_line("Tarayıcı açılamadı; sözlüğü " + SERVER_URL + " adresinde açabilirsiniz.");
}

bool autobrowser_enabled() {
    const char* value = std::getenv(role_launch::NO_AUTOBROWSER_VARIABLE);
    return !(value && std::string_view(value) == "1");
}

void register_url_scheme() {
    try {
        // A false result is a quiet failure, already logged where it happened.
        register_protocol::register_scheme();
    } catch (const std::exception& e) {
        print_line(std::string("Protokol kaydı atlandı: ") + e.what());
    }
}

}  // namespace

int run() {
    const std::string rule(50, '-');
    print_line(rule);
    print_line(" Tolvaro Sunucusu Başlatılıyor: " + SERVER_URL);
    print_line(rule);

    register_url_scheme();
    const bool open_browser_on_start = autobrowser_enabled();

    auto context = std::make_shared<ServerContext>();
    context->app_root = utf8_path(runtime_paths::app_root());
    context->allowed_origins = allowed_web_origins();
    context->allowed_hosts = {"localhost:" + std::to_string(PORT), "127.0.0.1:" + std::to_string(PORT)};

    std::shared_ptr<TolvaroServer> server = TolvaroServer::bind(HOST, PORT, context);
    if (!server) {
        // Only Tolvaro's own answer on the port is a running server.
        if (role_launch::port_holder(PORT) != role_launch::PortHolder::tolvaro) {
            print_line(role_launch::MESSAGE_PORT_TAKEN);
            flush_output();
            return 1;
        }
        print_line("Sunucu zaten çalışıyor (port " + std::to_string(PORT) + " kullanımda).");
        // The running server's page, as this start would have shown its own.
        if (open_browser_on_start) {
            print_line("Yeni bir örnek başlatmıyorum, çalışan sunucunun sayfasını tarayıcıda açıyorum…");
            open_web_app();
        } else {
            print_line("Yeni bir örnek başlatmıyorum.");
        }
        flush_output();
        return 0;
    }
    // Read only by the server that serves: a second start must not touch
    // the running one's file. Requests wait in the queue until serve_forever.
    std::string data_error;
    std::optional<std::string> data_dir = runtime_paths::user_data_dir(&data_error);
    if (!data_dir) print_line("Kullanıcı veri klasörü kullanılamıyor: " + data_error);
    const auto data_folder = data_dir ? std::optional<std::filesystem::path>(utf8_path(*data_dir)) : std::nullopt;
    context->backend = std::make_shared<BackendChoice>(data_folder, data_error);
    // Opened once the port is ours; nothing is served before serve_forever().
    context->local_api = LocalApi::open(data_folder, data_error);
    print_line(context->local_api->status_line());
    context->local_session = [api = context->local_api] { return api->default_session(); };
    process::on_stop_request([server] {
        print_line("\nSunucu kapatılıyor…");
        server->stop();
    });
    // The listener exists already, so the browser's first request waits in its queue.
    if (open_browser_on_start) open_web_app();
    server->serve_forever();
    server->close();
    flush_output();
    // Detached connection, output and stop threads may still run: end here,
    // without the static destructors that would pull the date cache and the
    // log sink out from under them.
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace tolvaro::server
