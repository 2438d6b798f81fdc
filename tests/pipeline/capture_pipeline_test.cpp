// The capture road on fakes of its four parts: each job ends in one typed
// outcome, a failure stops the road where it happens, and the worker holds
// one capture in flight with the latest request waiting and joins at its end.
#include "pipeline/capture_pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace tolvaro;
using namespace tolvaro::pipeline;

namespace {

// Calls held until the test opens it.
class Gate {
public:
    // Counts the caller before blocking, so the test can tell that somebody has arrived. The
    // caller and the test sleep on the same condition variable, hence notify_all here and in
    // open().
    void wait() {
        std::unique_lock lock(_mutex);
        ++_waiting;
        _changed.notify_all();
        _changed.wait(lock, [&] { return _open; });
    }
    // Opening is final: nothing sets _open back to false, so callers that arrive later pass
    // straight through. A second capture can therefore run through the same gate without another
    // open().
    void open() {
        std::lock_guard lock(_mutex);
        _open = true;
        _changed.notify_all();
    }
    // True once a caller has reached wait(), even if it got there before this call. The ten second
    // bound turns a worker that never arrives into a failed assertion instead of a hung test.
    bool wait_for_caller() {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _waiting > 0; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
    // Only goes up: it counts arrivals, not callers blocked right now.
    int _waiting = 0;
};

class FakeGrabber : public Grabber {
public:
    cv::Mat image = cv::Mat(8, 8, CV_8UC3, cv::Scalar(255, 255, 255));
    capture::GrabFailure failure = capture::GrabFailure::none;
    // Mutable because grab() is const, and atomic because the pipeline's worker may count while
    // the test thread reads.
    mutable std::atomic<int> grabs{0};

    cv::Mat grab(capture::GrabFailure* out) const override {
        ++grabs;
        if (out) *out = failure;
        // A failure comes with an empty image, which FakeReader would report if the road carried
        // on to it.
        return failure == capture::GrabFailure::none ? image : cv::Mat();
    }
};

// Reads the texts it is given, one per call (the last one again after them).
class FakeReader : public TextReader {
public:
    // Must keep at least one text: read_text() takes size() - 1 as its last index, which would
    // wrap around for an empty vector.
    std::vector<std::string> texts{"Open the door"};
    // Not owned. A gate set here has to outlive every read that may still be held at it, so the
    // tests declare it before the pipeline.
    Gate* gate = nullptr;
    std::atomic<int> reads{0};

    std::string read_text(const cv::Mat& image) override {
        EXPECT_FALSE(image.empty());
        // Blocks before taking _mutex, so a held read does not lock out another one.
        if (gate) gate->wait();
        std::lock_guard lock(_mutex);
        // With two texts the calls get index 0, 1, 1 and so on: _next keeps growing while the
        // index stops at the last text.
        const std::size_t i = std::min<std::size_t>(_next++, texts.size() - 1);
        // Counted after the gate, so a read still held there does not show in reads yet.
        ++reads;
        return texts[i];
    }

private:
    std::mutex _mutex;
    std::size_t _next = 0;
};

class FakeTranslator : public SentenceTranslator {
public:
    TranslationFailure failure = TranslationFailure::none;
    std::atomic<int> calls{0};
    std::atomic<bool> asked_detection{false};
    Gate* gate = nullptr;

