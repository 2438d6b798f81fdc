/*
 * Ties the panel, tray icon, hot-key, subtitle watcher and worker lanes together on the UI thread.
 * A capture starts in trigger_capture or _on_subtitle, gets its language settings in
 * _submit_capture and runs on the pipeline's worker; post_outcome turns the outcome into a queued
 * signal that ends in _show_results, _show_watch_results or _show_error. Workers never touch a
 * widget: they emit on the shared WorkerSignals, while the hot-key and watcher callbacks post to
 * this object. The region lives in the grabber, written by the selection methods and read by
 * captures and the watcher. At the end quit stops the sources of new work, and finish_work then
 * closes the lanes.
 */
#include "roles/engine/tolvaro_app.hpp"

#include "capture/screen_capture.hpp"
#include "common/logging.hpp"
#include "overlay/dock_bubble.hpp"
#include "overlay/overlay_window.hpp"
#include "overlay/region_selector_window.hpp"
#include "overlay/theme.hpp"
#include "pipeline/reading_filter.hpp"
#include "roles/engine/app_icon.hpp"
#include "roles/engine/engine_rules.hpp"
#include "roles/engine/free_memory.hpp"
#include "startup/config_manager.hpp"
#include "vocabulary/word_levels.hpp"

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QMenu>
#include <QSignalBlocker>
#include <QTimer>

#include <algorithm>
#include <exception>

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
const QString STATUS_SELECTION_CANCELLED = QStringLiteral("Bölge seçimi iptal edildi.");
const QString STATUS_REGION_NEEDED = QStringLiteral("Önce Bölge Seç ile alt yazı alanını seçmelisin.");
const QString STATUS_REGION_CLEARED =
    QStringLiteral("Seçili bölge silindi. Devam etmek için yeniden Bölge Seç kullan.");
const QString STATUS_CAPTURING = QStringLiteral("Ekran yakalanıyor ve çevriliyor…");
const QString ERROR_NOTHING_GRABBED = QStringLiteral("Ekran yakalanamadı. Lütfen önce bölge seçin.");
const QString ERROR_NO_TEXT = QStringLiteral("Okunabilir alt yazı metni bulunamadı. Lütfen bölgeyi tekrar seçin.");
const QString ERROR_OFF_SCREEN =
    QStringLiteral("Seçili bölge hiçbir ekranda değil. Bölge Seç ile alt yazı alanını yeniden seçmelisin.");
const QString STATUS_SAVED_REGION_OFF_SCREEN =
    QStringLiteral("Kayıtlı alt yazı bölgesi hiçbir ekranda değil. Bölge Seç ile yeniden seçmelisin.");
const QString STATUS_AUTO_ON = QStringLiteral("Otomatik yakalama açık: yeni alt yazılar kendiliğinden okunur.");
const QString STATUS_AUTO_OFF = QStringLiteral("Otomatik yakalama kapatıldı.");
const QString STATUS_PACKS_RETRYING = QStringLiteral("Eksik dil paketleri yeniden deneniyor…");
const QString STATUS_PACKS_BUSY = QStringLiteral("Dil paketleri zaten indiriliyor.");
const QString STATUS_NO_BROWSER = QStringLiteral("Tarayıcı açılamadı; sözlüğü %1 adresinde açabilirsin.");
const QString STATUS_DICTIONARY_NOT_STARTED = QStringLiteral("Sözlük açılamadı: Tolvaro sunucusu başlatılamadı.");

QString qs(const std::string& s) { return QString::fromStdString(s); }

CaptureRegion region_of(const QRect& rect) {
    return {.top = rect.top(), .left = rect.left(), .width = rect.width(), .height = rect.height()};
}

// A string setting, or `fallback` when the key is absent or not a string.
std::string string_setting(const ConfigManager& config, const char* key, const std::string& fallback) {
    auto value = config.get(key);
    return value.is_string() ? value.get<std::string>() : fallback;
}

// The panel's warning for a capture that read nothing; none for a result.
QString failure_message(pipeline::CaptureOutcomeKind kind) {
    // no_text and not_text look the same to the user, so they share a message. The last three
    // kinds give an empty string; post_outcome deals with them before it would ask for one.
    switch (kind) {
        case pipeline::CaptureOutcomeKind::off_screen: return ERROR_OFF_SCREEN;
        case pipeline::CaptureOutcomeKind::no_text:
        case pipeline::CaptureOutcomeKind::not_text: return ERROR_NO_TEXT;
        case pipeline::CaptureOutcomeKind::nothing_grabbed: return ERROR_NOTHING_GRABBED;
        case pipeline::CaptureOutcomeKind::result:
        case pipeline::CaptureOutcomeKind::repeated:
        case pipeline::CaptureOutcomeKind::superseded: break;
    }
    return {};
}

