#include "roles/engine/engine_role.hpp"

#include "common/logging.hpp"
#include "ocr/ppocr/ppocr_engine.hpp"
#include "roles/engine/tolvaro_app.hpp"
#include "startup/stop_request.hpp"
#include "startup/single_instance.hpp"

#include <QApplication>
#include <QMetaObject>

#include <cstdio>
#include <cstdlib>

namespace tolvaro::engine {
namespace {

const logging::Logger LOG("main");

}  // namespace

int run(const std::vector<std::string>& args) {
    logging::set_level(logging::Level::info);

    // The lock comes before any Qt object: a second engine leaves no trace.
    auto lock = single_instance::try_acquire_lock();
    if (!lock) {
        LOG.info("Baska bir ornek zaten calisiyor, onu one getirip cikiliyor.");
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

    auto* app = new QApplication(argc, argv.data());
    // The engine lives in the tray: closing its windows never ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    auto* controller = new TolvaroApp();
    controller->attach_instance_lock(std::move(*lock));
    // A session logout or kill(1) ends the engine as the tray's exit does.
    process::on_stop_request([controller] {
        QMetaObject::invokeMethod(controller, &TolvaroApp::quit, Qt::QueuedConnection);
    });

    const int status = app->exec();
    // Detached workers may still be inside ONNX Runtime, curl or the logger:
    // end here, without destructors that would pull those out from under them.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace tolvaro::engine
