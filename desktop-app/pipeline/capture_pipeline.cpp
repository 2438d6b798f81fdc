#include "pipeline/capture_pipeline.hpp"

#include "common/logging.hpp"
#include "pipeline/reading_filter.hpp"
#include "watch/text_mask.hpp"

#include <future>
#include <utility>

namespace tolvaro::pipeline {
namespace {

const logging::Logger LOG("pipeline");

constexpr int TRIGGER_RANK = 1;
constexpr int WATCH_RANK = 0;

}  // namespace

CapturePipeline::CapturePipeline(Parts parts, OnOutcome on_outcome, std::chrono::milliseconds join_bound)
    : _parts(std::move(parts)), _on_outcome(std::move(on_outcome)), _join_bound(join_bound) {}

CapturePipeline::~CapturePipeline() {
    if (!close(_join_bound)) LOG.warning("A capture still runs at the end; it ends on its own.");
}

bool CapturePipeline::close(std::chrono::milliseconds bound) { return _lane.close(bound); }

WorkLane::Accepted CapturePipeline::submit(CaptureJob job) {
    const bool watch = job.source == CaptureSource::watch;
    // The job keeps the parts and the callback alive however long it runs.
    WorkLane::Gone gone;
    if (watch) gone = [ticket = job.ticket] { return ticket.gone(); };
    const WorkLane::Accepted accepted = _lane.submit(
        [parts = _parts, on_outcome = _on_outcome, job = std::move(job)] { on_outcome(run(parts, job)); },
        watch ? WATCH_RANK : TRIGGER_RANK, std::move(gone));
    if (accepted == WorkLane::Accepted::replaced) LOG.info("A newer capture request takes the waiting one's place.");
    if (accepted == WorkLane::Accepted::refused)
        LOG.info(watch ? "Watch capture dropped: a capture request waits already." : "Capture request refused.");
    return accepted;
}

CaptureOutcome CapturePipeline::run(const Parts& parts, const CaptureJob& job) {
    CaptureOutcome outcome;
    outcome.source = job.source;
    outcome.ocr_languages = job.ocr_languages;
    const bool watch = job.source == CaptureSource::watch;
    // Between its steps a watch capture asks whether its subtitle is gone.
    auto superseded = [&] {
        if (!watch || !job.ticket.gone()) return false;
        LOG.debug("Watch capture dropped: its subtitle left and a newer one stands.");
        outcome.kind = CaptureOutcomeKind::superseded;
        return true;
    };
    if (superseded()) return outcome;

    capture::GrabFailure grab_failure = capture::GrabFailure::none;
    const cv::Mat image = watch ? job.band : parts.grabber->grab(&grab_failure);
    if (image.empty()) {
        outcome.kind = grab_failure == capture::GrabFailure::off_screen ? CaptureOutcomeKind::off_screen
                                                                         : CaptureOutcomeKind::nothing_grabbed;
        return outcome;
    }
    // The saved words do not depend on the text: their round trips run while
    // the text is read and translated. The future joins them on every road.
    std::future<std::set<std::string>> saved =
        std::async(std::launch::async, [words = parts.saved_words] { return words->saved_words(); });

    // The footage behind the letters taken away, for the recognisers that
    // read that better; the watcher knows what moved, a grab alone does not.
    // Made only when a recogniser asks for it: PP-OCR reads the band with
    // the footage only dimmed round the letters (see subtitle_for_reading;
    // on the letters cut out onto black it loses spaces over detailed
    // footage, measured on the test videos).
    const TextReader::Isolated isolated = [&]() -> cv::Mat {
        return watch && !job.isolated.empty() ? job.isolated : watch::isolate_subtitle(image);
    };
    const Reading reading = parts.reader->read(image, isolated);
    outcome.text = reading.text;
    if (outcome.text.empty()) {
        outcome.kind = CaptureOutcomeKind::no_text;
        return outcome;
    }
    if (superseded()) return outcome;
    if (const auto reason = not_text_reason(outcome.text, reading.confidence)) {
        LOG.debug("Reading rejected (" + *reason + "): " + outcome.text);
        outcome.kind = CaptureOutcomeKind::not_text;
        return outcome;
    }
    LOG.info("Captured text: " + outcome.text);
    if (watch && repeats_recent(outcome.text, job.recent_sentences)) {
        outcome.kind = CaptureOutcomeKind::repeated;
        return outcome;
    }
    outcome.result = parts.translator->process_sentence(outcome.text, job.detect_language);
    if (superseded()) return outcome;
    outcome.known_words = saved.get();
    outcome.kind = CaptureOutcomeKind::result;
    return outcome;
}

}  // namespace tolvaro::pipeline