// On the pipeline's worker: the outcome becomes one signal, or for a watch
// capture without a result one log line (nothing may come forward for it).
void post_outcome(WorkerSignals& sig, const pipeline::CaptureOutcome& outcome) {
    const bool watch = outcome.source == pipeline::CaptureSource::watch;
    if (outcome.kind == pipeline::CaptureOutcomeKind::repeated) {
        LOG.info("Watch capture: the sentence shown last, nothing new.");
        return;
    }
    // Already logged by the pipeline at debug level: nothing to show.
    if (outcome.kind == pipeline::CaptureOutcomeKind::superseded) return;
    // Not even a log line here: in watch mode a band without real text is routine. A hot-key
    // capture with the same outcome goes on and gets the ERROR_NO_TEXT warning.
    if (watch && outcome.kind == pipeline::CaptureOutcomeKind::not_text) return;
    if (outcome.kind != pipeline::CaptureOutcomeKind::result) {
        const QString message = failure_message(outcome.kind);
        if (watch) LOG.info("Watch capture: " + message.toStdString());
        else emit sig.error(message);
        return;
    }
    // A copy, because the outcome is const and the language name is filled in only now. It is
    // worked out from the languages stored in the outcome, so a setting changed during the capture
    // cannot mislabel it.
    CaptureResult result = outcome.result;
    result.language = engine_rules::source_language_name(outcome.ocr_languages, result.detected_lang);
    QSet<QString> known;
    for (const std::string& word : outcome.known_words) known.insert(qs(word));
    if (watch) emit sig.watch_done(result, known);
    else emit sig.capture_done(result, known);
    // Comes after the emit, so the trim does not hold back the result, and on the worker, so its
    // few milliseconds do not hold up the UI.
    return_free_memory();
}

// Blocks its lane until the installation ends, reporting each pack through lang_pack_progress and
// the whole attempt once through lang_pack_done. The progress callback holds its own reference to
// the signals object.
void ensure_lang_packs(Ocr& ocr, const std::shared_ptr<WorkerSignals>& sig, ocr::InstallTrigger trigger) {
    auto results = ocr.ensure_languages_installed(
        [sig](const std::string& code, bool ok) { emit sig->lang_pack_progress(qs(code), ok); }, trigger);
    const bool asked = trigger == ocr::InstallTrigger::user_request;
    // A start that had nothing to do says nothing.
    if (results.empty() && !asked) return;
    emit sig->lang_pack_done(results, asked);
}

}  // namespace

