// What one capture sends, counted at stand-ins that keep connections open and
// log each one: connection reuse, the detection read from the sentence's own
// reply, and the lasting look-up cache across translator lifetimes (restarts).
#include "vocabulary/lookup_cache.hpp"
#include "vocabulary/translator.hpp"

#include "support/log_capture.hpp"
#include "support/service_standins.hpp"
#include "support/stub_http_server.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

using namespace tolvaro;
using tolvaro::testing::google_reply;
using tolvaro::testing::LogCapture;
using tolvaro::testing::StubHttpServer;
using tolvaro::testing::StubRequest;
using tolvaro::testing::StubResponse;

namespace {

constexpr std::int64_t DAY = 24 * 60 * 60;

std::string word_of(const StubRequest& r) { return r.path.substr(r.path.rfind('/') + 1); }

std::string entry_for(const std::string& word) {
    return nlohmann::json::array({{{"word", word},
                                   {"phonetic", "/" + word + "/"},
                                   {"meanings",
                                    {{{"partOfSpeech", "noun"},
                                      {"definitions", {{{"definition", "def of " + word}, {"example", "ex"}}}}}}}}})
        .dump();
}

// Keep-alive stand-ins for the three services; "nope" has no dictionary entry.
struct KeptAliveServices {
    std::atomic<int> dictionary_status{200};
    StubHttpServer google{[](const StubRequest& r) {
        const std::string q = r.param("q");
        return StubResponse::json(200, google_reply("tr:" + q, q, q.starts_with("Guten") ? "de" : "en"));
    }};
    StubHttpServer detect{[](const StubRequest& r) {
        return StubResponse::json(200, google_reply("", r.param("q"), "fr"));
    }};
    StubHttpServer dictionary{[this](const StubRequest& r) {
        if (word_of(r) == "nope") return StubResponse::json(404, R"({"title":"No Definitions Found"})");
        if (dictionary_status != 200) return StubResponse::json(dictionary_status, "busy");
        return StubResponse::json(200, entry_for(word_of(r)));
    }};

    KeptAliveServices() {
        for (auto* s : {&google, &detect, &dictionary}) s->set_keep_alive(true);
    }
    TranslatorOptions options(std::shared_ptr<LookupCache> cache = nullptr, bool own_detect_host = false) const {
        TranslatorOptions o;
        o.translate_url = google.base_url();
        o.detect_url = own_detect_host ? detect.base_url() : google.base_url();
        o.dictionary_url = dictionary.base_url();
        o.lookup_cache = std::move(cache);
        return o;
    }
    std::size_t requests() const {
        return google.request_count() + detect.request_count() + dictionary.request_count();
    }
    void clear() {
        for (auto* s : {&google, &detect, &dictionary}) s->clear_requests();
    }
};

class CaptureLookups : public ::testing::Test {
protected:
    void SetUp() override {
        _dir = tolvaro::testing::make_temp_dir("lookups");
        _path = _dir + "/" + LOOKUP_CACHE_FILE_NAME;
    }
    void TearDown() override { std::filesystem::remove_all(_dir); }

    // A cache over this test's own file, as a new engine run opens it.
    std::shared_ptr<LookupCache> cache(int days = 30) {
        LookupCacheOptions o;
        o.now = [this] { return _clock.load(); };
        return std::make_shared<LookupCache>(_path, days, o);
    }