    CaptureResult process_sentence(const std::string& sentence, bool detect_language) override {
        // Counted before the gate, unlike FakeReader's reads: a translation that is held, or whose
        // result is later dropped, still counts as asked for.
        ++calls;
        if (gate) gate->wait();
        asked_detection = detect_language;
        CaptureResult result;
        result.sentence = sentence;
        result.translation_failure = failure;
        // On failure the translation stays empty while the sentence is still filled in, so a test
        // can tell a failed translation from a missing reading.
        if (failure == TranslationFailure::none) result.translation = "tr:" + sentence;
        result.detected_lang = detect_language ? std::optional<std::string>("de") : std::nullopt;
        return result;
    }
};

class FakeSavedWords : public pipeline::SavedWords {
public:
    std::set<std::string> words{"door"};
    std::atomic<int> calls{0};
    std::set<std::string> saved_words() override {
        ++calls;
        return words;
    }
};

// The test and the pipeline share ownership of the fakes. parts() copies the pointers, so the
// counters stay readable while the pipeline runs and after it has ended.
struct Fakes {
    std::shared_ptr<FakeGrabber> grabber = std::make_shared<FakeGrabber>();
    std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
    std::shared_ptr<FakeTranslator> translator = std::make_shared<FakeTranslator>();
    std::shared_ptr<FakeSavedWords> saved = std::make_shared<FakeSavedWords>();
    CapturePipeline::Parts parts() const { return {grabber, reader, translator, saved}; }
};

// A watch job brings its own image in band, so it needs no grab. An empty last_sentence still
// gives a list of one empty string, not an empty list.
CaptureJob watch_job(const std::string& last_sentence) {
    CaptureJob job;
    job.source = CaptureSource::watch;
    job.band = cv::Mat(8, 8, CV_8UC3, cv::Scalar(0, 0, 0));
    job.recent_sentences = {last_sentence};
    return job;
}

// Outcomes as the worker delivers them.
class Outcomes {
public:
    // The returned callback points at this object, so an Outcomes must outlive the pipeline and
    // any job that runs on after it. The tests declare it first for that reason.
    CapturePipeline::OnOutcome sink() {
        return [this](const CaptureOutcome& outcome) {
            std::lock_guard lock(_mutex);
            _seen.push_back(outcome);
            _changed.notify_all();
        };
    }
    // Waits for at least n outcomes. A test that needs an exact number checks seen() once no more
    // can come.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _seen.size() >= n; });
    }
    // Returns a copy made under the lock, since the worker may still be appending.
    std::vector<CaptureOutcome> seen() {
        std::lock_guard lock(_mutex);
        return _seen;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<CaptureOutcome> _seen;
};

}  // namespace

TEST(CapturePipeline, EveryRoadEndsInItsOutcomeAndAFailureStopsWhereItHappens) {
    struct Case {
        const char* name;
        capture::GrabFailure grab_failure;
        std::string text;
        TranslationFailure translation_failure;
        bool watch;
        std::string last_sentence;
        CaptureOutcomeKind kind;
        // How often each part must have been called; a zero shows where the road stopped. For
        // example 1, 1, 0 means grabbed and read but not translated, as when the reading is empty.
        int grabs, reads, translations;
    };
    // An off-screen region has an outcome of its own, while an unreachable screen and a missing
    // region share nothing_grabbed. The repeated rows differ from the line shown last only in case
    // and spacing, or in one character of thirteen ("d0or" for "door"); they cost a read but no
    // translation.
    const Case cases[] = {
        {"read and translated", capture::GrabFailure::none, "Open the door", TranslationFailure::none, false, "",
         CaptureOutcomeKind::result, 1, 1, 1},
        {"region off screen", capture::GrabFailure::off_screen, "x", TranslationFailure::none, false, "",
         CaptureOutcomeKind::off_screen, 1, 0, 0},
        {"screen unreachable", capture::GrabFailure::screen_error, "x", TranslationFailure::none, false, "",
         CaptureOutcomeKind::nothing_grabbed, 1, 0, 0},
        {"no region", capture::GrabFailure::no_region, "x", TranslationFailure::none, false, "",
         CaptureOutcomeKind::nothing_grabbed, 1, 0, 0},
        {"no text", capture::GrabFailure::none, "", TranslationFailure::none, false, "", CaptureOutcomeKind::no_text, 1,
         1, 0},
        {"translation failed", capture::GrabFailure::none, "Open the door", TranslationFailure::busy, false, "",
         CaptureOutcomeKind::result, 1, 1, 1},
        {"watch: the band, never a grab", capture::GrabFailure::off_screen, "Close the window",
         TranslationFailure::none, true, "Open the door", CaptureOutcomeKind::result, 0, 1, 1},
        {"watch: the sentence shown last", capture::GrabFailure::none, "open  the\nDOOR", TranslationFailure::none,
         true, "Open the door", CaptureOutcomeKind::repeated, 0, 1, 0},
        {"watch: a variant of the sentence shown last", capture::GrabFailure::none, "Open the d0or",
         TranslationFailure::none, true, "Open the door", CaptureOutcomeKind::repeated, 0, 1, 0},
        {"footage read as letters", capture::GrabFailure::none, "@ o \u2014_ QO w \u201c @o%", TranslationFailure::none,
         false, "", CaptureOutcomeKind::not_text, 1, 1, 0},
        {"watch: footage read as letters", capture::GrabFailure::none, "o QO w", TranslationFailure::none, true, "",
         CaptureOutcomeKind::not_text, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fakes fakes;
        // The first watch row also sets a grab failure: if the road grabbed instead of using the
        // band, the row would end off screen rather than in a result.
        fakes.grabber->failure = c.grab_failure;
        fakes.reader->texts = {c.text};
        fakes.translator->failure = c.translation_failure;
        CaptureJob job = c.watch ? watch_job(c.last_sentence) : CaptureJob{};
        job.detect_language = true;
        job.ocr_languages = "eng+deu";

        // run() takes the parts and the job directly and returns the outcome, so these rows need
        // neither a gate nor a wait.
        const CaptureOutcome outcome = CapturePipeline::run(fakes.parts(), job);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.source, c.watch ? CaptureSource::watch : CaptureSource::trigger);
        EXPECT_EQ(outcome.ocr_languages, "eng+deu");
        EXPECT_EQ(fakes.grabber->grabs, c.grabs);
        EXPECT_EQ(fakes.reader->reads, c.reads);
        EXPECT_EQ(fakes.translator->calls, c.translations);
        // The saved words are fetched once something was grabbed, never before.
        EXPECT_EQ(fakes.saved->calls, c.reads);
        EXPECT_EQ(outcome.translation_failed(), c.translation_failure != TranslationFailure::none);
        // A failed translation still ends as a result, with the text kept, the failure recorded
        // and the translation empty.
        if (c.kind == CaptureOutcomeKind::result) {
            EXPECT_EQ(outcome.text, c.text);
            EXPECT_EQ(outcome.result.sentence, c.text);
            EXPECT_EQ(outcome.result.translation_failure, c.translation_failure);
            const std::string translation = c.translation_failure == TranslationFailure::none ? "tr:" + c.text : "";
            EXPECT_EQ(outcome.result.translation, translation);
            EXPECT_TRUE(fakes.translator->asked_detection);
            EXPECT_EQ(outcome.known_words, std::set<std::string>{"door"});
        } else {
            // Fetching the saved words is not enough to pass them on: the row without text fetches
            // them once, yet its outcome must carry none.
            EXPECT_TRUE(outcome.known_words.empty());
        }
    }
}

TEST(CapturePipeline, OneCaptureInFlightTheLatestWaitsAndATriggerOutranksWatch) {
    Fakes fakes;
    Gate gate;
    fakes.reader->gate = &gate;
    // Handed out in the order of reads, whichever submission is being read: the first read gives
    // "first", the second "latest".
    fakes.reader->texts = {"first", "latest"};
    Outcomes outcomes;
    CapturePipeline pipeline(fakes.parts(), outcomes.sink());

    EXPECT_EQ(pipeline.submit({}), WorkLane::Accepted::started);
    // From here the first job is known to be held inside the reader, so the submissions below all
    // meet a busy worker.
    ASSERT_TRUE(gate.wait_for_caller());
    EXPECT_EQ(pipeline.submit({}), WorkLane::Accepted::queued);
    // Each press takes the place of the one waiting, so 22 trigger submissions in all lead to two
    // captures.
    for (int press = 0; press < 20; ++press) EXPECT_EQ(pipeline.submit({}), WorkLane::Accepted::replaced);
    EXPECT_EQ(pipeline.submit(watch_job("")), WorkLane::Accepted::refused);
    EXPECT_EQ(pipeline.lane().waiting(), 1u);

    gate.open();
    // Both outcomes must be in before close(), because closing gives up a job that is still
    // waiting.
    ASSERT_TRUE(outcomes.wait_for(2));
    ASSERT_TRUE(pipeline.close(std::chrono::seconds(10)));
    const auto seen = outcomes.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].result.sentence, "first");
    EXPECT_EQ(seen[1].result.sentence, "latest");
    EXPECT_EQ(fakes.grabber->grabs, 2);
    EXPECT_EQ(pipeline.submit({}), WorkLane::Accepted::refused) << "a closed pipeline takes no job";
}

