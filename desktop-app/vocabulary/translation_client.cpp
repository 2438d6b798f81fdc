/*
 * Sends one text to the translation endpoint and sorts whatever comes back into an outcome. Each
 * check that fails returns early with an error text and a failure kind, so the later steps only
 * see a reply that passed the ones before. The body is copied into the outcome before the status
 * is looked at, because a caller can read the detected language from it even when the translation
 * was refused.
 */
#include "vocabulary/translation_client.hpp"

#include "net/http_client.hpp"

#include <nlohmann/json.hpp>

namespace tolvaro::vocabulary {
namespace {

constexpr long TOO_MANY_REQUESTS = 429;
constexpr long SERVICE_UNAVAILABLE = 503;

}  // namespace

TranslationClient::TranslationClient(std::string base_url, std::string source, std::string target,
                                     double timeout_seconds)
    : _base_url(std::move(base_url)),
      _source(std::move(source)),
      _target(std::move(target)),
      _timeout_seconds(timeout_seconds) {}

TranslationOutcome TranslationClient::translate(const std::string& text) const {
    TranslationOutcome out;
    net::HttpRequest request;
    request.url = _base_url + "/translate_a/single?" +
                  net::build_query({{"client", "gtx"}, {"sl", _source}, {"tl", _target}, {"dt", "t"}, {"q", text}});
    request.timeout_seconds = _timeout_seconds;
    request.max_reply_bytes = TRANSLATE_MAX_REPLY_BYTES;
    // The endpoint refuses some clients without a browser-like agent.
    request.user_agent = "Mozilla/5.0";
    net::HttpResponse response = net::http_request(request);
    if (!response.ok) {
        out.error = response.error;
        out.failure = response.timed_out ? TranslationFailure::busy : TranslationFailure::no_connection;
        return out;
    }
    out.replied = true;
    out.reply_body = response.body;
    if (response.status != 200) {
        out.error = "HTTP status " + std::to_string(response.status);
        // 429 and 503 count as busy, and every other status but 200, such as 403, as refused.
        out.failure = response.status == TOO_MANY_REQUESTS || response.status == SERVICE_UNAVAILABLE
                          ? TranslationFailure::busy
                          : TranslationFailure::refused;
        return out;
    }
    // Reply: [[["<translated part>", "<source part>", ...], ...], null, "<source lang>", ...]
    nlohmann::json reply = nlohmann::json::parse(response.body, nullptr, false);
    // With exceptions switched off, a parse error shows up only as this discarded value.
    if (reply.is_discarded()) {
        out.error = "reply is not JSON";
        out.failure = TranslationFailure::unusable;
        return out;
    }
    if (!reply.is_array() || reply.empty() || !reply[0].is_array()) {
        out.error = "reply has no translation segments";
        out.failure = TranslationFailure::unusable;
        return out;
    }
    // The parts are joined without a separator and odd ones skipped: [["Hallo ", "Hello "],
    // ["Welt", "world"]] gives "Hallo Welt".
    for (const auto& segment : reply[0]) {
        if (segment.is_array() && !segment.empty() && segment[0].is_string())
            out.text += segment[0].get<std::string>();
    }
    out.ok = true;
    // An empty text keeps ok true, so callers must test the text or the failure too.
    if (out.text.empty()) out.failure = TranslationFailure::unusable;
    return out;
}

}  // namespace tolvaro::vocabulary
