#pragma once

#include "common/types.hpp"
#include "net/socket.hpp"
#include "pipeline/capture_pipeline.hpp"
#include "pipeline/work_lane.hpp"
#include "roles/engine/engine_parts.hpp"

#include <QMetaType>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QSystemTrayIcon>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QEvent;
class QTimer;
class QWidget;

namespace cv {
class Mat;
}

namespace tolvaro {
namespace overlay {
class OverlayWindow;
class RegionSelectorWindow;
}  // namespace overlay
}  // namespace tolvaro

Q_DECLARE_METATYPE(tolvaro::CaptureResult)
Q_DECLARE_METATYPE(tolvaro::SaveResult)
Q_DECLARE_METATYPE(tolvaro::ocr::InstallResults)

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
    // The packs one installation tried; `user_asked` when the user started it.
    void lang_pack_done(const tolvaro::ocr::InstallResults& results, bool user_asked);
    void word_saved(const QString& word, const tolvaro::SaveResult& result);
    // A role_launch::DictionaryOpen, as its number.
    void dictionary_opened(int outcome);
};

// The capture engine's controller: wires the parts it is given to the
// windows, hands captures to the pipeline and turns their outcomes into panel
// calls. Lives on the UI thread.
class TolvaroApp : public QObject {
    Q_OBJECT

public:
    static constexpr int LOCK_POLL_INTERVAL_MS = 500;
    static constexpr int SHOW_DELAYS_MS[] = {0, 250, 800};
    static constexpr int BALLOON_MS = 3000;
    static constexpr int WARM_UP_DELAY_MS = 1000;
    // Saves run one at a time; a click beyond this many waiting is refused
    // and its card stays ready.
    static constexpr std::size_t MAX_WAITING_SAVES = 8;
    // A window of Tolvaro's moved off the region or hidden just before a
    // grab: the time the screen gets to show what lies beneath.
    static constexpr int OWN_WINDOWS_SETTLE_MS = 150;
    // How long the controller's end waits for a save or a start-up job still
    // running; past it the job is left to end on its own.
    static constexpr std::chrono::milliseconds JOIN_BOUND{1000};

    explicit TolvaroApp(EngineParts parts);
    ~TolvaroApp() override;

    // Takes the single-instance socket and answers one poke per tick.
    void attach_instance_lock(net::Socket lock_socket);

    // What the tray, the panel's buttons and the hot-key do.
    void show_overlay();
    void on_tray_activated(QSystemTrayIcon::ActivationReason reason);
    void start_region_selection();
    void clear_region_selection();
    void trigger_capture();
    // Watch mode on or off, from the tray entry or the panel's toggle: kept in
    // the settings, shown by both. On without a region asks for one.
    void set_auto_capture(bool on);
    // The tray entry: missing language packs tried at once, whenever they
    // last failed.
    void retry_language_packs();
    // The tray's "Sözlüğü Aç": the web app in the browser, the local server
    // started first when none runs. A click while one is on its way adds nothing.
    void open_dictionary();
    void quit();

    // Ends the workers: the waiting jobs are given up and the running ones
    // waited for within the bound. True when none runs any more, so nothing
    // is left to outlive the parts.
    bool finish_work(std::chrono::milliseconds bound = JOIN_BOUND);

    // The windows, the workers' signals and the watcher, for tests and benchmarks.
    overlay::OverlayWindow* overlay() const { return _overlay; }
    overlay::RegionSelectorWindow* region_selector() const;
    QSystemTrayIcon* tray() const { return _tray; }
    WorkerSignals* worker_signals() const { return _worker_signals.get(); }
    const Watcher* watcher() const { return _watcher.get(); }

protected:
    // Tolvaro's panel and bubble leave the region whenever they are shown.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _setup_tray();
    void _setup_hotkey();
    void _ensure_overlay_visible();
    void _on_region_selected(const tolvaro::CaptureRegion& region);
    void _on_region_selection_finished(bool selected);
    bool _ensure_region_selected();
    void _submit_capture(pipeline::CaptureJob job);
    void _show_results(const tolvaro::CaptureResult& result, const QSet<QString>& known_words);
    // A watch result: in place, never bringing a window forward; a repeat of
    // the sentence shown last adds nothing.
    void _show_watch_results(const tolvaro::CaptureResult& result, const QSet<QString>& known_words);
    void _show_error(const QString& message);
    void _on_lang_pack_progress(const QString& lang_code, bool ok);
    void _on_lang_pack_done(const tolvaro::ocr::InstallResults& results, bool user_asked);
    void _save_word(const QString& word, const QString& translation, const QString& example, const QString& type,
                    const QString& language);
    void _on_word_saved(const QString& word, const tolvaro::SaveResult& result);
    void _on_dictionary_opened(int outcome);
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
    void _on_subtitle(const cv::Mat& band, const cv::Mat& isolated, const tolvaro::watch::CaptureTicket& ticket);
    // The lines the panel showed last, newest first, as far as a watch
    // reading is compared with them.
    std::vector<std::string> _recent_sentences() const;
    void _poll_instance_lock();

    EngineParts _parts;
    // Shared with the workers, which may post to it after the controller is gone.
    // `signals` is a Qt keyword, hence the longer name.
    std::shared_ptr<WorkerSignals> _worker_signals;
    overlay::OverlayWindow* _overlay = nullptr;
    QPointer<overlay::RegionSelectorWindow> _region_selector;
    QSystemTrayIcon* _tray = nullptr;
    std::unique_ptr<hotkey::GlobalHotkey> _hotkey;
    QAction* _auto_capture_action = nullptr;
    // Present while watch mode is on.
    std::unique_ptr<Watcher> _watcher;
    std::optional<net::Socket> _lock_socket;
    QTimer* _lock_timer = nullptr;
    std::unique_ptr<pipeline::CapturePipeline> _pipeline;
    pipeline::WorkLane _save_lane{"Save", MAX_WAITING_SAVES, pipeline::WorkLane::WhenFull::refuse};
    // The language packs at the start and the OCR warm-up after it.
    pipeline::WorkLane _start_lane{"Language pack installation", 0, pipeline::WorkLane::WhenFull::refuse};
    pipeline::WorkLane _warm_up_lane{"OCR warm-up", 0, pipeline::WorkLane::WhenFull::refuse};
    pipeline::WorkLane _dictionary_lane{"Dictionary page", 0, pipeline::WorkLane::WhenFull::refuse};
};

}  // namespace tolvaro::engine
