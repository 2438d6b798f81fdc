#include "vocabulary/translator.hpp"

#include "support/log_capture.hpp"
#include "support/service_standins.hpp"
#include "support/refusing_port.hpp"
#include "support/stub_http_server.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

using namespace tolvaro;
using tolvaro::testing::google_reply;
using tolvaro::testing::LogCapture;
using tolvaro::testing::RefusingPort;
using tolvaro::testing::StubHttpServer;
using tolvaro::testing::StubRequest;
using tolvaro::testing::StubResponse;

namespace {

// The log capture is asked for levels as plain ints, and a scoped enum does not convert by itself.
constexpr int WARNING = static_cast<int>(logging::Level::warning);
constexpr int ERROR = static_cast<int>(logging::Level::error);

// Translates "x" as "tr:x".
StubResponse echo_translation(const StubRequest& r) {
    // The source text goes into the reply as well, as the service puts it beside the translation
    // in each segment.
    return StubResponse::json(200, google_reply("tr:" + r.param("q"), r.param("q")));
}

// Builds the smallest entry with every field the translator reads. nlohmann::json takes a brace
// list made up of pairs that start with a string as an object and other lists as arrays, so the
// depth of the braces decides the shape: one pair fewer around a meaning would change the list
// into an object.
std::string dictionary_entry(const std::string& word) {
    return nlohmann::json::array({{{"word", word},
                                   {"phonetic", "/" + word + "/"},
                                   {"meanings",
                                    {{{"partOfSpeech", "noun"},
                                      {"definitions", {{{"definition", "def of " + word}, {"example", "ex " + word}}}}}}}}})
        .dump();
}

// The word of a dictionary request, percent-decoded.
std::string last_segment(const std::string& path) {
    // Without a slash `rfind` gives npos, and npos + 1 wraps to 0, so the whole text is taken.
    std::string raw = path.substr(path.rfind('/') + 1), out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A percent sign counts as an escape only with two characters behind it. In "caf%C3%A9"
        // the one at index 3 yields byte C3; skipping two more and the loop's own step lead to
        // index 6, where A9 follows. The two bytes together are the UTF-8 "é".
        if (raw[i] == '%' && i + 2 < raw.size()) {
            out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += raw[i];
        }
    }
    return out;
}

// Hosts not named point nowhere, so no test reaches a public service.
TranslatorOptions hosts(const std::string& translate, const std::string& detect = "", const std::string& dictionary = "",
                        int max_in_flight = 1) {
    const std::string nowhere = "http://127.0.0.1:9";
    TranslatorOptions o;
    // An empty argument means the host is not named, so a test can pass "" for translation and
    // name only the host for detection.
    o.translate_url = translate.empty() ? nowhere : translate;
    o.detect_url = detect.empty() ? nowhere : detect;
    o.dictionary_url = dictionary.empty() ? nowhere : dictionary;
    o.max_in_flight = max_in_flight;
    return o;
}

// Leaves `word` and `translation` unset; the test that uses these rows fills them in before it
// compares.
WordDetails dict_fields(const std::string& type, const std::string& definition, const std::string& example,
                        const std::string& phonetic) {
    WordDetails d;
    d.type = type;
    d.definition = definition;
    d.example = example;
    d.phonetic = phonetic;
    return d;
}

// Both services with working answers, for tests that are not about a broken host. One server plays
// translation and detection, so its request count includes detections whenever a test asks for
// them. Declare it before the Translator, so that the servers outlive their client.
struct Services {
    StubHttpServer google{echo_translation};
    StubHttpServer dictionary{[](const StubRequest& r) {
        return StubResponse::json(200, dictionary_entry(last_segment(r.path)));
    }};