// The order of the steps counts. The signals object exists before the pipeline that emits on it,
// the panel before whatever sets its state, and the tray before _apply_auto_capture, which ticks
// the tray's menu entry. Slow work goes to lanes at the end.
TolvaroApp::TolvaroApp(EngineParts parts) : _parts(std::move(parts)) {
    // Queued signals carry copies of their arguments through Qt's meta-type system, so these types
    // are registered before the first connection is made.
    qRegisterMetaType<tolvaro::CaptureResult>();
    qRegisterMetaType<tolvaro::SaveResult>();
    qRegisterMetaType<tolvaro::ocr::InstallResults>();
    qRegisterMetaType<QSet<QString>>();

    // Deleted on the UI thread whoever drops the last reference.
    _worker_signals = std::shared_ptr<WorkerSignals>(new WorkerSignals, [](WorkerSignals* s) { s->deleteLater(); });
    // The callback holds the signals object and not this controller. A worker that finishes late
    // still has something valid to emit on, and Qt drops the connections when the controller goes.
    _pipeline = std::make_unique<pipeline::CapturePipeline>(
        pipeline::CapturePipeline::Parts{_parts.grabber, _parts.ocr, _parts.translator, _parts.dictionary},
        [sig = _worker_signals](const pipeline::CaptureOutcome& outcome) { post_outcome(*sig, outcome); });
    // Queued, so that the slots run from the event loop on the UI thread, whichever thread emits.
    // A direct call would touch widgets from a worker.
    connect(_worker_signals.get(), &WorkerSignals::capture_done, this, &TolvaroApp::_show_results,
            Qt::QueuedConnection);
    connect(_worker_signals.get(), &WorkerSignals::error, this, &TolvaroApp::_show_error, Qt::QueuedConnection);
    connect(_worker_signals.get(), &WorkerSignals::watch_done, this, &TolvaroApp::_show_watch_results,
            Qt::QueuedConnection);
    connect(_worker_signals.get(), &WorkerSignals::lang_pack_progress, this, &TolvaroApp::_on_lang_pack_progress,
            Qt::QueuedConnection);
    connect(_worker_signals.get(), &WorkerSignals::lang_pack_done, this, &TolvaroApp::_on_lang_pack_done,
            Qt::QueuedConnection);
    connect(_worker_signals.get(), &WorkerSignals::word_saved, this, &TolvaroApp::_on_word_saved, Qt::QueuedConnection);
    connect(_worker_signals.get(), &WorkerSignals::dictionary_opened, this, &TolvaroApp::_on_dictionary_opened,
            Qt::QueuedConnection);

    // Has no parent, so the destructor deletes it. Its signals come from the UI thread and reach
    // the slots directly.
    _overlay = new overlay::OverlayWindow();
    connect(_overlay, &overlay::OverlayWindow::add_to_dictionary, this, &TolvaroApp::_save_word);
    connect(_overlay, &overlay::OverlayWindow::trigger_capture_signal, this, &TolvaroApp::trigger_capture);
    connect(_overlay, &overlay::OverlayWindow::select_region_signal, this, &TolvaroApp::start_region_selection);
    connect(_overlay, &overlay::OverlayWindow::clear_region_signal, this, &TolvaroApp::clear_region_selection);
    connect(_overlay, &overlay::OverlayWindow::auto_capture_toggled, this, &TolvaroApp::set_auto_capture);

    _overlay->set_region_state(_parts.grabber->has_valid_region());
    _clip_saved_region();
    // Both filters are in place before the first show, which can come as early as _setup_tray, so
    // the first appearance is checked against the region as well.
    _overlay->installEventFilter(this);
    _overlay->dock_bubble()->installEventFilter(this);
    // Set after _clip_saved_region, so when both have something to say, the notice about the
    // settings is the later line.
    if (auto notice = _parts.settings->load_notice()) _overlay->set_status(qs(*notice));

    _setup_tray();
    _setup_hotkey();
    // The apply step alone: going through set_auto_capture would write the setting back and,
    // without a region, open the selector at every start.
    _apply_auto_capture(engine_rules::auto_capture_enabled(_parts.settings->get("auto_capture")));
    _ensure_overlay_visible();

    if (!_parts.ocr->check_installed()) LOG.warning("OCR Engine check failed!");

    // The lane's work captures the parts it needs and not this, so it does not depend on the
    // controller's lifetime. retry_language_packs uses the same lane.
    _start_lane.submit(
        [ocr = _parts.ocr, sig = _worker_signals] { ensure_lang_packs(*ocr, sig, ocr::InstallTrigger::start); });
    // After the panel is up, so the warm-up does not compete with the start.
    QTimer::singleShot(WARM_UP_DELAY_MS, this,
                       [this] { _warm_up_lane.submit([ocr = _parts.ocr] { ocr->warm_up(); }); });
}

TolvaroApp::~TolvaroApp() {
    // The hot-key's and the watcher's threads post to this object: they end first.
    _watcher.reset();
    if (_hotkey) _hotkey->stop();
    _hotkey.reset();
    // After the posting threads, so no new capture can arrive while the lanes close, and before
    // the widgets go. The result is not used here; run asks for it earlier and skips this
    // destructor altogether when a worker is still busy.
    finish_work();
    delete _tray;
    delete _region_selector.data();
    delete _overlay;
}

overlay::RegionSelectorWindow* TolvaroApp::region_selector() const { return _region_selector.data(); }

// True only when every lane ended in time. With a bound of 3000 ms and a pipeline that takes 2000,
// the save lane has at most 1000 left; once the time is used up, the remaining lanes are closed
// with 0, never a negative wait. On false the caller must not destroy what the workers still use.
bool TolvaroApp::finish_work(std::chrono::milliseconds bound) {
    // One deadline for all the lanes together.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    bool ended = _pipeline->close(left());
    // The close call stands left of the &&: the other way round, one lane that overran would
    // short-circuit the rest and leave them open.
    ended = _save_lane.close(left()) && ended;
    ended = _start_lane.close(left()) && ended;
    ended = _warm_up_lane.close(left()) && ended;
    ended = _dictionary_lane.close(left()) && ended;
    return ended;
}

