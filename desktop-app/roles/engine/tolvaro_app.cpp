#include "roles/engine/tolvaro_app.hpp"

#include "capture/screen_capture.hpp"
#include "common/logging.hpp"
#include "dictionary/dictionary_bridge.hpp"
#include "hotkey/global_hotkey.hpp"
#include "ocr/ocr_engine.hpp"
#include "overlay/dock_bubble.hpp"
#include "overlay/overlay_window.hpp"
#include "overlay/region_selector_window.hpp"
#include "overlay/theme.hpp"
#include "roles/engine/app_icon.hpp"
#include "roles/engine/engine_rules.hpp"
#include "roles/engine/free_memory.hpp"
#include "startup/config_manager.hpp"
#include "vocabulary/translator.hpp"
#include "vocabulary/word_levels.hpp"
#include "watch/subtitle_watcher.hpp"

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QMenu>
#include <QSignalBlocker>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <future>
#include <thread>

namespace tolvaro::engine {
namespace {

const logging::Logger LOG("main");

// Said only once the region is in the settings file; otherwise where it could not go.
const QString STATUS_REGION_SELECTED =
    QStringLiteral("Alt yazı bölgesi seçildi ve kaydedildi. Ekran Yakala ile çevirebilirsin.");
const QString STATUS_REGION_NOT_SAVED = QStringLiteral("Alt yazı bölgesi seçildi ama kaydedilemedi: %1. "
                                                       "Yalnızca bu oturumda geçerli.");
const QString STATUS_CLEAR_NOT_SAVED = QStringLiteral("Seçili bölge silindi ama bu kaydedilemedi: %1. "
                                                      "Yeniden başlatınca eski bölge geri gelir.");
const QString STATUS_SELECTION_CANCELLED = QStringLiteral("Bolge secimi iptal edildi.");
const QString STATUS_REGION_NEEDED = QStringLiteral("Once Bolge Sec ile alt yazi alanini secmelisin.");
const QString STATUS_REGION_CLEARED =
    QStringLiteral("Secili bolge silindi. Devam etmek icin yeniden Bolge Sec kullan.");
const QString STATUS_CAPTURING = QStringLiteral("Ekran yakalaniyor ve cevriliyor...");
const QString ERROR_NOTHING_GRABBED = QStringLiteral("Ekran yakalanamadi. Lutfen once bolge secin.");
const QString ERROR_NO_TEXT = QStringLiteral("Okunabilir alt yazi metni bulunamadi. Lutfen bolgeyi tekrar secin.");
const QString ERROR_OFF_SCREEN =
    QStringLiteral("Seçili bölge hiçbir ekranda değil. Bölge Seç ile alt yazı alanını yeniden seçmelisin.");
const QString STATUS_SAVED_REGION_OFF_SCREEN =
    QStringLiteral("Kayıtlı alt yazı bölgesi hiçbir ekranda değil. Bölge Seç ile yeniden seçmelisin.");
const QString STATUS_AUTO_ON = QStringLiteral("Otomatik yakalama açık: yeni alt yazılar kendiliğinden okunur.");
const QString STATUS_AUTO_OFF = QStringLiteral("Otomatik yakalama kapatıldı.");

// A hot-key or menu capture outranks a watch capture: a waiting one is never
// replaced by a watch reading, which the next sample brings again anyway.
constexpr int TRIGGER_RANK = 1;
constexpr int WATCH_RANK = 0;

QString qs(const std::string& s) { return QString::fromStdString(s); }

CaptureRegion region_of(const QRect& rect) {
    return {.top = rect.top(), .left = rect.left(), .width = rect.width(), .height = rect.height()};
}

// A string setting, or `fallback` when the key is absent or not a string.
std::string string_setting(const ConfigManager& config, const char* key, const std::string& fallback) {
    auto value = config.get(key);
    return value.is_string() ? value.get<std::string>() : fallback;
}

// Days a looked-up word counts: a number is cut to whole days (0 or less:
// off); anything else gives the default.
int lookup_cache_days(const ConfigManager& config) {
    auto value = config.get("lookup_cache_days");
    if (!value.is_number()) return DEFAULT_LOOKUP_CACHE_DAYS;
    const double days = value.get<double>();
    return days <= 0 ? 0 : static_cast<int>(std::min(days, 100000.0));
}

// Workers end in exactly one signal or, on an unexpected failure, in a log line:
// nothing may escape a detached thread.
template <typename Body>
void run_detached(const char* what, Body body) {
    std::thread([what, body = std::move(body)]() mutable {
        try {
            body();
        } catch (const std::exception& e) {
            LOG.error(std::string(what) + " failed: " + e.what());
        } catch (...) {
            LOG.error(std::string(what) + " failed");
        }
    }).detach();
}

}  // namespace

struct TolvaroApp::Services {
    std::shared_ptr<ConfigManager> config_mgr;
    std::shared_ptr<capture::ScreenCapture> capture;
    std::shared_ptr<ocr::OCREngine> ocr;
    std::shared_ptr<Translator> translator;
    std::shared_ptr<DictionaryBridge> bridge;
    std::shared_ptr<WorkerSignals> worker_signals;
};

struct TolvaroApp::CaptureJob {
    bool watch = false;
    cv::Mat band;                 // what the watcher saw; a trigger grabs anew
    std::string last_sentence;    // a watch reading of it adds nothing
    watch::CaptureTicket ticket;  // the watch slot, held to the worker's end
};

TolvaroApp::TolvaroApp() {
    qRegisterMetaType<tolvaro::CaptureResult>();
    qRegisterMetaType<tolvaro::SaveResult>();
    qRegisterMetaType<QSet<QString>>();

    config_mgr = ConfigManager::for_current_user();
    auto region = config_mgr->get("capture_region");
    capture = std::make_shared<capture::ScreenCapture>(region.is_null() ? std::nullopt
                                                                         : std::optional<nlohmann::ordered_json>(region));
    ocr = std::make_shared<ocr::OCREngine>(string_setting(*config_mgr, "tesseract_path", "auto-detect"),
                                           string_setting(*config_mgr, "ocr_languages", "eng+deu+spa+fra"));
    TranslatorOptions translator_options;
    translator_options.lookup_cache = LookupCache::in_user_data(lookup_cache_days(*config_mgr));
    translator = std::make_shared<Translator>(string_setting(*config_mgr, "target_language", "tr"),
                                              std::move(translator_options));
    bridge = std::make_shared<DictionaryBridge>();

    // Deleted on the UI thread whoever drops the last reference.
    worker_signals = std::shared_ptr<WorkerSignals>(new WorkerSignals, [](WorkerSignals* s) { s->deleteLater(); });
    connect(worker_signals.get(), &WorkerSignals::capture_done, this, &TolvaroApp::show_results, Qt::QueuedConnection);
    connect(worker_signals.get(), &WorkerSignals::error, this, &TolvaroApp::show_error, Qt::QueuedConnection);
    connect(worker_signals.get(), &WorkerSignals::watch_done, this, &TolvaroApp::show_watch_results,
            Qt::QueuedConnection);
    connect(worker_signals.get(), &WorkerSignals::lang_pack_progress, this, &TolvaroApp::on_lang_pack_progress,
            Qt::QueuedConnection);
    connect(worker_signals.get(), &WorkerSignals::lang_pack_done, this, &TolvaroApp::on_lang_pack_done,
            Qt::QueuedConnection);
    connect(worker_signals.get(), &WorkerSignals::word_saved, this, &TolvaroApp::on_word_saved, Qt::QueuedConnection);

    overlay = new overlay::OverlayWindow();
    connect(overlay, &overlay::OverlayWindow::add_to_dictionary, this, &TolvaroApp::save_word);
    connect(overlay, &overlay::OverlayWindow::trigger_capture_signal, this, &TolvaroApp::trigger_capture);
    connect(overlay, &overlay::OverlayWindow::select_region_signal, this, &TolvaroApp::start_region_selection);
    connect(overlay, &overlay::OverlayWindow::clear_region_signal, this, &TolvaroApp::clear_region_selection);
    connect(overlay, &overlay::OverlayWindow::auto_capture_toggled, this, &TolvaroApp::set_auto_capture);

    overlay->set_region_state(capture->has_valid_region());
    _clip_saved_region();
    overlay->installEventFilter(this);
    overlay->dock_bubble()->installEventFilter(this);
    if (auto notice = config_mgr->load_notice()) overlay->set_status(qs(*notice));

    setup_tray();
    setup_hotkeys();
    _apply_auto_capture(engine_rules::auto_capture_enabled(config_mgr->get("auto_capture")));
    ensure_overlay_visible();

    if (!ocr->check_installed()) LOG.warning("OCR Engine check failed!");

    run_detached("Language pack installation", [services = _services()] { _ensure_lang_packs(services); });
    // After the panel is up, so the warm-up does not compete with the start.
    QTimer::singleShot(WARM_UP_DELAY_MS, this, [this] {
        run_detached("OCR warm-up", [ocr = ocr] { ocr->warm_up(); });
    });
}

TolvaroApp::~TolvaroApp() {
    // The listener's and the watcher's threads post to this object: they end first.
    watcher.reset();
    if (listener) listener->stop();
    listener.reset();
    delete tray;
    delete region_selector.data();
    delete overlay;
}

TolvaroApp::Services TolvaroApp::_services() const {
    return {config_mgr, capture, ocr, translator, bridge, worker_signals};
}

QPixmap TolvaroApp::create_app_icon() { return engine::create_app_icon(overlay::ASSETS_LOGO_PATH); }

void TolvaroApp::setup_tray() {
    const QPixmap icon = create_app_icon();
    QApplication::setWindowIcon(QIcon(icon));
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        LOG.warning("System tray is not available. Keeping overlay visible instead.");
        show_overlay();
        return;
    }
    tray = new QSystemTrayIcon(QIcon(icon), QCoreApplication::instance());
    tray->setToolTip(QStringLiteral("Tolvaro Ekran Okuyucu"));
    // The menu is a top-level widget; the tray icon does not own it.
    auto* menu = new QMenu();
    connect(tray, &QObject::destroyed, menu, &QObject::deleteLater);
    menu->addAction(QStringLiteral("Paneli Goster"), this, &TolvaroApp::show_overlay);
    menu->addAction(QStringLiteral("Ekran Yakala (Ctrl+Shift+S)"), this, &TolvaroApp::trigger_capture);
    auto_capture_action = menu->addAction(QStringLiteral("Otomatik Yakala"));
    auto_capture_action->setCheckable(true);  // its state comes from _apply_auto_capture
    connect(auto_capture_action, &QAction::triggered, this, &TolvaroApp::set_auto_capture);
    menu->addAction(QStringLiteral("Alt Yazi Bolgesi Sec"), this, &TolvaroApp::start_region_selection);
    menu->addAction(QStringLiteral("Cikis"), this, &TolvaroApp::quit);
    tray->setContextMenu(menu);
    tray->show();
    tray->showMessage(QStringLiteral("Tolvaro"),
                      QStringLiteral("Ekran okuyucu baslatildi. Panel acik degilse sistem tepsisindeki T ikonunu "
                                     "kullanin."),
                      QSystemTrayIcon::Information, BALLOON_MS);
    connect(tray, &QSystemTrayIcon::activated, this, &TolvaroApp::on_tray_activated);
}

