#pragma once

#include "common/types.hpp"
#include "watch/change_detector.hpp"

#include <opencv2/core.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tolvaro::watch {

// A watch capture's tie to its subtitle, held by the capture to its end. The
// watcher marks it gone once the subtitle has left the band and a newer one
// stands still: the capture's result is then wanted no more.
class CaptureTicket {
public:
    CaptureTicket() = default;
    // A ticket no subtitle has left yet.
    static CaptureTicket issue();

    bool gone() const { return _gone && _gone->load(); }
    void mark_gone() const {
        if (_gone) _gone->store(true);
    }
    // Whether a capture still holds this ticket (a copy lives).
    bool held() const { return _gone.use_count() > 1; }

private:
    std::shared_ptr<std::atomic<bool>> _gone;
};

// Samples the subtitle region a few times a second on a thread of its own and
// reports each new subtitle once it stands still; the capture of the one
// before is then marked gone, so the newest never waits behind it. Holds its
// own screen connection while it runs; stops (and joins) when destroyed.
class SubtitleWatcher {
public:
    static constexpr int SAMPLE_INTERVAL_MS = 200;
    // After a sample that showed a change, the confirming one comes sooner:
    // a new subtitle reaches the panel a sample earlier.
    static constexpr int CONFIRM_INTERVAL_MS = 100;

    // The region now; read at every sample, so a new selection is followed.
    using RegionSource = std::function<std::optional<CaptureRegion>()>;
    // On the watcher's thread: the band as 8-bit BGR prepared for PP-OCR
    // (see subtitle_for_reading), the same with the footage that moved taken
    // away (see isolate_subtitle), and the capture's ticket.
    using OnSubtitle = std::function<void(const cv::Mat& band, const cv::Mat& isolated, CaptureTicket ticket)>;

    SubtitleWatcher(RegionSource region, OnSubtitle on_subtitle, int interval_ms = SAMPLE_INTERVAL_MS,
                    int confirm_interval_ms = CONFIRM_INTERVAL_MS);
    ~SubtitleWatcher();
    SubtitleWatcher(const SubtitleWatcher&) = delete;
    SubtitleWatcher& operator=(const SubtitleWatcher&) = delete;

    // Ends the thread; it finishes at most the sample in hand.
    void stop();
    // No samples while paused; after it the band is judged afresh.
    void pause();
    void resume();
    bool paused() const { return _paused; }
    // The newest reported subtitle's capture still holds its ticket.
    bool capture_running() const;
    // Samples taken so far.
    std::uint64_t samples() const { return _samples; }

private:
    void _run();

    RegionSource _region;
    OnSubtitle _on_subtitle;
    const int _interval_ms;
    const int _confirm_interval_ms;
    mutable std::mutex _ticket_mutex;
    CaptureTicket _latest;  // under _ticket_mutex
    std::atomic<bool> _paused{false};
    std::atomic<std::uint64_t> _samples{0};
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopping = false;  // under _mutex
    std::thread _thread;     // last: starts once everything above exists
};

}  // namespace tolvaro::watch
