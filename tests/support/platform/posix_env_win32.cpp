/*
 * Builds the POSIX calls on _putenv_s, mapping its error codes to 0 or -1.
 */
#include "posix_env_win32.hpp"

#include <cstdlib>

extern "C" int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name)) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

// An empty value removes the variable.
extern "C" int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