void TolvaroApp::setup_hotkeys() {
    std::string error;
    // The listener's thread only posts: everything the trigger touches stays on the UI thread.
    listener = hotkey::GlobalHotkey::start(
        [this] { QMetaObject::invokeMethod(this, &TolvaroApp::trigger_capture, Qt::QueuedConnection); }, &error);
    if (!listener) LOG.warning("Could not bind global hotkey: " + error);
}

void TolvaroApp::ensure_overlay_visible() {
    for (int delay : SHOW_DELAYS_MS) QTimer::singleShot(delay, this, &TolvaroApp::show_overlay);
}

void TolvaroApp::attach_instance_lock(net::Socket lock_socket) {
    _lock_socket = std::move(lock_socket);
    _lock_timer = new QTimer(this);
    _lock_timer->setInterval(LOCK_POLL_INTERVAL_MS);
    connect(_lock_timer, &QTimer::timeout, this, &TolvaroApp::_poll_instance_lock);
    _lock_timer->start();
}

void TolvaroApp::_poll_instance_lock() {
    if (!_lock_socket || !_lock_socket->valid()) return;
    // One pending connection per tick; its bytes are never read.
    net::Socket poke = _lock_socket->accept();
    if (!poke.valid()) return;
    poke.close();
    LOG.info("Baska bir baslatma istegi algilandi, panel one getiriliyor.");
    show_overlay();
}

