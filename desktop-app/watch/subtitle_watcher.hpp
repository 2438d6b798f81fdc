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

// The one watch capture slot, taken while any copy of the ticket lives: the
// capture worker holds it to its end, however it ends.
class CaptureTicket {
public:
    CaptureTicket() = default;
    explicit CaptureTicket(std::shared_ptr<std::atomic<bool>> busy);

private:
    struct Release;
    std::shared_ptr<Release> _hold;
};

// Samples the subtitle region a few times a second on a thread of its own and
// reports each new subtitle once it stands still. Holds its own screen
// connection while it runs; stops (and joins) when destroyed.
class SubtitleWatcher {
public:
    static constexpr int SAMPLE_INTERVAL_MS = 200;
    // After a sample that showed a change, the confirming one comes sooner:
    // a new subtitle reaches the panel a sample earlier.
    static constexpr int CONFIRM_INTERVAL_MS = 100;

    // The region now; read at every sample, so a new selection is followed.
    using RegionSource = std::function<std::optional<CaptureRegion>()>;
    // On the watcher's thread: the band as 8-bit BGR and the capture's ticket.
    using OnSubtitle = std::function<void(const cv::Mat& band, CaptureTicket ticket)>;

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
    // A reported subtitle's capture still holds its ticket.
    bool capture_running() const { return *_busy; }
    // Samples taken so far.
    std::uint64_t samples() const { return _samples; }

private:
    void _run();

    RegionSource _region;
    OnSubtitle _on_subtitle;
    const int _interval_ms;
    const int _confirm_interval_ms;
    std::shared_ptr<std::atomic<bool>> _busy = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> _paused{false};
    std::atomic<std::uint64_t> _samples{0};
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopping = false;  // under _mutex
    std::thread _thread;     // last: starts once everything above exists
};

}  // namespace tolvaro::watch