    TranslatorOptions options(int max_in_flight = 1) const {
        return hosts(google.base_url(), google.base_url(), dictionary.base_url(), max_in_flight);
    }
    // Compares the decoded `q` with the exact text. A detection of the same text carries the same
    // `q` and would be counted too.
    std::size_t translations_of(const std::string& text) const {
        auto all = google.requests();
        return std::count_if(all.begin(), all.end(), [&](const StubRequest& r) { return r.param("q") == text; });
    }
    // Counts requests, not distinct words: a word looked up twice gives 2. The path is decoded
    // first, so callers pass the plain word.
    std::size_t lookups_of(const std::string& word) const {
        auto all = dictionary.requests();
        return std::count_if(all.begin(), all.end(), [&](const StubRequest& r) { return last_segment(r.path) == word; });
    }
};

}  // namespace

// Only the ends are stripped: "don't" keeps its inner apostrophe and "a.b." loses just the last
// dot. The hyphen is not among the signs, so "-dash-" stays whole. Lower case follows Unicode
// rather than ASCII: the last sigma of "ΣΟΦΟΣ" takes its final form, and "İ" becomes two code
// points, an i and a combining dot. A word of signs alone ends up empty.
TEST(WordCleaning, StripsTheTwelveSignsFromBothEndsAndLowerCasesFullUnicode) {
    const std::map<std::string, std::string> cases = {
        {"(Hello!)", "hello"},       {"don't", "don't"},          {"...", ""},
        {"\"Quoted\",", "quoted"},   {"{[(x)]}", "x"},            {"a.b.", "a.b"},
        {"'twas", "twas"},           {"ÇALIŞ?", "çaliş"},         {"ΣΟΦΟΣ", "σοφος"},
        {"İstanbul", "i\u0307stanbul"}, {"STRASSE", "strasse"},   {"-dash-", "-dash-"},
        {"?!", ""},                  {"", ""},
    };
    for (const auto& [word, cleaned] : cases) EXPECT_EQ(clean_word(word), cleaned) << word;
}

TEST(TranslateSentence, EmptyTextSendsNothing) {
    Services s;
    Translator t("tr", s.options());
    EXPECT_EQ(t.translate_sentence(""), "");
    EXPECT_EQ(s.google.request_count(), 0u);
}

TEST(TextCache, HoldsAtMostItsCapacityAndTheOldestGoesFirst) {
    // With room for three, k0 to k2 fill the cache before anything has to go.
    TextCache<int> cache(3);
    for (int i = 0; i < 3; ++i) cache.put("k" + std::to_string(i), i);
    cache.put("k0", 10);  // put again: a new value, the same age
    EXPECT_EQ(cache.size(), 3u);
    // k0 leaves although it was written last, because putting a key again does not renew its age.
    cache.put("k3", 3);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.find("k0"), std::nullopt);
    EXPECT_EQ(cache.find("k1"), 1);
    EXPECT_EQ(cache.find("k3"), 3);
    // k1 was found a moment ago and still goes next. Reading does not renew the age either, so the
    // order is first in, first out and not least recently used.
    cache.put("k4", 4);
    EXPECT_EQ(cache.find("k1"), std::nullopt);
    EXPECT_EQ(cache.find("k2"), 2);
    EXPECT_EQ(TextCache<int>(0).capacity(), 1u);  // never a cache that drops what it was just given
}

// A watch session translates sentence after sentence: memory keeps the latest
// ones only, and the one pushed out is asked for again.
TEST(TranslateSentence, MemoryKeepsTheLatestTranslationsUpToItsBound) {
    Services s;
    Translator t("tr", s.options());
    const std::size_t bound = MAX_CACHED_TRANSLATIONS;
    // The loop runs to `bound` inclusive, which makes one text more than fits. The last one pushes
    // out s0 and nothing else.
    for (std::size_t i = 0; i <= bound; ++i) ASSERT_EQ(t.translate_sentence("s" + std::to_string(i)), "tr:s" + std::to_string(i));
    ASSERT_EQ(s.google.request_count(), bound + 1);
    EXPECT_EQ(t.translate_sentence("s" + std::to_string(bound)), "tr:s" + std::to_string(bound));
    // s1 is now the oldest text kept. Answering it and the newest without a new request shows that
    // exactly one entry was dropped.
    EXPECT_EQ(t.translate_sentence("s1"), "tr:s1");
    EXPECT_EQ(s.google.request_count(), bound + 1);
    // s0 has to be fetched again, which makes two requests for it in all.
    EXPECT_EQ(t.translate_sentence("s0"), "tr:s0");
    EXPECT_EQ(s.translations_of("s0"), 2u);
}