TEST(CapturePipeline, AWatchCaptureWhoseSubtitleIsGoneStopsAtItsNextStep) {
    // Gone before it starts: nothing is read.
    {
        Fakes fakes;
        CaptureJob job = watch_job("");
        job.ticket = watch::CaptureTicket::issue();
        job.ticket.mark_gone();
        EXPECT_EQ(CapturePipeline::run(fakes.parts(), job).kind, CaptureOutcomeKind::superseded);
        EXPECT_EQ(fakes.reader->reads, 0);
    }
    // Gone while it reads: no translation; while it translates: nothing shown.
    for (const bool during_translation : {false, true}) {
        SCOPED_TRACE(during_translation ? "gone while translating" : "gone while reading");
        Fakes fakes;
        Gate gate;
        (during_translation ? fakes.translator->gate : fakes.reader->gate) = &gate;
        CaptureJob job = watch_job("");
        // The ticket is issued before submit() so that the test's copy and the worker's job refer
        // to the same capture; the mark_gone() below is made on the test's copy and has to reach
        // the worker.
        job.ticket = watch::CaptureTicket::issue();
        Outcomes outcomes;
        CapturePipeline pipeline(fakes.parts(), outcomes.sink());
        pipeline.submit(job);
        ASSERT_TRUE(gate.wait_for_caller());
        // Marked while the step is still held, and only then released, so the worker is sure to
        // find the mark when the step returns.
        job.ticket.mark_gone();
        gate.open();
        ASSERT_TRUE(outcomes.wait_for(1));
        EXPECT_EQ(outcomes.seen()[0].kind, CaptureOutcomeKind::superseded);
        // A subtitle gone during the read must stop the road before the translator. Gone during
        // the translation, the one call has already been made and only its result is dropped.
        EXPECT_EQ(fakes.translator->calls, during_translation ? 1 : 0);
    }
}