void TolvaroApp::_setup_tray() {
    const QPixmap icon = engine::create_app_icon(overlay::ASSETS_LOGO_PATH);
    QApplication::setWindowIcon(QIcon(icon));
    // Without a tray the method ends here and the menu is never built. _apply_auto_capture
    // therefore checks _auto_capture_action before using it, and the panel is the way to reach the
    // controls.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        LOG.warning("System tray is not available. Keeping overlay visible instead.");
        show_overlay();
        return;
    }
    _tray = new QSystemTrayIcon(QIcon(icon), QCoreApplication::instance());
    _tray->setToolTip(QStringLiteral("Tolvaro Ekran Okuyucu"));
    // The menu is a top-level widget; the tray icon does not own it.
    auto* menu = new QMenu();
    connect(_tray, &QObject::destroyed, menu, &QObject::deleteLater);
    menu->addAction(QStringLiteral("Paneli Göster"), this, &TolvaroApp::show_overlay);
    menu->addAction(QStringLiteral("Ekran Yakala (Ctrl+Shift+S)"), this, &TolvaroApp::trigger_capture);
    _auto_capture_action = menu->addAction(QStringLiteral("Otomatik Yakala"));
    _auto_capture_action->setCheckable(true);  // its state comes from _apply_auto_capture
    // triggered follows a user's click and not setChecked, so _apply_auto_capture can set the tick
    // without coming back here. It passes the new state as the argument.
    connect(_auto_capture_action, &QAction::triggered, this, &TolvaroApp::set_auto_capture);
    menu->addAction(QStringLiteral("Alt Yazı Bölgesi Seç"), this, &TolvaroApp::start_region_selection);
    menu->addAction(QStringLiteral("Dil Paketlerini Yeniden Dene"), this, &TolvaroApp::retry_language_packs);
    menu->addAction(QStringLiteral("Sözlüğü Aç"), this, &TolvaroApp::open_dictionary);
    menu->addAction(QStringLiteral("Çıkış"), this, &TolvaroApp::quit);
    _tray->setContextMenu(menu);
    _tray->show();
    _tray->showMessage(QStringLiteral("Tolvaro"),
                       qs(engine_rules::start_balloon_text(engine::app_icon_shows_logo(overlay::ASSETS_LOGO_PATH))),
                       QSystemTrayIcon::Information, BALLOON_MS);
    connect(_tray, &QSystemTrayIcon::activated, this, &TolvaroApp::on_tray_activated);
}

void TolvaroApp::_setup_hotkey() {
    std::string error;
    // The listener's thread only posts: everything the trigger touches stays on the UI thread.
    _hotkey = _parts.start_hotkey(
        [this] { QMetaObject::invokeMethod(this, &TolvaroApp::trigger_capture, Qt::QueuedConnection); }, &error);
    // Not fatal: the panel's button and the tray's entry start the same trigger_capture.
    if (!_hotkey) LOG.warning("Could not bind global hotkey: " + error);
}

void TolvaroApp::_ensure_overlay_visible() {
    // All timers are armed at once, so each delay counts from this call and not from the one
    // before. With this as their context, they do not fire after the controller is gone.
    for (int delay : SHOW_DELAYS_MS) QTimer::singleShot(delay, this, &TolvaroApp::show_overlay);
}

// Takes ownership of the socket that run acquired and keeps it until quit. A timer looks at it on
// the UI thread, so noticing another start needs no thread of its own.
void TolvaroApp::attach_instance_lock(net::Socket lock_socket) {
    _lock_socket = std::move(lock_socket);
    _lock_timer = new QTimer(this);
    _lock_timer->setInterval(LOCK_POLL_INTERVAL_MS);
    connect(_lock_timer, &QTimer::timeout, this, &TolvaroApp::_poll_instance_lock);
    _lock_timer->start();
}

void TolvaroApp::_poll_instance_lock() {
    // True before attach_instance_lock and after quit, when there is no socket to ask. The accept
    // below runs on the UI thread, so it has to return at once when nobody is waiting.
    if (!_lock_socket || !_lock_socket->valid()) return;
    // One pending connection per tick; its bytes are never read.
    net::Socket poke = _lock_socket->accept();
    if (!poke.valid()) return;
    poke.close();
    LOG.info("Başka bir başlatma isteği algılandı, panel öne getiriliyor.");
    show_overlay();
}

void TolvaroApp::on_tray_activated(QSystemTrayIcon::ActivationReason reason) {
    // The other reasons, such as the right click that opens the context menu, must not bring the
    // panel up. A double click may report both reasons, which only repeats the same show.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) show_overlay();
}

void TolvaroApp::show_overlay() { _overlay->fade_in(); }