TEST(TranslateSentence, SendsTheWebEndpointQueryAndCachesTheExactText) {
    Services s;
    Translator t("de", s.options());
    EXPECT_EQ(t.translate_sentence("Hello world & more"), "tr:Hello world & more");
    EXPECT_EQ(t.translate_sentence("Hello world & more"), "tr:Hello world & more");
    ASSERT_EQ(s.google.request_count(), 1u);
    auto r = s.google.requests()[0];
    EXPECT_EQ(r.path, "/translate_a/single");
    // The ampersand of the text must travel as %26. Left bare it would end the `q` parameter, and
    // the service would translate only "Hello world ".
    EXPECT_EQ(r.query, "client=gtx&sl=auto&tl=de&dt=t&q=Hello%20world%20%26%20more");
    // The cache key is the exact text: other spacing or case is another request.
    t.translate_sentence("hello world & more");
    // The trailing space is enough to miss the cache. With the lower-case text before it, that
    // makes three requests.
    t.translate_sentence("Hello world & more ");
    EXPECT_EQ(s.google.request_count(), 3u);
}

TEST(TranslateSentence, JoinsEverySegmentOfTheReply) {
    StubHttpServer google([](const StubRequest&) {
        return StubResponse::json(
            200, R"([[["Merhaba. ","Hello. ",null,null,10],["Nasılsın?","How are you?",null,null,10]],null,"en"])");
    });
    Translator t("tr", hosts(google.base_url()));
    // Segments are joined with nothing between them; the space after "Merhaba." belongs to the
    // first segment.
    EXPECT_EQ(t.translate_sentence("Hello. How are you?"), "Merhaba. Nasılsın?");
}

TEST(TranslateSentence, FailuresAreLoggedNotCachedAndAskedAgain) {
    // Atomic because the stub answers on another thread while the test thread waits inside
    // `translate_sentence`.
    std::atomic<int> mode{0};
    StubHttpServer google([&](const StubRequest& r) {
        switch (mode.load()) {
        // Three different faults: a refusing status, a body that does not parse, and JSON of the
        // wrong shape. Each must give an empty text and one error line.
        case 0: return StubResponse::json(429, "{\"error\":\"too many\"}");
        case 1: return StubResponse::json(200, "<html>not json</html>");
        case 2: return StubResponse::json(200, "{\"sentences\":[]}");
        default: return echo_translation(r);
        }
    });
    Translator t("tr", hosts(google.base_url()));
    LogCapture logs;
    for (int m = 0; m < 3; ++m) {
        mode = m;
        EXPECT_EQ(t.translate_sentence("cat"), "") << "mode " << m;
    }
    EXPECT_EQ(logs.count("Translation error: ", ERROR), 3);
    mode = 3;
    EXPECT_EQ(t.translate_sentence("cat"), "tr:cat");
    EXPECT_EQ(t.translate_sentence("cat"), "tr:cat");
    // Five calls make four requests: the three failures each went out, the first success went out,
    // and only its repeat came from memory. A cached failure would have lowered the count.
    EXPECT_EQ(google.request_count(), 4u);
}

