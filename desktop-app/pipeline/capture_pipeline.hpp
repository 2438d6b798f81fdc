#pragma once

#include "common/types.hpp"
#include "pipeline/capture_parts.hpp"
#include "pipeline/work_lane.hpp"
#include "watch/subtitle_watcher.hpp"

#include <opencv2/core.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The capture road, free of Qt: a job in, one typed outcome out, on the one
// bounded worker it owns.
namespace tolvaro::pipeline {

enum class CaptureSource {
    trigger,  // the hot-key or the menu: grabs the region anew
    watch,    // watch mode: reads the band the watcher saw
};

struct CaptureJob {
    CaptureSource source = CaptureSource::trigger;
    cv::Mat band;                // watch: the band as the watcher saw it
    cv::Mat isolated;            // watch: the same, footage that moved taken away
    // Watch: the lines shown last, newest first; a reading that repeats them
    // adds nothing (see repeats_recent).
    std::vector<std::string> recent_sentences;
    bool detect_language = false;
    // The `ocr_languages` setting when the job was made, handed back with the
    // outcome to name the source language by.
    std::string ocr_languages;
    watch::CaptureTicket ticket;  // watch: its subtitle's tie, held to the job's end
};

enum class CaptureOutcomeKind {
    result,           // a sentence read; its translation may still have failed
    nothing_grabbed,  // the screen gave no image
    off_screen,       // the region lies outside every screen
    no_text,          // nothing readable in the image
    not_text,         // read, but not a line of text (footage read as letters)
    repeated,         // watch: a line shown last, nothing new
    superseded,       // watch: the subtitle left and a newer one stands; nothing to show
};

struct CaptureOutcome {
    CaptureSource source = CaptureSource::trigger;
    CaptureOutcomeKind kind = CaptureOutcomeKind::nothing_grabbed;
    std::string ocr_languages;  // the job's
    std::string text;           // what was read, for `result`, `not_text` and `repeated`
    // For `result`: the sentence, its translation or the reason it has none
    // (`translation_failure`), the words; `language` is left to the caller.
    CaptureResult result;
    std::set<std::string> known_words;  // the saved words, lower-cased

    bool translation_failed() const {
        return kind == CaptureOutcomeKind::result && result.translation_failure != TranslationFailure::none;
    }
};

class CapturePipeline {
public:
    // One capture in flight and at most this many waiting; a further request
    // takes the waiting one's place (the latest wins).
    static constexpr std::size_t MAX_WAITING_CAPTURES = 1;
    // How long the pipeline's end waits for a capture in flight: past it the
    // worker is left to end on its own.
    static constexpr std::chrono::milliseconds JOIN_BOUND{1000};

    struct Parts {
        std::shared_ptr<Grabber> grabber;
        std::shared_ptr<TextReader> reader;
        std::shared_ptr<SentenceTranslator> translator;
        std::shared_ptr<SavedWords> saved_words;
    };
    // Runs on the worker, once per job that runs; it must not block for long.
    using OnOutcome = std::function<void(const CaptureOutcome&)>;

    CapturePipeline(Parts parts, OnOutcome on_outcome, std::chrono::milliseconds join_bound = JOIN_BOUND);
    // Gives up the waiting job and waits for the running one within the bound.
    ~CapturePipeline();
    CapturePipeline(const CapturePipeline&) = delete;
    CapturePipeline& operator=(const CapturePipeline&) = delete;

    // A trigger outranks a watch job: a waiting trigger is never replaced by
    // a watch reading. A watch job whose subtitle is gone gives way to any
    // newer job, waiting or running (see WorkLane), and stops at its next step.
    WorkLane::Accepted submit(CaptureJob job);

    // No further jobs; the waiting one is given up, the running one waited
    // for up to `bound`. True when no job of the pipeline runs any more.
    bool close(std::chrono::milliseconds bound);

    const WorkLane& lane() const { return _lane; }

    // The road itself, on the calling thread.
    static CaptureOutcome run(const Parts& parts, const CaptureJob& job);

private:
    Parts _parts;
    OnOutcome _on_outcome;
    std::chrono::milliseconds _join_bound;
    WorkLane _lane{"Capture", MAX_WAITING_CAPTURES, WorkLane::WhenFull::replace_newest};
};

}  // namespace tolvaro::pipeline