// Hides the panel and pauses the watcher; _on_region_selection_finished undoes both, whether a
// region was chosen or not. Each selector opened here must therefore report its end, or watch mode
// stays paused.
void TolvaroApp::start_region_selection() {
    _overlay->hide();
    // The veil over the desktop is no subtitle.
    if (_watcher) _watcher->pause();
    if (_region_selector) {
        // Only the newest selector counts; an older one still open goes.
        _region_selector->disconnect(this);
        // Disconnected beforehand, because an end reported during this close would resume the
        // watcher and bring the panel up while the new selector is opening. The deleteLater that
        // follows does no harm if closing has already scheduled the deletion.
        _region_selector->close();
        _region_selector->deleteLater();
    }
    _region_selector = new overlay::RegionSelectorWindow(_parts.grabber->region());
    _region_selector->setAttribute(Qt::WA_DeleteOnClose);
    connect(_region_selector, &overlay::RegionSelectorWindow::region_selected, this, &TolvaroApp::_on_region_selected);
    connect(_region_selector, &overlay::RegionSelectorWindow::selection_finished, this,
            &TolvaroApp::_on_region_selection_finished);
    _region_selector->show();
    _region_selector->raise();
    _region_selector->activateWindow();
}

// The grabber gets the region before the file does, so captures use it even when saving fails. The
// status line then says that it holds for this session only.
void TolvaroApp::_on_region_selected(const CaptureRegion& region) {
    _parts.grabber->set_region(region);
    const ConfigManager::SaveResult saved = _parts.settings->set("capture_region", capture::region_to_json(region));
    _overlay->set_region_state(true);
    _overlay->set_status(saved ? STATUS_REGION_SELECTED
                               : STATUS_REGION_NOT_SAVED.arg(qs(ConfigManager::failure_text(saved))));
    show_overlay();
}

void TolvaroApp::_on_region_selection_finished(bool selected) {
    // Also on a cancelled selection: the pause came from opening the selector, not from its
    // result.
    if (_watcher) _watcher->resume();
    if (!selected) _overlay->set_status(STATUS_SELECTION_CANCELLED);
    // The panel leaves a new region as it comes up; the bubble may stand there.
    _keep_out_of_region(_overlay->dock_bubble(), false);
    show_overlay();
}

// On false the selector has already been opened, so the caller must stop there. The request is not
// kept: once a region is chosen, the user has to ask for the capture again.
bool TolvaroApp::_ensure_region_selected() {
    if (_parts.grabber->has_valid_region()) return true;
    _overlay->set_status(STATUS_REGION_NEEDED);
    start_region_selection();
    return false;
}

void TolvaroApp::clear_region_selection() {
    // Zero width and height make the region invalid, which is how "none selected" is stored, in
    // the grabber and in the file alike. Auto-capture is not switched off: a running watcher reads
    // its region from the grabber and meets the empty one there.
    const CaptureRegion empty{};
    _parts.grabber->set_region(empty);
    const ConfigManager::SaveResult saved = _parts.settings->set("capture_region", capture::region_to_json(empty));
    _overlay->set_region_state(false);
    _overlay->set_status(saved ? STATUS_REGION_CLEARED
                               : STATUS_CLEAR_NOT_SAVED.arg(qs(ConfigManager::failure_text(saved))));
    show_overlay();
}

// Shared by the hot-key, the panel and the tray. All of them arrive on the UI thread, so the
// checks and the submit cannot interleave with another trigger.
void TolvaroApp::trigger_capture() {
    // The selector's veil is a window of Tolvaro's, not a subtitle.
    if (_region_selector && _region_selector->isVisible()) {
        LOG.info("Capture ignored: the region selector is open.");
        return;
    }
    if (!_ensure_region_selected()) return;
    _overlay->set_status(STATUS_CAPTURING);
    // A window just moved or hidden stays in the screen's picture until the desktop is redrawn, so
    // the grab waits a moment. If nothing stood in the way, it starts at once.
    if (_clear_own_windows_from_region())
        QTimer::singleShot(OWN_WINDOWS_SETTLE_MS, this, [this] { _submit_capture({}); });
    else
        _submit_capture({});
}

// The common end of the hot-key and watch paths. Only the language fields are filled here, so a
// watch job's band, sentences and ticket pass through untouched. "eng+tur" asks for language
// detection, "eng" does not.
void TolvaroApp::_submit_capture(pipeline::CaptureJob job) {
    // Read at every capture: the setting decides, not what OCR narrowed it to.
    job.ocr_languages = string_setting(*_parts.settings, "ocr_languages", "eng");
    job.detect_language = engine_rules::is_several_languages(job.ocr_languages);
    _pipeline->submit(std::move(job));
}

