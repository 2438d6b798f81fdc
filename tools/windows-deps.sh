#!/usr/bin/env bash
# Builds the Windows (mingw-w64, POSIX threads) forms of the libraries the
# engine needs from Debian's own source packages, at the versions the Linux
# build uses, into one prefix outside the checkout:
#   /var/cache/tolvaro/windows-deps/<key>
# The key comes from the pinned versions, the compiler and this script (its
# build options), so a changed option builds a new prefix and an unchanged
# one is reused at once. The prefix stays where it was built: OpenCV's CMake
# files name their paths absolutely.
#
#   tools/windows-deps.sh           build what is missing, print the prefix
#   tools/windows-deps.sh --prefix  print the prefix only (nothing built)
#
# TOLVARO_DEPS_JOBS sets the parallel jobs (all cores by default);
# TOLVARO_WINDOWS_DEPS_ROOT moves the cache folder. Logs and per-library
# times go to <root>/logs/<key>/. Progress goes to stderr, the prefix alone
# to stdout.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

CACHE_ROOT=${TOLVARO_WINDOWS_DEPS_ROOT:-/var/cache/tolvaro/windows-deps}
JOBS=${TOLVARO_DEPS_JOBS:-$(nproc)}
TRIPLE=x86_64-w64-mingw32
SYSROOT=/usr/$TRIPLE

# Source package = version. The same upstream versions as the -dev packages
# in tools/apt-packages.txt; libpng's Debian revision is the one bookworm's
# source index carries (a security revision ahead of the binary at times).
SOURCES=(
    "qt6-base=6.4.2+dfsg-10"
    "protobuf=3.21.12-3+deb12u1"
    "opencv=4.6.0+dfsg-12"
    "icu=72.1-3+deb12u1"
    "sqlite3=3.40.1-2+deb12u2"
    "libpng1.6=1.6.39-2+deb12u5"
    "libjpeg-turbo=1:2.1.5-2"
)

log() { printf '[windows-deps] %s\n' "$*" >&2; }

cache_key() {
    {
        printf '%s\n' "${SOURCES[@]}"
        "$TRIPLE-g++-posix" --version | head -1
        cat "$ROOT/tools/windows-deps.sh"
    } | sha256sum | cut -c1-16
}

KEY=$(cache_key)
PREFIX=$CACHE_ROOT/$KEY
if [ "${1:-}" = --prefix ]; then
    echo "$PREFIX"
    exit 0
fi
if [ -f "$PREFIX/.complete" ]; then
    log "reusing $PREFIX"
    echo "$PREFIX"
    exit 0
fi

SRC_ROOT=$CACHE_ROOT/src
WORK=$CACHE_ROOT/work-$KEY
LOGS=$CACHE_ROOT/logs/$KEY
STAMPS=$PREFIX/.stamps
mkdir -p "$SRC_ROOT" "$WORK" "$LOGS" "$STAMPS"

# One build of a key at a time; a second caller waits and then reuses it.
exec 9>"$CACHE_ROOT/.lock-$KEY"
flock 9
if [ -f "$PREFIX/.complete" ]; then
    echo "$PREFIX"
    exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

# Source packages need a deb-src line for bookworm main.
if ! apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources; then
    log "adding a deb-src line for bookworm main"
    $sudo tee /etc/apt/sources.list.d/tolvaro-deb-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    $sudo apt-get update -qq
fi

# Unpacked source trees (with Debian's patches), shared by every key.
source_dir() {
    local name=${1%%=*} version=${1#*=}
    local upstream=${version#*:}
    upstream=${upstream%-*}
    echo "$SRC_ROOT/$name-${upstream}"
}
for pinned in "${SOURCES[@]}"; do
    dir=$(source_dir "$pinned")
    if [ ! -f "$dir/.unpacked" ]; then
        log "fetching the source of $pinned"
        rm -rf "$dir"
        (cd "$SRC_ROOT" && apt-get source -qq "$pinned") >"$LOGS/fetch-${pinned%%=*}.log" 2>&1 \
            || { cat "$LOGS/fetch-${pinned%%=*}.log" >&2; exit 1; }
        touch "$dir/.unpacked"
    fi
done
src() { source_dir "$(printf '%s\n' "${SOURCES[@]}" | grep "^$1=")"; }

# The compiler's runtime (libstdc++, libgcc, winpthreads) linked into every
# DLL and program, as the project links it: nothing of the compiler ships.
STATIC_RUNTIME="-static -static-libgcc -static-libstdc++"

# A toolchain for the libraries' own CMake builds: the mingw sysroot and the
# prefix being filled, never the host's libraries.
TOOLCHAIN=$WORK/toolchain.cmake
cat >"$TOOLCHAIN" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $TRIPLE-gcc-posix)
set(CMAKE_CXX_COMPILER $TRIPLE-g++-posix)
set(CMAKE_RC_COMPILER $TRIPLE-windres)
set(CMAKE_EXE_LINKER_FLAGS_INIT "$STATIC_RUNTIME")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "$STATIC_RUNTIME")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "$STATIC_RUNTIME")
set(CMAKE_FIND_ROOT_PATH $SYSROOT $PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
CMAKE_COMMON=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_PREFIX_PATH="$PREFIX")
ZLIB_ARGS=(-DZLIB_INCLUDE_DIR="$SYSROOT/include" -DZLIB_LIBRARY="$SYSROOT/lib/libz.a")