TEST(CapturePipeline, ItsEndWaitsForTheCaptureInFlightWithinTheBound) {
    Fakes fakes;
    Outcomes outcomes;
    {
        Gate gate;
        fakes.reader->gate = &gate;
        CapturePipeline pipeline(fakes.parts(), outcomes.sink(), std::chrono::seconds(30));
        pipeline.submit({});
        ASSERT_TRUE(gate.wait_for_caller());
        pipeline.submit({});  // waiting: given up at the end
        // Opened before the block ends, so the destructor's wait can finish well within its 30
        // seconds. The gate is declared before the pipeline and so is destroyed after it.
        gate.open();
    }
    // The destructor returned only after the running capture had delivered.
    EXPECT_EQ(outcomes.seen().size(), 1u);
    EXPECT_EQ(fakes.reader->reads, 1);
}

TEST(CapturePipeline, ACapturePastTheBoundIsLeftToEndAndKeepsItsParts) {
    // Outcomes and gate live outside the block because the held job goes on using both after the
    // pipeline is gone.
    Outcomes outcomes;
    Gate gate;
    // Weak, so that watching the reader does not keep it alive. Once the block has dropped fakes
    // and the pipeline, only the running job can still own it.
    std::weak_ptr<FakeReader> reader;
    {
        Fakes fakes;
        fakes.reader->gate = &gate;
        reader = fakes.reader;
        CapturePipeline pipeline(fakes.parts(), outcomes.sink(), std::chrono::milliseconds(50));
        pipeline.submit({});
        ASSERT_TRUE(gate.wait_for_caller());
        // The gate is still shut, so the capture cannot end and close() has to report that the
        // bound ran out.
        EXPECT_FALSE(pipeline.close(std::chrono::milliseconds(50)));
    }
    EXPECT_FALSE(reader.expired()) << "the running job holds its parts";
    gate.open();
    ASSERT_TRUE(outcomes.wait_for(1));
    // The outcome arrives before the job has let go of its parts, so the release is polled for, up
    // to 1000 times 10 ms, or about ten seconds.
    for (int i = 0; i < 1000 && !reader.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(reader.expired());
}