// Returns whether the window stood over the region, not whether it left: with hide_without_room
// false and no free side it stays where it is and the answer is still true. A null window or a
// missing region gives false.
bool TolvaroApp::_keep_out_of_region(QWidget* window, bool hide_without_room) {
    const std::optional<CaptureRegion> region = _parts.grabber->region();
    if (!window || !region || !region->is_valid()) return false;
    // The region is in device pixels of the virtual desktop, windows in Qt's.
    const overlay::ScreenScale scale = overlay::ScreenScale::of(window->screen());
    // The frame and not just the client area, since a title bar would cover the subtitle too. It
    // also matches move, which places the frame's corner.
    const CaptureRegion area = overlay::to_device_region(window->frameGeometry(), scale);
    if (!engine_rules::overlaps(area, *region)) return false;
    // Only the panel and its bubble get a new place. Any other window, such as an open menu, is
    // hidden when the caller allows it.
    const bool movable = window == _overlay || window == _overlay->dock_bubble();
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

// True when at least one window stood in the way. trigger_capture then waits before grabbing, and
// _on_subtitle drops its sample.
bool TolvaroApp::_clear_own_windows_from_region() {
    bool cleared = false;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() || window == _region_selector.data()) continue;
        // The call comes before the ||, so the remaining windows are still handled after the first
        // hit.
        cleared = _keep_out_of_region(window, true) || cleared;
    }
    return cleared;
}

bool TolvaroApp::eventFilter(QObject* watched, QEvent* event) {
    // Sent before the window is mapped: it never appears over the region.
    if (event->type() == QEvent::Show) _keep_out_of_region(qobject_cast<QWidget*>(watched), false);
    return QObject::eventFilter(watched, event);
}

// A saved region at left 1800 with width 400, on a desktop 1920 wide from 0, is cut to a width of
// 120. Only the grabber gets the cut region; the settings file keeps the full one, which applies
// again at a later start with the larger desktop.
void TolvaroApp::_clip_saved_region() {
    const std::optional<CaptureRegion> saved = _parts.grabber->region();
    if (!saved || !saved->is_valid()) return;
    const std::optional<CaptureRegion> desktop = _parts.grabber->desktop();
    if (!desktop) return;  // the capture reports an unreachable screen when it comes
    const CaptureRegion visible = capture::clip_region(*saved, *desktop);
    // Nothing of it is visible. The region stays set as it was, so the user is told now, and a
    // later capture reports the same problem.
    if (!visible.is_valid()) {
        LOG.warning("The saved capture region lies outside every screen.");
        _overlay->set_status(STATUS_SAVED_REGION_OFF_SCREEN);
        return;
    }
    if (visible == *saved) return;
    LOG.info("The saved capture region reaches past the desktop: clipped to it.");
    _parts.grabber->set_region(visible);
}

void TolvaroApp::_show_results(const CaptureResult& result, const QSet<QString>& known_words) {
    // Shown without the focus: the player the user captured from keeps the keys.
    _overlay->update_content(result, known_words);
    // After the content, so a missing translation is the last status line set for this capture.
    _report_translation(result);
}

void TolvaroApp::_report_translation(const CaptureResult& result) {
    if (result.translation_failure == TranslationFailure::none) return;
    _overlay->set_status(qs(engine_rules::translation_failed_line(result.translation_failure)));
}

// Reached by hot-key captures only: for a watch capture post_outcome logs the message, and the
// panel does not come up unasked.
void TolvaroApp::_show_error(const QString& message) {
    LOG.warning(message.toStdString());
    _overlay->set_status(QStringLiteral("Uyarı: ") + message);
    _overlay->show_without_focus();
}

void TolvaroApp::set_auto_capture(bool on) {
    _parts.settings->set("auto_capture", on);
    _apply_auto_capture(on);
    // Otherwise a panel left over the region would be the first thing the watcher samples.
    if (on) _clear_own_windows_from_region();
    // The mode is already on at this point. Opening the selector pauses the new watcher, and the
    // end of the selection resumes it, so the user need not switch it on again. Returning here
    // also leaves the request for a region as the status line.
    if (on && !_ensure_region_selected()) return;
    _overlay->set_status(on ? STATUS_AUTO_ON : STATUS_AUTO_OFF);
}

