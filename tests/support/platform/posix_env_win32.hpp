#pragma once
// setenv and unsetenv, which the suites use to stage their environment, for
// the Windows build (the C runtime has _putenv_s, which also sets the
// process environment that the product reads). Included into every suite
// of that build by CMake.
#ifdef __cplusplus
extern "C" {
#endif
int setenv(const char* name, const char* value, int overwrite);
int unsetenv(const char* name);
#ifdef __cplusplus
}
#endif