TEST(TranslateSentence, UnreachableOrSlowServiceEndsWithinItsBound) {
    StubHttpServer slow([](const StubRequest& r) {
        auto out = echo_translation(r);
        out.delay_ms = 5000;
        return out;
    });
    LogCapture logs;
    RefusingPort refusing;
    Translator dead("tr", hosts(refusing.url()));
    EXPECT_EQ(dead.translate_sentence("cat"), "");
    TranslatorOptions short_bound = hosts(slow.base_url());
    // The stub waits 5 s and the client gives up after 0.5 s. The check allows 4 s, which leaves
    // room for a slow machine and still fails if the client sits out the whole delay.
    short_bound.translate_timeout_seconds = 0.5;
    Translator late("tr", short_bound);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(late.translate_sentence("cat"), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    // One line for the refused connection and one for the time-out.
    EXPECT_EQ(logs.count("Translation error: ", ERROR), 2);
}

TEST(DetectLanguage, ReadsElementTwoOfTheReply) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> expected;
        bool warns;
    };
    // A third element that is absent or null means that no language was found, which is no error
    // and logs nothing. A warning belongs to replies that cannot be read: text that is not JSON,
    // an object in place of the array, or a number where the language should be.
    const std::vector<Case> cases = {
        {200, R"([[["Merhaba","Hello"]],null,"en",null,null,null,1])", "en", false},
        {200, R"([[["Merhaba","Hallo"]],null,"de"])", "de", false},
        {200, R"([[["Merhaba","Hello"]],null])", std::nullopt, false},
        {200, R"([[["x","y"]],null,null])", std::nullopt, false},
        {500, R"([null,null,"zh-CN"])", "zh-CN", false},  // the status is not examined
        {200, "not json", std::nullopt, true},
        {200, R"({"src":"en"})", std::nullopt, true},
        {200, R"([null,null,7])", std::nullopt, true},
    };
    std::atomic<std::size_t> current{0};
    StubHttpServer google([&](const StubRequest&) {
        // The handler serves whichever case the loop has selected, so one server and one
        // Translator do for the table. That works only because detection asks anew for the same
        // "Hello" each time.
        const auto& c = cases[current.load()];
        return StubResponse::json(c.status, c.body);
    });
    // The translation host is left unnamed: detection has a host of its own and must not use the
    // other.
    Translator t("tr", hosts("", google.base_url()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        current = i;
        LogCapture logs;
        EXPECT_EQ(t.detect_language("Hello"), cases[i].expected) << cases[i].body;
        EXPECT_EQ(logs.count("Language detection error: ", WARNING), cases[i].warns ? 1 : 0) << cases[i].body;
    }
    // Detection sends the same query as a translation, target language included, and reads another
    // part of the reply.
    EXPECT_EQ(google.requests()[0].query, "client=gtx&sl=auto&tl=tr&dt=t&q=Hello");
}

TEST(DetectLanguage, EmptyTextOrNoServiceGivesNothing) {
    RefusingPort refusing;
    Translator t("tr", hosts("", refusing.url()));
    LogCapture logs;
    // Empty text ends before any request: the host refuses connections, so an attempt would have
    // logged the warning that the next call does.
    EXPECT_EQ(t.detect_language(""), std::nullopt);
    EXPECT_EQ(logs.count("Language detection error: "), 0);
    EXPECT_EQ(t.detect_language("Hello"), std::nullopt);
    EXPECT_EQ(logs.count("Language detection error: ", WARNING), 1);
}