# step NAME: runs build_NAME once per prefix, logged and timed.
step() {
    local name=$1
    [ -f "$STAMPS/$name" ] && return 0
    log "building $name (log: $LOGS/$name.log)"
    local start=$SECONDS
    # Not run as a condition: errexit holds inside the build.
    set +e
    (set -ex; "build_$name") >"$LOGS/$name.log" 2>&1
    local rc=$?
    set -e
    if [ $rc -ne 0 ]; then
        tail -40 "$LOGS/$name.log" | cut -c1-400 >&2
        log "$name failed"
        exit 1
    fi
    local took=$((SECONDS - start))
    printf '%s %d\n' "$name" "$took" >>"$LOGS/times.txt"
    log "$name took ${took}s"
    touch "$STAMPS/$name"
}

build_sqlite() {
    # The amalgamation, generated from Debian's tree on the host and compiled
    # once for the target as a static library.
    local b=$WORK/sqlite
    rm -rf "$b" && mkdir -p "$b"
    (cd "$b" && "$(src sqlite3)/configure" --disable-tcl >/dev/null && make -j"$JOBS" sqlite3.c)
    "$TRIPLE-gcc-posix" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION \
        -c "$b/sqlite3.c" -o "$b/sqlite3.o"
    "$TRIPLE-ar" rcs "$b/libsqlite3.a" "$b/sqlite3.o"
    install -Dm644 "$b/libsqlite3.a" "$PREFIX/lib/libsqlite3.a"
    install -Dm644 "$b/sqlite3.h" "$PREFIX/include/sqlite3.h"
    install -Dm644 "$b/sqlite3ext.h" "$PREFIX/include/sqlite3ext.h"
}

build_protobuf() {
    # The lite runtime is what the engine links; the full library is built
    # beside it because the package's CMake export names both.
    local b=$WORK/protobuf
    rm -rf "$b"
    cmake -S "$(src protobuf)" -B "$b" "${CMAKE_COMMON[@]}" -DBUILD_SHARED_LIBS=OFF \
        -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_EXAMPLES=OFF \
        -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF
    cmake --build "$b" -j"$JOBS"
    cmake --install "$b"
}

build_icu() {
    # icuuc and its data only; the cross build runs the tools of a host build
    # of the same tree.
    local s
    s=$(src icu)/source
    local h=$WORK/icu-host t=$WORK/icu-target
    local opts=(--disable-tests --disable-samples --disable-extras --disable-icuio --disable-layoutex)
    # A host build left by an interrupted run is whole once its tools exist.
    if [ ! -x "$h/bin/icupkg" ]; then
        rm -rf "$h" && mkdir -p "$h"
        (cd "$h" && "$s/configure" "${opts[@]}" && make -j"$JOBS")
    fi
    rm -rf "$t" && mkdir -p "$t/lib" "$t/bin"
    (cd "$t" && "$s/configure" "${opts[@]}" --host=$TRIPLE --with-cross-build="$h" --prefix="$PREFIX" \
        CC=$TRIPLE-gcc-posix CXX=$TRIPLE-g++-posix LDFLAGS="-static-libgcc -static-libstdc++ -Wl,--exclude-libs,ALL" \
        && make -j"$JOBS" -C stubdata && make -j"$JOBS" -C common && make -j"$JOBS" -C data \
        && make -C common install && make -C data install)
    # ICU links its own libraries by import library, which -static would not
    # take: it keeps the threads library as a DLL, shipped beside it. Its
    # DLLs export no symbol of the static compiler runtime (they would clash
    # with the programs' own copy).
    install -Dm644 "$SYSROOT/lib/libwinpthread-1.dll" "$PREFIX/bin/libwinpthread-1.dll"
}

build_jpeg() {
    local b=$WORK/jpeg
    rm -rf "$b"
    cmake -S "$(src libjpeg-turbo)" -B "$b" "${CMAKE_COMMON[@]}" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
        -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF
    cmake --build "$b" -j"$JOBS"
    cmake --install "$b"
}