// Brings the panel's switch, the tray's tick and the watcher in line with the given state, without
// touching the settings file. The constructor calls it with the stored value, set_auto_capture
// with the user's.
void TolvaroApp::_apply_auto_capture(bool on) {
    _overlay->set_auto_capture_state(on);
    if (_auto_capture_action) {
        // setChecked still emits signals such as toggled; blocked here, a change made by the
        // program cannot pass for one made by the user.
        const QSignalBlocker quiet(_auto_capture_action);
        _auto_capture_action->setChecked(on);
    }
    if (!on) {
        _watcher.reset();
        return;
    }
    // Switching on twice keeps the running watcher and what it has gathered so far.
    if (_watcher) return;
    // The watcher's thread only posts; the capture starts on the UI thread.
    _watcher = _parts.start_watcher(
        [grabber = _parts.grabber] { return grabber->region(); },
        [this](const cv::Mat& band, const cv::Mat& isolated, watch::CaptureTicket ticket) {
            // Copying a cv::Mat shares its pixels by reference count, so the posted lambda keeps
            // the images alive until the UI thread gets to them. The ticket travels the same way
            // and is held while the call waits in the queue.
            QMetaObject::invokeMethod(
                this, [this, band, isolated, ticket] { _on_subtitle(band, isolated, ticket); }, Qt::QueuedConnection);
        });
    // A watcher starts out running. If the selector is open it must be paused by hand, since
    // start_region_selection found none to pause; the selection's end resumes it.
    if (_region_selector && _region_selector->isVisible()) _watcher->pause();
}

void TolvaroApp::_on_subtitle(const cv::Mat& band, const cv::Mat& isolated, const watch::CaptureTicket& ticket) {
    // Turned off or a selection opened since the sample: the ticket ends here.
    if (!_watcher || _watcher->paused()) return;
    // The band may show a window of Tolvaro's: it leaves, the band changes,
    // and what lies beneath is read once it stands still.
    if (_clear_own_windows_from_region()) {
        LOG.info("Watch capture skipped: a window of Tolvaro's stood over the region.");
        return;
    }
    // The job takes over the ticket. As long as the job holds it, the watcher counts this capture
    // as running; each early return above lets it go instead.
    pipeline::CaptureJob job;
    job.source = pipeline::CaptureSource::watch;
    job.band = band;
    job.isolated = isolated;
    // Collected now, on the UI thread, because the history belongs to the panel and the worker
    // must not reach into it.
    job.recent_sentences = _recent_sentences();
    job.ticket = ticket;
    _submit_capture(std::move(job));
}

// The worker compared against the sentences collected when the job was submitted. They are fetched
// anew here, so a sentence shown during the capture counts too, and a repeat leaves the panel as
// it is.
void TolvaroApp::_show_watch_results(const CaptureResult& result, const QSet<QString>& known_words) {
    // A hot-key capture may have shown the same sentence meanwhile.
    if (pipeline::repeats_recent(result.sentence, _recent_sentences())) return;
    _overlay->show_result_quietly(result, known_words);
    _report_translation(result);
}

// Shares the lane with the installation at the start, so the two do not run side by side. A
// refused job means the lane takes no more work, which the user reads as a download already under
// way.
void TolvaroApp::retry_language_packs() {
    const pipeline::WorkLane::Accepted accepted = _start_lane.submit([ocr = _parts.ocr, sig = _worker_signals] {
        ensure_lang_packs(*ocr, sig, ocr::InstallTrigger::user_request);
    });
    _overlay->set_status(accepted == pipeline::WorkLane::Accepted::refused ? STATUS_PACKS_BUSY
                                                                           : STATUS_PACKS_RETRYING);
    // The answer comes in the panel's status line.
    show_overlay();
}

// Takes entries in the order the history gives them and stops at RECENT_LINES; a shorter history
// gives a shorter list, an empty one none.
std::vector<std::string> TolvaroApp::_recent_sentences() const {
    std::vector<std::string> recent;
    for (const history::HistoryEntry& entry : _overlay->history().entries()) {
        if (recent.size() == pipeline::RECENT_LINES) break;
        recent.push_back(entry.sentence);
    }
    return recent;
}

void TolvaroApp::_on_lang_pack_progress(const QString& lang_code, bool ok) {
    // Failures are counted in the one line at the end, not listed one by one.
    if (ok) _overlay->set_status(qs(engine_rules::lang_pack_installed_line(lang_code.toStdString())));
}

// Without a line the status stays as it was, so a start with nothing to report does not wipe an
// earlier message.
void TolvaroApp::_on_lang_pack_done(const ocr::InstallResults& results, bool user_asked) {
    if (auto line = engine_rules::lang_pack_summary_line(results, user_asked)) _overlay->set_status(qs(*line));
}

