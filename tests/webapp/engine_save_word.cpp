// Saves one word with the capture engine's dictionary client, the way its
// save worker does: the session comes from the local server, the row goes to
// the backend. For the browser tests, which cannot run the engine itself.
//
//   tolvaro-test-save-word ENGLISH TURKISH EXAMPLE LEVEL CATEGORY LANGUAGE WORD_TYPE
//
// Prints the outcome ("saved", "duplicate", ...; a server error with its
// status) and exits 0 only when the word was saved.
#include "dictionary/dictionary_bridge.hpp"

#include <iostream>

int main(int argc, char** argv) {
    if (argc != 8) {
        std::cerr << "usage: " << argv[0] << " ENGLISH TURKISH EXAMPLE LEVEL CATEGORY LANGUAGE WORD_TYPE\n";
        return 2;
    }
    tolvaro::DictionaryBridge bridge;
    const tolvaro::SaveResult result = bridge.add_word({.english = argv[1],
                                                        .turkish = argv[2],
                                                        .example = argv[3],
                                                        .level = argv[4],
                                                        .category = argv[5],
                                                        .language = argv[6],
                                                        .word_type = argv[7]});
    std::cout << tolvaro::save_outcome_name(result.outcome);
    if (result.outcome == tolvaro::SaveOutcome::server_error) std::cout << ' ' << result.status;
    std::cout << '\n';
    return result.outcome == tolvaro::SaveOutcome::saved ? 0 : 1;
}