void TolvaroApp::on_tray_activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) show_overlay();
}

void TolvaroApp::show_overlay() { overlay->fade_in(); }

void TolvaroApp::start_region_selection() {
    overlay->hide();
    // The veil over the desktop is no subtitle.
    if (watcher) watcher->pause();
    if (region_selector) {
        // Only the newest selector counts; an older one still open goes.
        region_selector->disconnect(this);
        region_selector->close();
        region_selector->deleteLater();
    }
    region_selector = new overlay::RegionSelectorWindow(capture->region());
    region_selector->setAttribute(Qt::WA_DeleteOnClose);
    connect(region_selector, &overlay::RegionSelectorWindow::region_selected, this, &TolvaroApp::on_region_selected);
    connect(region_selector, &overlay::RegionSelectorWindow::selection_finished, this,
            &TolvaroApp::on_region_selection_finished);
    region_selector->show();
    region_selector->raise();
    region_selector->activateWindow();
}

void TolvaroApp::on_region_selected(const CaptureRegion& region) {
    capture->set_region(region);
    const ConfigManager::SaveResult saved = config_mgr->set("capture_region", capture::region_to_json(region));
    overlay->set_region_state(true);
    overlay->set_status(saved ? STATUS_REGION_SELECTED
                              : STATUS_REGION_NOT_SAVED.arg(qs(ConfigManager::failure_text(saved))));
    show_overlay();
}