TEST(WordDetails, DictionaryReplyShapes) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        WordDetails expected;  // word and translation are filled in below
        bool warns;
    };
    // The status decides whether a reply is read at all: 404 and 500 leave the fields empty
    // without a warning. A 200 reply with missing keys is quiet too, but one with a wrong type or
    // an empty list warns. What was read before the bad part stays, so "bad definitions" keeps its
    // type and "bad meanings" its phonetic.
    const std::vector<Case> cases = {
        {"full entry", 200,
         R"([{"word":"run","phonetic":"/rʌn/","meanings":[{"partOfSpeech":"verb","definitions":[{"definition":"move fast","example":"I run."},{"definition":"second"}]},{"partOfSpeech":"noun"}]}])",
         dict_fields("verb", "move fast", "I run.", "/rʌn/"), false},
        {"not found", 404, R"({"title":"No Definitions Found","message":"Sorry pal","resolution":"..."})", {}, false},
        {"server error", 500, "oops", {}, false},
        {"empty list", 200, "[]", {}, true},
        {"phonetic only", 200, R"([{"word":"run","phonetic":"/rʌn/"}])", dict_fields("", "", "", "/rʌn/"), false},
        {"missing keys", 200, R"([{"word":"run","meanings":[{"definitions":[{}]}]}])", {}, false},
        {"empty meanings", 200, R"([{"meanings":[]}])", {}, false},
        {"no example", 200, R"([{"meanings":[{"partOfSpeech":"verb","definitions":[{"definition":"move"}]}]}])",
         dict_fields("verb", "move", "", ""), false},
        {"not json", 200, "<html>", {}, true},
        {"not a list", 200, R"({"word":"run"})", {}, true},
        {"bad meanings keeps phonetic", 200, R"([{"phonetic":"/rʌn/","meanings":"verb"}])", dict_fields("", "", "", "/rʌn/"),
         true},
        {"bad definitions keeps type", 200, R"([{"meanings":[{"partOfSpeech":"verb","definitions":{}}]}])",
         dict_fields("verb", "", "", ""), true},
    };
    std::atomic<std::size_t> current{0};
    StubHttpServer google(echo_translation);
    StubHttpServer dictionary([&](const StubRequest&) {
        const auto& c = cases[current.load()];
        return StubResponse::json(c.status, c.body);
    });
    Translator t("tr", hosts(google.base_url(), "", dictionary.base_url()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        current = i;
        LogCapture logs;
        // "Run," is cleaned to "run", so all rows concern one word. Each must reach the dictionary
        // again to see its own reply, which holds because dictionary answers are not cached; only
        // the translation is.
        auto details = t.get_word_details("Run,");
        ASSERT_TRUE(details) << cases[i].name;
        WordDetails expected = cases[i].expected;
        expected.word = "run";
        expected.translation = "tr:run";
        EXPECT_EQ(*details, expected) << cases[i].name;
        EXPECT_EQ(logs.count("Failed to get dict info for run: ", WARNING), cases[i].warns ? 1 : 0) << cases[i].name;
        // Counts every captured line, so a quiet row may not log under some other message either.
        EXPECT_EQ(logs.lines().size(), cases[i].warns ? 1u : 0u) << cases[i].name;
    }
    EXPECT_EQ(dictionary.requests()[0].path, "/api/v2/entries/en/run");
    EXPECT_EQ(google.request_count(), 1u);  // the word's translation came from the cache afterwards
}

TEST(WordDetails, WordIsOnePercentEncodedPathSegment) {
    Services s;
    Translator t("tr", s.options());
    auto cafe = t.get_word_details("Café");
    ASSERT_TRUE(cafe);
    EXPECT_EQ(cafe->word, "café");
    // Slash, question mark and hash would each split the URL if sent bare. Encoded, they stay
    // inside the one segment that names the word.
    EXPECT_TRUE(t.get_word_details("a/b?c#d"));
    auto paths = s.dictionary.requests();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].target, "/api/v2/entries/en/caf%C3%A9");
    EXPECT_EQ(paths[1].target, "/api/v2/entries/en/a%2Fb%3Fc%23d");
    // Nothing is left of "(...)" after cleaning, so there is no entry, and neither service is
    // asked: both counts stay at the two earlier words.
    EXPECT_EQ(t.get_word_details("(...)"), std::nullopt);
    EXPECT_EQ(s.dictionary.request_count(), 2u);
    EXPECT_EQ(s.google.request_count(), 2u);
}

