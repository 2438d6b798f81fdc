# Cross-build for 64-bit Windows with Debian's mingw-w64 (POSIX threads, so
# std::thread and std::mutex work). With TOLVARO_WINDOWS_DEPS naming the
# prefix that tools/windows-deps.sh fills (Qt, OpenCV, protobuf, ICU, SQLite
# built for Windows) the whole product builds; without it the Qt-free core.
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

set(TOLVARO_WINDOWS_DEPS "" CACHE PATH "Prefix of the Windows libraries (tools/windows-deps.sh); empty builds the Qt-free core")
# try_compile projects read this file again and need the same search roots.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVARO_WINDOWS_DEPS)

# Libraries and headers come from the mingw sysroot and that prefix only,
# never the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${TOLVARO_MINGW_TRIPLE} ${TOLVARO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(TOLVARO_WINDOWS_DEPS)
  set(CMAKE_PREFIX_PATH ${TOLVARO_WINDOWS_DEPS})
  # Qt's build tools (moc, rcc, uic) are the host's Qt of the same version.
  set(QT_HOST_PATH /usr CACHE PATH "Prefix of the host Qt whose tools the cross build runs")
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "CMake folder of the host Qt")
else()
  set(TOLVARO_CORE_ONLY ON CACHE BOOL "Build only the Qt-free core" FORCE)
endif()
