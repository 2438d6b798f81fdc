#pragma once

#include "common/types.hpp"
#include "net/socket.hpp"
#include "roles/engine/work_lane.hpp"

#include <QMetaType>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QSystemTrayIcon>

#include <memory>
#include <optional>

class QAction;
class QEvent;
class QTimer;
class QWidget;

namespace cv {
class Mat;
}

namespace tolvaro {
class ConfigManager;
class DictionaryBridge;
class Translator;
namespace capture {
class ScreenCapture;
}
namespace ocr {
class OCREngine;
}
namespace overlay {
class OverlayWindow;
class RegionSelectorWindow;
}  // namespace overlay
namespace hotkey {
class GlobalHotkey;
}
namespace watch {
class CaptureTicket;
class SubtitleWatcher;
}  // namespace watch
}  // namespace tolvaro

Q_DECLARE_METATYPE(tolvaro::CaptureResult)
Q_DECLARE_METATYPE(tolvaro::SaveResult)

namespace tolvaro::engine {

// How workers reach the UI thread. It lives there and every connection to it
// is queued, so a slot never runs on a worker.
class WorkerSignals : public QObject {
    Q_OBJECT

signals:
    // The result with the saved words' lower-cased set, fetched on the worker.
    void capture_done(const tolvaro::CaptureResult& result, const QSet<QString>& known_words);
    void error(const QString& message);
    // A watch capture's new sentence, as `capture_done`.
    void watch_done(const tolvaro::CaptureResult& result, const QSet<QString>& known_words);
    void lang_pack_progress(const QString& lang_code, bool ok);
    void lang_pack_done(int installed_count);
    void word_saved(const QString& word, const tolvaro::SaveResult& result);
};

// The capture engine's controller: owns the subsystems and the windows, makes
// every connection and starts the workers. Lives on the UI thread.
class TolvaroApp : public QObject {
    Q_OBJECT

public:
    static constexpr int LOCK_POLL_INTERVAL_MS = 500;
    static constexpr int SHOW_DELAYS_MS[] = {0, 250, 800};
    static constexpr int BALLOON_MS = 3000;
    static constexpr int WARM_UP_DELAY_MS = 1000;
    // One capture in flight and at most this many waiting; a further request
    // takes the waiting one's place (the latest wins).
    static constexpr std::size_t MAX_WAITING_CAPTURES = 1;
    // Saves run one at a time; a click beyond this many waiting is refused
    // and its card stays ready.
    static constexpr std::size_t MAX_WAITING_SAVES = 8;
    // A window of Tolvaro's moved off the region or hidden just before a
    // grab: the time the screen gets to show what lies beneath.
    static constexpr int OWN_WINDOWS_SETTLE_MS = 150;

    TolvaroApp();
    ~TolvaroApp() override;

    // The 64x64 icon from <application root>/assets/logo.png, or drawn.
    static QPixmap create_app_icon();

    void setup_tray();
    void setup_hotkeys();
    void ensure_overlay_visible();

    // Takes the single-instance socket and answers one poke per tick.
    void attach_instance_lock(net::Socket lock_socket);

    void on_tray_activated(QSystemTrayIcon::ActivationReason reason);
    void show_overlay();

    void start_region_selection();
    void on_region_selected(const tolvaro::CaptureRegion& region);
    void on_region_selection_finished(bool selected);
    bool ensure_region_selected();
    void clear_region_selection();

    void trigger_capture();
    void show_results(const tolvaro::CaptureResult& result, const QSet<QString>& known_words);
    void show_error(const QString& message);

    // Watch mode on or off, from the tray entry or the panel's toggle: kept in
    // the settings, shown by both. On without a region asks for one.
    void set_auto_capture(bool on);
    // A watch result: in place, never bringing a window forward; a repeat of
    // the sentence shown last adds nothing.
    void show_watch_results(const tolvaro::CaptureResult& result, const QSet<QString>& known_words);

    void on_lang_pack_progress(const QString& lang_code, bool ok);
    void on_lang_pack_done(int installed_count);

    void save_word(const QString& word, const QString& translation, const QString& example, const QString& type,
                   const QString& language);
    void on_word_saved(const QString& word, const tolvaro::SaveResult& result);

    void quit();

    // The lanes the workers run on (read by tests).
    const WorkLane& capture_lane() const { return _capture_lane; }
    const WorkLane& save_lane() const { return _save_lane; }

    // Shared with the workers, which keep them alive while they run.
    std::shared_ptr<ConfigManager> config_mgr;
    std::shared_ptr<tolvaro::capture::ScreenCapture> capture;
    std::shared_ptr<tolvaro::ocr::OCREngine> ocr;
    std::shared_ptr<Translator> translator;
    std::shared_ptr<DictionaryBridge> bridge;
    // `signals` is a Qt keyword, hence the longer name.
    std::shared_ptr<WorkerSignals> worker_signals;

    overlay::OverlayWindow* overlay = nullptr;
    QPointer<overlay::RegionSelectorWindow> region_selector;
    QSystemTrayIcon* tray = nullptr;
    std::unique_ptr<tolvaro::hotkey::GlobalHotkey> listener;
    QAction* auto_capture_action = nullptr;
    // Present while watch mode is on.
    std::unique_ptr<tolvaro::watch::SubtitleWatcher> watcher;

protected:
    // Tolvaro's panel and bubble leave the region whenever they are shown.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Services;
    struct CaptureJob;
    Services _services() const;
    static void _process_capture(const Services& services, const CaptureJob& job);
    void _submit_capture(CaptureJob job);
    // Moves `window` beside the region when it covers part of it; without
    // room there, hides it when `hide_without_room`. True when it covered it.
    bool _keep_out_of_region(QWidget* window, bool hide_without_room);
    // Every visible window of Tolvaro's except the selector leaves the
    // region: the panel and the bubble move, the rest (the start balloon, a
    // menu, a tooltip) hide. True when any stood over it.
    bool _clear_own_windows_from_region();
    // A saved region reaching past the desktop is clipped (in memory, the
    // file keeps it); one outside every screen is reported.
    void _clip_saved_region();
    void _report_translation(const tolvaro::CaptureResult& result);
    void _apply_auto_capture(bool on);
    void _on_subtitle(const cv::Mat& band, const tolvaro::watch::CaptureTicket& ticket);
    static void _ensure_lang_packs(const Services& services);
    void _poll_instance_lock();

    std::optional<net::Socket> _lock_socket;
    QTimer* _lock_timer = nullptr;
    WorkLane _capture_lane{"Capture", MAX_WAITING_CAPTURES, WorkLane::WhenFull::replace_newest};
    WorkLane _save_lane{"Save", MAX_WAITING_SAVES, WorkLane::WhenFull::refuse};
};

}  // namespace tolvaro::engine
