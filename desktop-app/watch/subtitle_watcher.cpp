#include "watch/subtitle_watcher.hpp"

#include "capture/screen_grabber.hpp"
#include "common/logging.hpp"
#include "watch/text_mask.hpp"

#include <opencv2/imgproc.hpp>

#include <chrono>

namespace tolvaro::watch {

namespace {

const logging::Logger LOG("watch");

}  // namespace

CaptureTicket CaptureTicket::issue() {
    CaptureTicket ticket;
    ticket._gone = std::make_shared<std::atomic<bool>>(false);
    return ticket;
}

SubtitleWatcher::SubtitleWatcher(RegionSource region, OnSubtitle on_subtitle, int interval_ms,
                                 int confirm_interval_ms)
    : _region(std::move(region)), _on_subtitle(std::move(on_subtitle)), _interval_ms(interval_ms),
      _confirm_interval_ms(confirm_interval_ms), _thread([this] { _run(); }) {}

SubtitleWatcher::~SubtitleWatcher() { stop(); }

void SubtitleWatcher::stop() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    if (_thread.joinable()) _thread.join();
}

void SubtitleWatcher::pause() { _paused = true; }

bool SubtitleWatcher::capture_running() const {
    std::lock_guard lock(_ticket_mutex);
    return _latest.held();
}

void SubtitleWatcher::resume() {
    _paused = false;
    _wake.notify_all();
}

void SubtitleWatcher::_run() {
    ChangeDetector detector;
    std::unique_ptr<capture::ScreenGrabber> grabber;
    std::optional<CaptureRegion> watched;
    bool screen_failed = false;  // logged once until the screen answers again
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        next += std::chrono::milliseconds(detector.changing() ? _confirm_interval_ms : _interval_ms);
        {
            std::unique_lock lock(_mutex);
            _wake.wait_until(lock, next, [this] { return _stopping; });
            if (_stopping) return;
        }
        // A late wake (a loaded machine) takes the next sample at once, not a burst.
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;
        if (_paused) {
            detector.restart();
            continue;
        }
        const std::optional<CaptureRegion> region = _region();
        if (!region || !region->is_valid()) {
            watched.reset();
            detector.reset();
            continue;
        }
        if (region != watched) {
            watched = region;
            detector.reset();
        }
        std::string error;
        if (!grabber) grabber = capture::ScreenGrabber::open(&error);
        cv::Mat band;
        if (grabber) band = grabber->grab_bgra(region->left, region->top, region->width, region->height, &error);
        if (band.empty()) {
            if (!screen_failed) LOG.warning("Watch sample failed: " + error);
            screen_failed = true;
            grabber.reset();  // reconnect at the next sample
            continue;
        }
        screen_failed = false;
        ++_samples;
        if (!detector.observe(band_signature(band))) continue;
        detector.accept();
        // A new subtitle stands: the one before has left the band.
        CaptureTicket ticket = CaptureTicket::issue();
        {
            std::lock_guard lock(_ticket_mutex);
            _latest.mark_gone();
            _latest = ticket;
        }
        // Recognition gets the text's columns only: its cost grows with the
        // width, and footage beside the text is only shapes to misread.
        const TextMask strokes = detector.read_strokes();
        const cv::Rect columns = text_columns(strokes, band.size());
        cv::Mat bgr;
        cv::cvtColor(band(columns), bgr, cv::COLOR_BGRA2BGR);
        // Only what stood still goes to recognition: footage that moved,
        // however much it looked like letters, is taken away here.
        const TextMask standing = within_columns(strokes, columns);
        SubtitleViews views = subtitle_views(bgr, &standing);
        _on_subtitle(views.for_reading, views.isolated, std::move(ticket));
    }
}

}  // namespace tolvaro::watch