    KeptAliveServices _s;
    std::string _dir, _path;
    std::atomic<std::int64_t> _clock{1'700'000'000};
};

}  // namespace

TEST_F(CaptureLookups, LaterCapturesOfNewWordsReuseTheFirstCapturesConnections) {
    const std::vector<std::string> sentences = {"alpha beta gamma delta epsilon", "zeta eta theta iota kappa",
                                                "lambda mu nu xi omicron", "pi rho sigma tau upsilon"};
    // One in flight: one connection per host, and the later captures open none.
    {
        TranslatorOptions sequential = _s.options();
        sequential.max_in_flight = 1;
        Translator t("tr", sequential);
        for (const auto& sentence : sentences) t.process_sentence(sentence);
        EXPECT_EQ(_s.google.request_count(), 4u * 6u);
        EXPECT_EQ(_s.google.connection_count(), 1u);
        EXPECT_EQ(_s.dictionary.connection_count(), 1u);
    }
    // Four in flight: never more connections to a host than requests in
    // flight, however many captures follow.
    _s.clear();
    for (auto* s : {&_s.google, &_s.dictionary})
        s->set_handler([inner = s == &_s.google](const StubRequest& r) {
            StubResponse out = inner ? StubResponse::json(200, google_reply("tr:" + r.param("q"), r.param("q")))
                                     : StubResponse::json(200, entry_for(word_of(r)));
            out.delay_ms = 10;  // so that requests overlap
            return out;
        });
    Translator t("tr", _s.options());
    for (const auto& sentence : sentences) {
        CaptureResult r = t.process_sentence(sentence);
        EXPECT_EQ(r.words.at(4).details.definition, "def of " + r.words.at(4).details.word);
    }
    EXPECT_EQ(_s.google.request_count(), 4u * 6u);
    EXPECT_EQ(_s.dictionary.request_count(), 4u * 5u);
    EXPECT_LE(_s.google.connection_count(), 4u);
    EXPECT_LE(_s.dictionary.connection_count(), 4u);
}

TEST_F(CaptureLookups, DetectionComesFromTheSentenceReplyOnTheSameHostAndIsAskedElsewhere) {
    struct Case {
        bool own_detect_host;
        std::size_t google_requests, detect_requests;
        const char* detected;
    };
    // Google: the sentence (and with it the language), then the cleaned word "guten".
    for (const Case& c : {Case{false, 2, 0, "de"}, Case{true, 2, 1, "fr"}}) {
        _s.clear();
        Translator t("tr", _s.options(nullptr, c.own_detect_host));
        CaptureResult r = t.process_sentence("Guten", true);
        EXPECT_EQ(r.translation, "tr:Guten");
        EXPECT_EQ(r.detected_lang, c.detected);
        EXPECT_EQ(_s.google.request_count(), c.google_requests) << c.own_detect_host;
        EXPECT_EQ(_s.detect.request_count(), c.detect_requests) << c.own_detect_host;

        // The same sentence again: translations and the language remembered;
        // another host's detection is asked anew, as detections are not cached.
        _s.clear();
        CaptureResult again = t.process_sentence("Guten", true);
        EXPECT_EQ(again.detected_lang, c.detected);
        EXPECT_EQ(_s.google.request_count(), 0u);
        EXPECT_EQ(_s.detect.request_count(), c.detect_requests);
    }
}

TEST_F(CaptureLookups, SharedDetectionKeepsTheDetectionFailureRules) {
    _s.google.set_handler([](const StubRequest&) { return StubResponse::json(503, "busy"); });
    Translator t("tr", _s.options());
    LogCapture logs;
    CaptureResult r = t.process_sentence("Good day", true);
    EXPECT_EQ(r.translation, "");
    EXPECT_EQ(r.detected_lang, std::nullopt);
    EXPECT_EQ(logs.count("Language detection error: reply is not JSON"), 1);
    // One request for the sentence and its language, two for the words.
    EXPECT_EQ(_s.google.request_count(), 1u + 2u);
}

TEST_F(CaptureLookups, RestartKeepsTheCacheSoASentenceOfKnownWordsSendsOneRequest) {
    {
        Translator t("tr", _s.options(cache()));
        t.process_sentence("one two, three! two");
    }
    EXPECT_EQ(_s.dictionary.request_count(), 3u);  // per distinct word while answers are kept
    _s.clear();

    Translator restarted("tr", _s.options(cache()));
    CaptureResult r = restarted.process_sentence("Three two one");
    EXPECT_EQ(_s.requests(), 1u);  // the new sentence only
    EXPECT_EQ(_s.google.requests().at(0).param("q"), "Three two one");
    ASSERT_EQ(r.words.size(), 3u);
    EXPECT_EQ(r.words[0].original, "Three");
    EXPECT_EQ(r.words[0].details.translation, "tr:three");
    EXPECT_EQ(r.words[0].details.definition, "def of three");
    EXPECT_EQ(r.words[0].details.phonetic, "/three/");

    // Translations are kept per target language.
    _s.clear();
    Translator german("de", _s.options(cache()));
    german.process_sentence("One two");
    EXPECT_EQ(_s.google.request_count(), 3u);  // the dictionary's answers are the same in every language
    EXPECT_EQ(_s.dictionary.request_count(), 0u);
}

TEST_F(CaptureLookups, ExpiredEntriesAreFetchedAgainAndNoEntryLastsADay) {
    {
        Translator t("tr", _s.options(cache(30)));
        CaptureResult r = t.process_sentence("word nope");
        EXPECT_EQ(r.words.at(1).details.translation, "tr:nope");
        EXPECT_EQ(r.words.at(1).details.definition, "");
    }
    struct Step {
        std::int64_t age;
        std::size_t translations, lookups;  // word requests expected at that age
    };
    // At 2 days only the "no entry" is asked again; at 30 days everything.
    for (const Step& step : {Step{DAY - 60, 0, 0}, Step{2 * DAY, 0, 1}, Step{30 * DAY + 2 * DAY, 2, 2}}) {
        _clock = 1'700'000'000 + step.age;
        _s.clear();
        Translator t("tr", _s.options(cache(30)));
        t.process_sentence("word nope");
        EXPECT_EQ(_s.google.request_count(), 1u + step.translations) << step.age;
        EXPECT_EQ(_s.dictionary.request_count(), step.lookups) << step.age;
    }
}

TEST_F(CaptureLookups, FailuresAreNotStored) {
    _s.dictionary_status = 500;
    _s.google.set_handler([](const StubRequest& r) {
        if (r.param("q") == "cold") return StubResponse::json(429, "{}");
        return StubResponse::json(200, google_reply("tr:" + r.param("q"), r.param("q")));
    });
    {
        Translator t("tr", _s.options(cache()));
        CaptureResult r = t.process_sentence("cold tea");
        EXPECT_EQ(r.words.at(0).details.translation, "");
        EXPECT_EQ(r.words.at(1).details.definition, "");
    }
    // A half-read dictionary answer is shown but not kept either.
    _s.dictionary_status = 200;
    _s.dictionary.set_handler([](const StubRequest&) {
        return StubResponse::json(200, R"([{"phonetic":"/x/","meanings":[{"partOfSpeech":7}]}])");
    });
    {
        LogCapture logs;
        Translator t("tr", _s.options(cache()));
        CaptureResult r = t.process_sentence("tea");
        EXPECT_EQ(r.words.at(0).details.phonetic, "/x/");
        EXPECT_EQ(logs.count("Failed to get dict info for tea: "), 1);
    }
    _s.clear();
    _s.google.set_handler([](const StubRequest& r) {
        return StubResponse::json(200, google_reply("tr:" + r.param("q"), r.param("q")));
    });
    Translator t("tr", _s.options(cache()));
    t.process_sentence("cold tea");
    EXPECT_EQ(_s.google.request_count(), 1u + 1u);  // the sentence and "cold" ("tea" was kept)
    EXPECT_EQ(_s.dictionary.request_count(), 2u);
}

TEST_F(CaptureLookups, DisabledCacheTouchesNoFileAndAsksEveryRun) {
    for (int run = 0; run < 2; ++run) {
        _s.clear();
        Translator t("tr", _s.options(cache(0)));
        CaptureResult r = t.process_sentence("one one");
        EXPECT_EQ(_s.dictionary.request_count(), 2u);  // per occurrence, as without a cache
        EXPECT_EQ(r.words.at(1).details.definition, "def of one");
    }
    EXPECT_FALSE(std::filesystem::exists(_path));
    EXPECT_FALSE(cache(0)->enabled());
    EXPECT_EQ(LookupCache::in_user_data(0), nullptr);
}

TEST_F(CaptureLookups, EmptyTranslationsAreKeptNeitherInMemoryNorOnDisk) {
    std::atomic<bool> blank{true};
    _s.google.set_handler([&](const StubRequest& r) {
        const std::string q = r.param("q");
        return StubResponse::json(200, google_reply(blank ? "" : "tr:" + q, q));
    });
    {
        Translator t("tr", _s.options(cache()));
        CaptureResult r = t.process_sentence("Cold tea.");
        EXPECT_EQ(r.translation, "");
        EXPECT_EQ(r.words.at(0).details.translation, "");
        // The service recovers: the same run asks again for all three.
        blank = false;
        _s.clear();
        r = t.process_sentence("Cold tea.");
        EXPECT_EQ(r.translation, "tr:Cold tea.");
        EXPECT_EQ(r.words.at(0).details.translation, "tr:cold");
        EXPECT_EQ(r.words.at(1).details.translation, "tr:tea");
        EXPECT_EQ(_s.google.request_count(), 3u);
    }
    blank = true;
    Translator("tr", _s.options(cache())).process_sentence("Milk.");
    blank = false;
    _s.clear();
    Translator restarted("tr", _s.options(cache()));
    CaptureResult r = restarted.process_sentence("Milk, cold");
    // The sentence and "milk": its blank was not kept, "cold" was.
    EXPECT_EQ(_s.google.request_count(), 2u);
    EXPECT_EQ(r.words.at(0).details.translation, "tr:milk");
    EXPECT_EQ(r.words.at(1).details.translation, "tr:cold");
}