void TolvaroApp::on_region_selection_finished(bool selected) {
    if (watcher) watcher->resume();
    if (!selected) overlay->set_status(STATUS_SELECTION_CANCELLED);
    // The panel leaves a new region as it comes up; the bubble may stand there.
    _keep_out_of_region(overlay->dock_bubble(), false);
    show_overlay();
}

bool TolvaroApp::ensure_region_selected() {
    if (capture->has_valid_region()) return true;
    overlay->set_status(STATUS_REGION_NEEDED);
    start_region_selection();
    return false;
}

void TolvaroApp::clear_region_selection() {
    const CaptureRegion empty{};
    capture->set_region(empty);
    const ConfigManager::SaveResult saved = config_mgr->set("capture_region", capture::region_to_json(empty));
    overlay->set_region_state(false);
    overlay->set_status(saved ? STATUS_REGION_CLEARED
                              : STATUS_CLEAR_NOT_SAVED.arg(qs(ConfigManager::failure_text(saved))));
    show_overlay();
}

void TolvaroApp::trigger_capture() {
    // The selector's veil is a window of Tolvaro's, not a subtitle.
    if (region_selector && region_selector->isVisible()) {
        LOG.info("Capture ignored: the region selector is open.");
        return;
    }
    if (!ensure_region_selected()) return;
    overlay->set_status(STATUS_CAPTURING);
    if (_clear_own_windows_from_region())
        QTimer::singleShot(OWN_WINDOWS_SETTLE_MS, this, [this] { _submit_capture({}); });
    else
        _submit_capture({});
}

void TolvaroApp::_submit_capture(CaptureJob job) {
    const bool watch = job.watch;
    const WorkLane::Accepted accepted = _capture_lane.submit(
        [services = _services(), job = std::move(job)] { _process_capture(services, job); },
        watch ? WATCH_RANK : TRIGGER_RANK);
    if (accepted == WorkLane::Accepted::replaced) LOG.info("A newer capture request takes the waiting one's place.");
    if (accepted == WorkLane::Accepted::refused)
        LOG.info(watch ? "Watch capture dropped: a capture request waits already." : "Capture request refused.");
}

bool TolvaroApp::_keep_out_of_region(QWidget* window, bool hide_without_room) {
    const std::optional<CaptureRegion> region = capture->region();
    if (!window || !region || !region->is_valid()) return false;
    // The region is in device pixels of the virtual desktop, windows in Qt's.
    const overlay::ScreenScale scale = overlay::ScreenScale::of(window->screen());
    const CaptureRegion area = overlay::to_device_region(window->frameGeometry(), scale);
    if (!engine_rules::overlaps(area, *region)) return false;
    const bool movable = window == overlay || window == overlay->dock_bubble();
    const std::optional<CaptureRegion> place =
        movable ? engine_rules::place_outside(area, *region, region_of(overlay::device_geometry(scale)))
                : std::nullopt;
    if (place) {
        window->move(overlay::to_logical_rect(*place, scale).topLeft());
        LOG.info("A window of Tolvaro's moved off the capture region.");
    } else if (hide_without_room) {
        window->hide();
        LOG.info("A window of Tolvaro's hidden: it stood over the capture region.");
    }
    return true;
}

