// tolvaro-bench-translator [--runs N] [--latency-ms L]
// Wall time of process_sentence for a 10-word sentence, cold and warm cache,
// with the plain word loop (max_in_flight 1) and the concurrent fetch (4),
// against loopback stand-ins that answer after L ms (30 by default).
#include "vocabulary/translator.hpp"

#include "common/logging.hpp"
#include "support/stub_http_server.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace tolvaro;
using tolvaro::testing::StubHttpServer;
using tolvaro::testing::StubRequest;
using tolvaro::testing::StubResponse;

namespace {

// Ten words, the count that the printed heading states in plain text; change the two together.
const std::string SENTENCE = "Every morning my neighbour walks her dog along the river.";

// An even count averages the two middle values: 4 samples use indexes 1 and 2, while the default 9
// use index 4 alone. The vector must not be empty, so run needs at least one round.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The times are medians over all rounds, but the request counts are those of the last round.
struct Figures {
    double cold_ms, warm_ms;
    std::size_t cold_requests, warm_requests;
};

template <typename Fn>
double time_ms(Fn fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Each round makes a new Translator, so its first call starts without cached answers and its
// second call repeats the sentence on the same object to measure the warm cache. Moving the
// Translator out of the loop would leave only the first round cold.
Figures run(StubHttpServer& services, int max_in_flight, int runs) {
    std::vector<double> cold, warm;
    std::size_t cold_requests = 0, warm_requests = 0;
    for (int i = 0; i < runs; ++i) {
        TranslatorOptions options;
        options.translate_url = options.detect_url = options.dictionary_url = services.base_url();
        options.max_in_flight = max_in_flight;
        Translator translator("tr", options);
        // Cleared before each of the two calls, so that the warm count does not include the cold
        // requests.
        services.clear_requests();
        cold.push_back(time_ms([&] { translator.process_sentence(SENTENCE); }));
        cold_requests = services.request_count();
        services.clear_requests();
        warm.push_back(time_ms([&] { translator.process_sentence(SENTENCE); }));
        warm_requests = services.request_count();
    }
    return {median(cold), median(warm), cold_requests, warm_requests};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 9, latency_ms = 30;
    // Goes in steps of two, taking the arguments as flag and value pairs. An unknown flag is
    // skipped with its value, and a flag at the end without one is ignored. Text that is no number
    // becomes 0, which gives 1 run or no delay.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--latency-ms")) latency_ms = std::max(0, std::atoi(argv[i + 1]));
    }
    logging::set_level(logging::Level::error);

    // One stand-in speaks both wire formats: Google's nested arrays and the
    // Free Dictionary API's entry list.
    StubHttpServer services([latency_ms](const StubRequest& r) {
        StubResponse out;
        if (r.path == "/translate_a/single") {
            // For q = "dog" this gives [[["tr:dog","dog",null,null,10]],null,"en"]. The nesting of
            // the braces is the wire format, so each level counts.
            nlohmann::json reply = {{{"tr:" + r.param("q"), r.param("q"), nullptr, nullptr, 10}}, nullptr, "en"};
            out = StubResponse::json(200, reply.dump());
        } else {
            // The word is whatever follows the last slash. A path without a slash is taken whole,
            // since npos + 1 wraps to 0.
            std::string word = r.path.substr(r.path.rfind('/') + 1);
            // A braced list whose items are all pairs starting with a string becomes a JSON
            // object; the additional braces around the meanings and definitions make them arrays
            // of one object.
            nlohmann::json entry = {{"word", word},
                                    {"phonetic", "/" + word + "/"},
                                    {"meanings", {{{"partOfSpeech", "noun"},
                                                   {"definitions", {{{"definition", "d"}, {"example", "e"}}}}}}}};
            // The array is spelled out because bare braces around a single json value can be taken
            // as a copy of it.
            out = StubResponse::json(200, nlohmann::json::array({entry}).dump());
        }
        // Each reply waits equally long, whichever service it stands for, so the modes differ by
        // how far their waits overlap. Ten requests of 30 ms take at least 300 ms one by one, but
        // about 90 ms when four can wait together.
        out.delay_ms = latency_ms;
        return out;
    });

    std::printf("process_sentence, 10 words, %d ms per request, median of %d runs\n", latency_ms, runs);
    Figures seq = run(services, 1, runs);
    // The row label below spells this limit out as 4, so it has to follow the constant.
    Figures con = run(services, MAX_WORD_REQUESTS_IN_FLIGHT, runs);
    std::printf("%-22s %10s %10s %14s %14s\n", "mode", "cold ms", "warm ms", "cold requests", "warm requests");
    std::printf("%-22s %10.1f %10.1f %14zu %14zu\n", "sequential (1)", seq.cold_ms, seq.warm_ms, seq.cold_requests,
                seq.warm_requests);
    std::printf("%-22s %10.1f %10.1f %14zu %14zu\n", "concurrent (4)", con.cold_ms, con.warm_ms, con.cold_requests,
                con.warm_requests);
    // Below 1 the concurrent fetch is faster: 90 ms against 300 ms prints 0.30.
    std::printf("ratio concurrent/sequential: cold %.2f, warm %.2f\n", con.cold_ms / seq.cold_ms,
                con.warm_ms / seq.warm_ms);
    return 0;
}