build_png() {
    local b=$WORK/png
    rm -rf "$b"
    cmake -S "$(src libpng1.6)" -B "$b" "${CMAKE_COMMON[@]}" "${ZLIB_ARGS[@]}" -DPNG_SHARED=OFF -DPNG_STATIC=ON \
        -DPNG_TESTS=OFF
    cmake --build "$b" -j"$JOBS"
    cmake --install "$b"
}

build_opencv() {
    # core and imgproc for the engine, imgcodecs (PNG, JPEG) for the OCR
    # strips of the tests and the bench; everything else off.
    local b=$WORK/opencv
    rm -rf "$b"
    local off=(TIFF WEBP OPENJPEG JASPER OPENEXR IMGCODEC_HDR IMGCODEC_SUNRASTER IMGCODEC_PXM IMGCODEC_PFM
        IPP ITT OPENCL EIGEN LAPACK PROTOBUF ADE QUIRC FFMPEG GSTREAMER DSHOW MSMF DIRECTX WIN32UI VTK GTK QT
        1394 V4L OBSENSOR TBB OPENMP CAROTENE VA VA_INTEL GDAL GDCM IMGCODEC_GIF CUDA OPENVINO HALIDE)
    local args=()
    for f in "${off[@]}"; do args+=(-DWITH_$f=OFF); done
    cmake -S "$(src opencv)" -B "$b" "${CMAKE_COMMON[@]}" "${ZLIB_ARGS[@]}" "${args[@]}" \
        -DBUILD_LIST=core,imgproc,imgcodecs -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF \
        -DBUILD_EXAMPLES=OFF -DBUILD_opencv_apps=OFF -DBUILD_JAVA=OFF -DBUILD_opencv_python3=OFF \
        -DBUILD_ZLIB=OFF -DBUILD_PNG=OFF -DBUILD_JPEG=OFF -DBUILD_TIFF=OFF -DBUILD_WEBP=OFF \
        -DBUILD_OPENJPEG=OFF -DBUILD_JASPER=OFF -DBUILD_OPENEXR=OFF -DWITH_PNG=ON -DWITH_JPEG=ON \
        -DCV_TRACE=OFF -DOPENCV_GENERATE_PKGCONFIG=OFF -DBUILD_DOCS=OFF -DINSTALL_C_EXAMPLES=OFF \
        -DPNG_PNG_INCLUDE_DIR="$PREFIX/include" -DPNG_LIBRARY="$PREFIX/lib/libpng16.a" \
        -DJPEG_INCLUDE_DIR="$PREFIX/include" -DJPEG_LIBRARY="$PREFIX/lib/libjpeg.a"
    cmake --build "$b" -j"$JOBS"
    cmake --install "$b"
}

build_qtbase() {
    # Core, Gui, Widgets and Test as DLLs with the windows, offscreen and
    # minimal platform plugins. The host tools (moc, rcc, uic) are the
    # installed Qt's. The offscreen plugin needs FreeType (the bundled one).
    # Debian's source leaves out the Wintab header: no tablet events. The
    # DirectWrite 3 font database is built only with Direct2D: GDI's serves.
    local b=$WORK/qtbase
    rm -rf "$b"
    cmake -S "$(src qt6-base)" -B "$b" "${CMAKE_COMMON[@]}" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DFEATURE_opengl=OFF -DFEATURE_dynamicgl=OFF -DFEATURE_vulkan=OFF -DFEATURE_dbus=OFF -DFEATURE_sql=OFF -DFEATURE_network=OFF \
        -DFEATURE_xml=OFF -DFEATURE_icu=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF \
        -DFEATURE_openssl=OFF -DFEATURE_zstd=OFF -DFEATURE_glib=OFF -DFEATURE_direct2d=OFF -DFEATURE_directwrite3=OFF \
        -DFEATURE_freetype=ON -DFEATURE_system_freetype=OFF -DFEATURE_harfbuzz=ON -DFEATURE_system_harfbuzz=OFF \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF -DFEATURE_jpeg=OFF \
        -DFEATURE_gif=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_doubleconversion=OFF \
        -DFEATURE_testlib=ON -DFEATURE_sql_sqlite=OFF -DFEATURE_tabletevent=OFF
    cmake --build "$b" -j"$JOBS"
    cmake --install "$b"
}

total_start=$SECONDS
for lib in sqlite protobuf icu jpeg png opencv qtbase; do
    step "$lib"
done
log "all libraries in $PREFIX ($((SECONDS - total_start))s this run)"
rm -rf "$WORK"
touch "$PREFIX/.complete"
echo "$PREFIX"