bool TolvaroApp::_clear_own_windows_from_region() {
    bool cleared = false;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() || window == region_selector.data()) continue;
        cleared = _keep_out_of_region(window, true) || cleared;
    }
    return cleared;
}

bool TolvaroApp::eventFilter(QObject* watched, QEvent* event) {
    // Sent before the window is mapped: it never appears over the region.
    if (event->type() == QEvent::Show) _keep_out_of_region(qobject_cast<QWidget*>(watched), false);
    return QObject::eventFilter(watched, event);
}

void TolvaroApp::_clip_saved_region() {
    const std::optional<CaptureRegion> saved = capture->region();
    if (!saved || !saved->is_valid()) return;
    const std::optional<CaptureRegion> desktop = capture::ScreenCapture::desktop();
    if (!desktop) return;  // the capture reports an unreachable screen when it comes
    const CaptureRegion visible = capture::clip_region(*saved, *desktop);
    if (!visible.is_valid()) {
        LOG.warning("The saved capture region lies outside every screen.");
        overlay->set_status(STATUS_SAVED_REGION_OFF_SCREEN);
        return;
    }
    if (visible == *saved) return;
    LOG.info("The saved capture region reaches past the desktop: clipped to it.");
    capture->set_region(visible);
}

void TolvaroApp::_process_capture(const Services& s, const CaptureJob& job) {
    // A watch capture only logs its failures: nothing may come forward for them.
    auto fail = [&](const QString& message) {
        if (job.watch) LOG.info("Watch capture: " + message.toStdString());
        else emit s.worker_signals->error(message);
    };
    capture::GrabFailure grab_failure = capture::GrabFailure::none;
    const cv::Mat image = job.watch ? job.band : s.capture->capture(&grab_failure);
    if (image.empty()) {
        fail(grab_failure == capture::GrabFailure::off_screen ? ERROR_OFF_SCREEN : ERROR_NOTHING_GRABBED);
        return;
    }
    // The saved words do not depend on the text: their two local and remote
    // round trips run while the text is read and translated. Never on the UI
    // thread, which must not wait on the network.
    std::future<SavedWords> saved_words =
        std::async(std::launch::async, [bridge = s.bridge] { return bridge->load_words(); });

    const std::string text = s.ocr->extract_text(image, &capture::ScreenCapture::preprocess_image);
    if (text.empty()) {
        fail(ERROR_NO_TEXT);
        return;
    }
    LOG.info("Captured text: " + text);
    if (job.watch && engine_rules::same_sentence(text, job.last_sentence)) {
        LOG.info("Watch capture: the sentence shown last, nothing new.");
        return;
    }

    // Read at every capture: the setting decides, not what OCR narrowed it to.
    const std::string languages = string_setting(*s.config_mgr, "ocr_languages", "eng");
    CaptureResult result = s.translator->process_sentence(text, engine_rules::is_several_languages(languages));
    result.language = engine_rules::source_language_name(languages, result.detected_lang);

    QSet<QString> known;
    for (const std::string& word : saved_words.get()) known.insert(qs(word));
    if (job.watch)
        emit s.worker_signals->watch_done(result, known);
    else
        emit s.worker_signals->capture_done(result, known);
    return_free_memory();
}

void TolvaroApp::show_results(const CaptureResult& result, const QSet<QString>& known_words) {
    overlay->update_content(result, known_words);
    _report_translation(result);
    show_overlay();
}

void TolvaroApp::_report_translation(const CaptureResult& result) {
    if (result.translation_failure == TranslationFailure::none) return;
    overlay->set_status(qs(engine_rules::translation_failed_line(result.translation_failure)));
}

void TolvaroApp::show_error(const QString& message) {
    LOG.warning(message.toStdString());
    overlay->set_status(QStringLiteral("Uyari: ") + message);
    show_overlay();
}

void TolvaroApp::set_auto_capture(bool on) {
    config_mgr->set("auto_capture", on);
    _apply_auto_capture(on);
    if (on) _clear_own_windows_from_region();
    if (on && !ensure_region_selected()) return;
    overlay->set_status(on ? STATUS_AUTO_ON : STATUS_AUTO_OFF);
}

