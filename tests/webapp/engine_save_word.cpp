// Saves one word with the capture engine's dictionary client, the way its
// save worker does: the session comes from the local server, the row goes to
// the backend. For the browser tests, which cannot run the engine itself.
//
//   tolvaro-test-save-word ENGLISH TURKISH EXAMPLE LEVEL CATEGORY LANGUAGE WORD_TYPE
//
// Prints "saved" or the outcome code and exits 0 only when the word was saved.
#include "dictionary/dictionary_bridge.hpp"

#include <iostream>

int main(int argc, char** argv) {
    if (argc != 8) {
        std::cerr << "usage: " << argv[0] << " ENGLISH TURKISH EXAMPLE LEVEL CATEGORY LANGUAGE WORD_TYPE\n";
        return 2;
    }
    tolvaro::DictionaryBridge bridge;
    const auto [saved, code] = bridge.add_word(argv[1], argv[2], argv[3], argv[4], argv[5], argv[6], argv[7]);
    std::cout << (saved ? "saved" : code.value_or("")) << '\n';
    return saved ? 0 : 1;
}
