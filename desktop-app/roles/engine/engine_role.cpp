#include "roles/engine/engine_role.hpp"

#include "common/logging.hpp"
#include "ocr/ppocr/ppocr_engine.hpp"
#include "roles/engine/engine_parts.hpp"
#include "roles/engine/tolvaro_app.hpp"
#include "startup/stop_request.hpp"
#include "startup/single_instance.hpp"

#include <QApplication>
#include <QMetaObject>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tolvaro::engine {
namespace {

const logging::Logger LOG("main");

// Where a stop request goes: the signal's thread lives on after the
// controller, so it posts only while one is there.
struct StopTarget {
    std::mutex mutex;
    TolvaroApp* controller = nullptr;

    void post_quit() {
        std::lock_guard lock(mutex);
        if (controller) QMetaObject::invokeMethod(controller, &TolvaroApp::quit, Qt::QueuedConnection);
    }
    void set(TolvaroApp* target) {
        std::lock_guard lock(mutex);
        controller = target;
    }
};

}  // namespace

int run(const std::vector<std::string>& args) {
    logging::set_level(logging::Level::info);

    // The lock comes before any Qt object: a second engine leaves no trace.
    auto lock = single_instance::try_acquire_lock();
    if (!lock) {
        LOG.info("Başka bir örnek zaten çalışıyor, onu öne getirip çıkılıyor.");
        single_instance::signal_existing_instance();
        return 0;
    }

    // While this is the only thread: it changes the process's environment.
    ocr::keep_runtime_telemetry_off();

    // QApplication keeps references to argc and argv for its whole life.
    static std::vector<std::string> arg_storage;
    static std::vector<char*> argv;
    arg_storage = {"tolvaro"};
    arg_storage.insert(arg_storage.end(), args.begin(), args.end());
    for (auto& a : arg_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    static int argc = static_cast<int>(arg_storage.size());

    auto app = std::make_unique<QApplication>(argc, argv.data());
    // The engine lives in the tray: closing its windows never ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    auto controller = std::make_unique<TolvaroApp>(make_default_parts());
    controller->attach_instance_lock(std::move(*lock));
    // A session logout or kill(1) ends the engine as the tray's exit does.
    static StopTarget stop_target;
    stop_target.set(controller.get());
    process::on_stop_request([] { stop_target.post_quit(); });

    const int status = app->exec();
    stop_target.set(nullptr);
    // Every worker ends within the bound, so the parts and the libraries
    // under them go in order. One still inside ONNX Runtime, curl or the
    // logger past it: end here, without destructors that would pull those
    // out from under it.
    if (!controller->finish_work()) {
        LOG.warning("A worker still runs at the end: leaving without clean-up.");
        std::fflush(nullptr);
        std::_Exit(status);
    }
    controller.reset();
    app.reset();
    LOG.info("Engine ended.");
    return status;
}

}  // namespace tolvaro::engine
