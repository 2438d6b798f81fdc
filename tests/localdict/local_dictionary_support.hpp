/*
 * Gives each test a temporary folder of its own and turns one-line calls into RestRequest values
 * for LocalDictionary::rest. The helpers save and words_of both go through call, so writing and
 * reading back take the same request path. The fixture only works out paths and opens no store,
 * which lets a test put its own file at _path before LocalDictionary::open.
 */
#pragma once
// The local dictionary file suites' fixture and request helpers.
#include "localdict/local_dictionary.hpp"

#include "support/test_process.hpp"
#include "support/utf8_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace tolvaro::testing {

using namespace tolvaro::localdict;
using Json = nlohmann::json;
namespace fs = std::filesystem;

class LocalDictionaryFile : public ::testing::Test {
protected:
    void SetUp() override {
        _dir = tolvaro::testing::make_temp_dir("localdict");
        _path = _dir + "/" + DICTIONARY_FILE_NAME;
        _shown_path = normal_path(_path);
    }
    void TearDown() override { fs::remove_all(_dir); }

    std::string _dir, _path;
    // The file as the messages name it: with the platform's separators.
    std::string _shown_path;
};

// The message of a refusal's body.
inline std::string message_of(const RestReply& reply) {
    // With exceptions off, a body that is not JSON parses to a discarded value, which is no
    // object, so the result is an empty string.
    const Json body = Json::parse(reply.body, nullptr, false);
    return body.is_object() && body["message"].is_string() ? body["message"].get<std::string>() : std::string{};
}

inline std::string user_of(LocalDictionary& store) {
    auto user = store.create_user();
    // ADD_FAILURE only records the store's message; std::get below then throws
    // std::bad_variant_access, which ends the test.
    if (auto* error = std::get_if<RestError>(&user)) ADD_FAILURE() << error->message;
    return std::get<LocalUser>(user).id;
}

inline RestReply call(LocalDictionary& store, const std::string& user, std::string method, std::string table, QueryParams params = {},
               const Json& body = nullptr, std::string prefer = "") {
    // A null body is sent as no text at all, since dump() would make it the four letters "null".
    RestRequest request{std::move(method), std::move(table), std::move(params), std::move(prefer), false,
                        body.is_null() ? "" : body.dump()};
    return store.rest(user, request);
}

inline RestReply save(LocalDictionary& store, const std::string& user, const std::string& english, const std::string& notes = "") {
    return call(store, user, "POST", "words", {}, Json{{"english", english}, {"notes", notes}});
}

inline std::vector<std::string> words_of(LocalDictionary& store, const std::string& user) {
    RestReply reply = call(store, user, "GET", "words", {{"select", "english"}, {"order", "id"}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> out;
    // EXPECT_EQ does not return, so this keeps an error body from being read as rows.
    if (reply.status != 200) return out;
    for (const auto& row : Json::parse(reply.body)) out.push_back(row["english"]);
    return out;
}

}  // namespace tolvaro::testing
