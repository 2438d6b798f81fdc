// Why a sentence came back without its translation: every failure of the
// translation service ends in the kind the user is told about.
#include "vocabulary/translator.hpp"

#include "support/refusing_port.hpp"
#include "support/service_standins.hpp"
#include "support/stub_http_server.hpp"

#include <gtest/gtest.h>

using namespace tolvaro;
using namespace tolvaro::testing;

namespace {

// One row of the table: the reply its stub serves to every request, and the kind the sentence must
// end in.
struct Mode {
    const char* name;
    StubResponse reply;
    TranslationFailure failure;
};

// Takes the reply by value, so a row can wrap a finished reply and change only its delay.
StubResponse after(int delay_ms, StubResponse reply) {
    reply.delay_ms = delay_ms;
    return reply;
}

// Carries bytes as they stand. The row "cut short" announces 500 bytes of body and delivers six,
// so the status line is sound and only the missing rest makes it a failure.
StubResponse raw(std::string bytes) {
    StubResponse reply;
    reply.raw = std::move(bytes);
    return reply;
}

StubResponse dropped() {
    StubResponse reply;
    reply.drop = true;
    return reply;
}

}  // namespace

TEST(TranslationFailure, EachFaultOfTheServiceHasItsKind) {
    const Mode modes[] = {
        {"500", StubResponse::json(500, "<html>boom</html>"), TranslationFailure::refused},
        {"403", StubResponse::json(403, "{}"), TranslationFailure::refused},
        {"429", StubResponse::json(429, "slow down"), TranslationFailure::busy},
        {"503", StubResponse::json(503, "busy"), TranslationFailure::busy},
        {"not JSON", StubResponse::json(200, "<html>captcha</html>"), TranslationFailure::unusable},
        {"wrong shape", StubResponse::json(200, R"({"sentences":[]})"), TranslationFailure::unusable},
        {"empty array", StubResponse::json(200, "[]"), TranslationFailure::unusable},
        {"empty text", StubResponse::json(200, R"([[["","Open the door",null,null,10]],null,"en"])"),
         TranslationFailure::unusable},
        {"dropped", dropped(), TranslationFailure::no_connection},
        {"not HTTP", raw("\x16\x03\x01 hello"), TranslationFailure::no_connection},
        {"cut short", raw("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n[[[\"Ka"), TranslationFailure::no_connection},
        {"time-out", after(3000, StubResponse::json(200, google_reply("Kapıyı aç", "Open the door"))),
         TranslationFailure::busy},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        // Each row gets its own server and its own Translator, so nothing cached or queued by one
        // fault can reach the next. The handler holds `mode` by reference, which lasts as long as
        // the server does.
        StubHttpServer google([&](const StubRequest&) { return mode.reply; });
        TranslatorOptions options;
        options.translate_url = options.detect_url = options.dictionary_url = google.base_url();
        // One second is well below the 3000 ms of the "time-out" row, whose reply would otherwise
        // be a good translation.
        options.translate_timeout_seconds = 1.0;
        Translator translator("tr", options);
        const CaptureResult result = translator.process_sentence("Open the door");
        EXPECT_EQ(result.translation, "");
        EXPECT_EQ(result.translation_failure, mode.failure);
        // A failed translation must not cost the word list: "Open the door" still gives three
        // entries. Their translations are empty too, because the words are asked of the same
        // faulty host.
        ASSERT_EQ(result.words.size(), 3u);
        for (const WordEntry& word : result.words) EXPECT_EQ(word.details.translation, "");
    }
}

TEST(TranslationFailure, NoNetworkAtAllAndASuccessAfterwards) {
    RefusingPort nowhere;
    TranslatorOptions options;
    options.translate_url = options.detect_url = options.dictionary_url = nowhere.url();
    EXPECT_EQ(Translator("tr", options).process_sentence("Open the door").translation_failure,
              TranslationFailure::no_connection);

    StubHttpServer google([](const StubRequest& r) {
        return StubResponse::json(200, google_reply("tr:" + r.param("q"), r.param("q")));
    });
    // Only the translation host moves to a working stub; detection and dictionary still refuse.
    // Ending in `none` therefore shows that a dictionary failure does not count as a failure of
    // the sentence.
    options.translate_url = google.base_url();
    const CaptureResult result = Translator("tr", options).process_sentence("Open the door");
    EXPECT_EQ(result.translation, "tr:Open the door");
    EXPECT_EQ(result.translation_failure, TranslationFailure::none);
}
