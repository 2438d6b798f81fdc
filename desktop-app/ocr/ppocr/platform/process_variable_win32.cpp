#include "ocr/ppocr/process_variable.hpp"

#include <cstdlib>
#include <cstring>

namespace tolvaro::ocr::ppocr {

bool set_process_variable(const char* name, const char* value) {
    // Left alone when it already holds the value: the C runtime's copy of
    // the environment is read unlocked by other threads.
    const char* now = std::getenv(name);
    if (now && std::strcmp(now, value) == 0) return true;
    return ::_putenv_s(name, value) == 0;
}

}  // namespace tolvaro::ocr::ppocr