TEST(WordDetails, DictionaryFailureKeepsTheTranslation) {
    StubHttpServer google(echo_translation);
    RefusingPort refusing;
    Translator t("tr", hosts(google.base_url(), "", refusing.url()));
    LogCapture logs;
    auto details = t.get_word_details("Cat");
    ASSERT_TRUE(details);
    // Compares the whole record, so the dictionary fields must be empty and not merely ignored.
    EXPECT_EQ(*details, [] { WordDetails d; d.word = "cat"; d.translation = "tr:cat"; return d; }());
    EXPECT_EQ(logs.count("Failed to get dict info for cat: ", WARNING), 1);
}

TEST(Deployment, ServiceHostsComeFromTheEnvironment) {
    Services s;
    ::setenv("TOLVARO_TRANSLATE_URL", s.google.base_url().c_str(), 1);
    ::setenv("TOLVARO_DETECT_URL", s.google.base_url().c_str(), 1);
    ::setenv("TOLVARO_DICTIONARY_URL", s.dictionary.base_url().c_str(), 1);
    // The hosts must be in the environment before this line, and the translator must have taken
    // them by the end of it, since the variables are removed right away. That also keeps them from
    // reaching the tests that follow.
    Translator t;
    ::unsetenv("TOLVARO_TRANSLATE_URL");
    ::unsetenv("TOLVARO_DETECT_URL");
    ::unsetenv("TOLVARO_DICTIONARY_URL");
    EXPECT_EQ(t.target_lang(), "tr");
    CaptureResult r = t.process_sentence("Hi", true);
    EXPECT_EQ(r.translation, "tr:Hi");
    EXPECT_EQ(r.detected_lang, "en");
    EXPECT_EQ(r.words.at(0).details.definition, "def of hi");
}

// The plain loop (1) and the concurrent fetch (4) promise the same result.
class ProcessSentence : public ::testing::TestWithParam<int> {};

TEST_P(ProcessSentence, BuildsTheCaptureResultInSentenceOrder) {
    Services s;
    Translator t("tr", s.options(GetParam()));
    // The separators are mixed on purpose: a tab, double spaces, a newline, a no-break space
    // (U+00A0) and an ideographic space (U+3000) all split words. "..." is a token too, but cleans
    // to nothing and must not appear among the words.
    const std::string sentence = "(Hello!)\tdon't ...  the\ncat\u00a0saw\u3000THE dog.";
    CaptureResult r = t.process_sentence(sentence);
    EXPECT_EQ(r.sentence, sentence);
    EXPECT_EQ(r.translation, "tr:" + sentence);
    EXPECT_EQ(r.detected_lang, std::nullopt);
    EXPECT_TRUE(r.language.empty());
    std::vector<std::pair<std::string, std::string>> got;
    // `original` keeps the signs and case of the sentence, while `details.word` is the cleaned
    // form used for the requests.
    for (const auto& e : r.words) got.emplace_back(e.original, e.details.word);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"(Hello!)", "hello"}, {"don't", "don't"}, {"the", "the"}, {"cat", "cat"},
        {"saw", "saw"},        {"THE", "the"},     {"dog.", "dog"},
    };
    EXPECT_EQ(got, expected);
    for (const auto& e : r.words) {
        EXPECT_EQ(e.details.translation, "tr:" + e.details.word);
        EXPECT_EQ(e.details.definition, "def of " + e.details.word);
        EXPECT_EQ(e.details.phonetic, "/" + e.details.word + "/");
    }
    // One translation per distinct word, one dictionary query per occurrence, no detection.
    EXPECT_EQ(s.translations_of("the"), 1u);
    // "the" and "THE" clean to the same word. Even with four requests in flight the pair may cost
    // only one translation, so they must not both go out before the first answer is stored.
    EXPECT_EQ(s.lookups_of("the"), 2u);
    // One request for the sentence and six for its distinct words. The dictionary gets seven,
    // since "the" occurs twice.
    EXPECT_EQ(s.google.request_count(), 1u + 6u);
    EXPECT_EQ(s.dictionary.request_count(), 7u);
}

