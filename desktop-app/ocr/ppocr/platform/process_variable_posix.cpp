#include "ocr/ppocr/process_variable.hpp"

#include <cstdlib>
#include <cstring>

namespace tolvaro::ocr::ppocr {

bool set_process_variable(const char* name, const char* value) {
    // Left alone when it already holds the value: setenv is unsafe beside
    // threads that read the environment.
    const char* now = std::getenv(name);
    if (now && std::strcmp(now, value) == 0) return true;
    return ::setenv(name, value, 1) == 0;
}

}  // namespace tolvaro::ocr::ppocr
