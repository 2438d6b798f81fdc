# Cross-build for 64-bit Windows with Debian's mingw-w64 (POSIX threads, so
# std::thread and std::mutex work). Only the Qt-free core builds this way.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOLVARO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOLVARO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVARO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVARO_MINGW_TRIPLE}-windres)

# The programs must start without the compiler's DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and try_run start Windows programs through Wine; a -D on the command
# line (wine64, a Wine outside PATH) takes precedence.
set(CMAKE_CROSSCOMPILING_EMULATOR wine CACHE STRING "Program that runs Windows executables on this host")

# Libraries and headers come from the mingw sysroot only, never the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${TOLVARO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Only the Qt-free core exists for this target.
set(TOLVARO_CORE_ONLY ON CACHE BOOL "Build only the Qt-free core" FORCE)