void TolvaroApp::_apply_auto_capture(bool on) {
    overlay->set_auto_capture_state(on);
    if (auto_capture_action) {
        const QSignalBlocker quiet(auto_capture_action);
        auto_capture_action->setChecked(on);
    }
    if (!on) {
        watcher.reset();
        return;
    }
    if (watcher) return;
    // The watcher's thread only posts; the capture starts on the UI thread.
    watcher = std::make_unique<watch::SubtitleWatcher>(
        [capture = capture] { return capture->region(); },
        [this](const cv::Mat& band, watch::CaptureTicket ticket) {
            QMetaObject::invokeMethod(
                this, [this, band, ticket] { _on_subtitle(band, ticket); }, Qt::QueuedConnection);
        });
    if (region_selector && region_selector->isVisible()) watcher->pause();
}

void TolvaroApp::_on_subtitle(const cv::Mat& band, const watch::CaptureTicket& ticket) {
    // Turned off or a selection opened since the sample: the ticket ends here.
    if (!watcher || watcher->paused()) return;
    // The band may show a window of Tolvaro's: it leaves, the band changes,
    // and what lies beneath is read once it stands still.
    if (_clear_own_windows_from_region()) {
        LOG.info("Watch capture skipped: a window of Tolvaro's stood over the region.");
        return;
    }
    _submit_capture({true, band, overlay->history().latest_sentence(), ticket});
}

void TolvaroApp::show_watch_results(const CaptureResult& result, const QSet<QString>& known_words) {
    // A hot-key capture may have shown the same sentence meanwhile.
    if (overlay->history().repeats_latest(result.sentence)) return;
    overlay->show_result_quietly(result, known_words);
    _report_translation(result);
}

void TolvaroApp::_ensure_lang_packs(const Services& s) {
    auto results = s.ocr->ensure_languages_installed([sig = s.worker_signals](const std::string& code, bool ok) {
        emit sig->lang_pack_progress(qs(code), ok);
    });
    if (results.empty()) return;
    int installed = 0;
    for (const auto& [code, ok] : results) installed += ok ? 1 : 0;
    emit s.worker_signals->lang_pack_done(installed);
}

void TolvaroApp::on_lang_pack_progress(const QString& lang_code, bool ok) {
    overlay->set_status(qs(engine_rules::lang_pack_progress_line(lang_code.toStdString(), ok)));
}

void TolvaroApp::on_lang_pack_done(int installed_count) {
    if (auto line = engine_rules::lang_pack_done_line(installed_count)) overlay->set_status(qs(*line));
}

void TolvaroApp::save_word(const QString& word, const QString& translation, const QString& example,
                           const QString& type, const QString& language) {
    // The first lookup of the run reads the word list (a local file).
    auto [level, category] = word_levels::lookup(word.toStdString());
    overlay->set_status(qs(engine_rules::saving_status_line(word.toStdString())));
    NewWord entry{.english = word.toStdString(),
                  .turkish = translation.toStdString(),
                  .example = example.toStdString(),
                  .level = level,
                  .category = category,
                  .language = language.toStdString(),
                  .word_type = type.toStdString()};
    auto save = [bridge = bridge, sig = worker_signals, entry = std::move(entry)] {
        SaveResult result;
        try {
            result = bridge->add_word(entry);
        } catch (const std::exception& e) {
            // Still exactly one outcome for the user.
            LOG.error(std::string("Save failed: ") + e.what());
            result = {SaveOutcome::connection_error};
        }
        emit sig->word_saved(qs(entry.english), result);
    };
    // Saves run one after another; a click beyond the queue is answered at once.
    const WorkLane::Accepted accepted = _save_lane.submit(std::move(save));
    if (accepted == WorkLane::Accepted::refused) on_word_saved(word, {SaveOutcome::busy});
}

void TolvaroApp::on_word_saved(const QString& word, const SaveResult& result) {
    if (result.outcome == SaveOutcome::saved) LOG.info("Added word to dictionary: " + word.toStdString());
    overlay->set_status(qs(engine_rules::save_status_line(word.toStdString(), result)));
    const bool saved = engine_rules::save_counts_as_saved(result.outcome);
    overlay->show_save_outcome(word, saved, saved ? QString() : qs(engine_rules::save_failure_reason(result)));
}

void TolvaroApp::quit() {
    watcher.reset();
    if (listener) listener->stop();
    if (_lock_timer) _lock_timer->stop();
    // Closing frees 51477 at once; errors on close do not matter here.
    _lock_socket.reset();
    QCoreApplication::quit();
}

}  // namespace tolvaro::engine