TEST_P(ProcessSentence, DetectsWhenAskedAndSurvivesAFailedSentenceTranslation) {
    Services s;
    s.google.set_handler([](const StubRequest& r) {
        // A space tells the sentence from its words: "Good morning" fails with 503, "good" and
        // "morning" succeed. The detection request carries the sentence as well, so it meets the
        // same fault.
        if (r.param("q").find(' ') != std::string::npos) return StubResponse::json(503, "busy");
        return echo_translation(r);
    });
    Translator t("tr", s.options(GetParam()));
    LogCapture logs;
    CaptureResult r = t.process_sentence("Good morning", true);
    EXPECT_EQ(r.translation, "");
    EXPECT_EQ(r.detected_lang, std::nullopt);  // the detection reply was not JSON either
    ASSERT_EQ(r.words.size(), 2u);
    EXPECT_EQ(r.words[1].details.translation, "tr:morning");
    EXPECT_EQ(logs.count("Translation error: ", ERROR), 1);
    EXPECT_EQ(logs.count("Language detection error: ", WARNING), 1);
}

TEST_P(ProcessSentence, CachedWordsAreNotTranslatedAgain) {
    Services s;
    Translator t("tr", s.options(GetParam()));
    t.process_sentence("one two three");
    // Dropping the first round's requests makes the counts below cover the second sentence alone.
    s.google.clear_requests();
    s.dictionary.clear_requests();
    CaptureResult r = t.process_sentence("three two one");
    EXPECT_EQ(s.google.request_count(), 1u);  // only the new sentence
    // The cache holds translations only, so all three words go to the dictionary again.
    EXPECT_EQ(s.dictionary.request_count(), 3u);
    EXPECT_EQ(r.words.at(0).details.translation, "tr:three");
}

// Runs each TEST_P above twice, with the parameter passed on as `max_in_flight`.
INSTANTIATE_TEST_SUITE_P(InFlight, ProcessSentence, ::testing::Values(1, 4));

TEST(ProcessSentenceConcurrent, KeepsAtMostFourRequestsInFlight) {
    std::atomic<int> in_flight{0}, peak{0};
    auto tracked = [&](auto reply) {
        // `reply` is captured by copy because the parameter is gone once `tracked` returns; the
        // two counters belong to the test and outlive the server.
        return [&, reply](const StubRequest& r) {
            int now = ++in_flight;
            int seen = peak.load();
            // Raises the peak to `now` without a lock. If another thread changes it first, the
            // exchange fails and reloads `seen`: with now 3 and a peak just set to 4, the loop
            // ends and the 4 stays.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            // Holds the request open long enough for others to arrive. With instant answers the
            // peak could stay at 1 even for a concurrent client.
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            // Lowered before the reply leaves, so a client that sends its next request on
            // receiving this one is not counted twice.
            --in_flight;
            return reply(r);
        };
    };
    // Translation and dictionary on one stand-in, so its count covers both.
    StubHttpServer services(tracked([](const StubRequest& r) {
        if (r.path == "/translate_a/single") return echo_translation(r);
        return StubResponse::json(200, dictionary_entry(last_segment(r.path)));
    }));
    for (int limit : {4, 2}) {
        peak = 0;
        // A new Translator starts with an empty cache, so the second limit has to fetch all ten
        // words again.
        Translator t("tr", hosts(services.base_url(), services.base_url(), services.base_url(), limit));
        CaptureResult r = t.process_sentence("a1 b2 c3 d4 e5 f6 g7 h8 i9 j10", true);
        ASSERT_EQ(r.words.size(), 10u);
        EXPECT_EQ(r.words[9].details.translation, "tr:j10");
        EXPECT_LE(peak.load(), limit);
        EXPECT_GE(peak.load(), 2);  // the words really were fetched side by side
    }
}