// Looks up the word's level, shows the saving line and hands the entry to the save lane. Each
// request ends in one call of _on_word_saved: through the signal once the job has run, or directly
// when the lane refuses it.
void TolvaroApp::_save_word(const QString& word, const QString& translation, const QString& example,
                            const QString& type, const QString& language) {
    // The first lookup of the run reads the word list (a local file).
    auto [level, category] = word_levels::lookup(word.toStdString());
    _overlay->set_status(qs(engine_rules::saving_status_line(word.toStdString())));
    NewWord entry{.english = word.toStdString(),
                  .turkish = translation.toStdString(),
                  .example = example.toStdString(),
                  .level = level,
                  .category = category,
                  .language = language.toStdString(),
                  .word_type = type.toStdString()};
    // Everything is captured by value and this is left out: the job may still run while the
    // controller is shutting down. The entry is moved in, so the code after this line must use
    // word instead.
    auto save = [dictionary = _parts.dictionary, sig = _worker_signals, entry = std::move(entry)] {
        SaveResult result;
        try {
            result = dictionary->add_word(entry);
        } catch (const std::exception& e) {
            // Still exactly one outcome for the user.
            LOG.error(std::string("Save failed: ") + e.what());
            // The user is told of a connection problem, the closest reason the outcomes offer; the
            // actual error is in the log. Without this the word would never get its answer.
            result = {SaveOutcome::connection_error};
        }
        emit sig->word_saved(qs(entry.english), result);
    };
    // Saves run one after another; a click beyond the queue is answered at once.
    const pipeline::WorkLane::Accepted accepted = _save_lane.submit(std::move(save));
    // Called directly, since this already runs on the UI thread and no worker will report on this
    // word.
    if (accepted == pipeline::WorkLane::Accepted::refused) _on_word_saved(word, {SaveOutcome::busy});
}

void TolvaroApp::_on_word_saved(const QString& word, const SaveResult& result) {
    if (result.outcome == SaveOutcome::saved) LOG.info("Added word to dictionary: " + word.toStdString());
    _overlay->set_status(qs(engine_rules::save_status_line(word.toStdString(), result)));
    // A duplicate counts as saved for the card, although only a new word is logged as added above.
    const bool saved = engine_rules::save_counts_as_saved(result.outcome);
    _overlay->show_save_outcome(word, saved, saved ? QString() : qs(engine_rules::save_failure_reason(result)));
}

void TolvaroApp::open_dictionary() {
    // The callback is optional: parts made without one turn the menu entry into a no-op, where
    // calling an empty std::function would throw.
    if (!_parts.open_dictionary) return;
    // The probe of the server's port waits for an answer: never on the UI thread.
    _dictionary_lane.submit([open = _parts.open_dictionary, sig = _worker_signals] {
        // Sent as a plain int, which Qt can queue without registering another type.
        // _on_dictionary_opened casts it back to the enum.
        emit sig->dictionary_opened(static_cast<int>(open()));
    });
}

// The two outcomes that need no message return from inside the switch. The three failures only
// choose their text and share the logging, the status line and the show at the end.
void TolvaroApp::_on_dictionary_opened(int outcome) {
    QString line;
    switch (static_cast<role_launch::DictionaryOpen>(outcome)) {
    case role_launch::DictionaryOpen::opened:
    case role_launch::DictionaryOpen::server_starting: return;  // the browser shows it
    case role_launch::DictionaryOpen::port_taken: line = QString::fromUtf8(role_launch::MESSAGE_PORT_TAKEN); break;
    case role_launch::DictionaryOpen::no_browser: line = STATUS_NO_BROWSER.arg(qs(role_launch::WEB_APP_URL)); break;
    case role_launch::DictionaryOpen::not_started: line = STATUS_DICTIONARY_NOT_STARTED; break;
    }
    LOG.warning(line.toStdString());
    _overlay->set_status(line);
    show_overlay();
}

// Reached from the tray's exit entry and from a stop request posted by run. The sources of new
// work end first, then the lock is released, and only then is the event loop told to stop. Running
// jobs are not waited for here: run does that through finish_work once the loop has returned.
void TolvaroApp::quit() {
    _watcher.reset();
    // Only stopped here; the object itself goes in the destructor.
    if (_hotkey) _hotkey->stop();
    if (_lock_timer) _lock_timer->stop();
    // Closing frees 51477 at once; errors on close do not matter here.
    _lock_socket.reset();
    QCoreApplication::quit();
}

}  // namespace tolvaro::engine
