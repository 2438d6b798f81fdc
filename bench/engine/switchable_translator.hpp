#pragma once

#include "pipeline/capture_parts.hpp"
#include "vocabulary/translator.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace tolvaro::bench {

// The controller's translator part, pointed at whichever translator a
// measurement compares: the product's, a sequential one, one without reuse.
class SwitchableTranslator : public pipeline::SentenceTranslator {
public:
    void use(std::shared_ptr<Translator> translator) {
        std::lock_guard lock(_mutex);
        _translator = std::move(translator);
    }
    std::shared_ptr<Translator> current() {
        std::lock_guard lock(_mutex);
        return _translator;
    }
    CaptureResult process_sentence(const std::string& sentence, bool detect_language) override {
        return current()->process_sentence(sentence, detect_language);
    }

private:
    std::mutex _mutex;
    std::shared_ptr<Translator> _translator;
};

}  // namespace tolvaro::bench
