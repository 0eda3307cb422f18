#!/usr/bin/env bash
# Builds static libraries for the 64-bit Windows target that Debian has no
# MinGW-w64 build of, so that halocut.exe reads and writes PNG files as the
# Linux build does: libpng, and libdeflate (the PNG writer's compressor of
# small images, whose version fixes their bytes). Debian has zlib for
# MinGW-w64 (libz-mingw-w64-dev); the others come from Debian's own source
# packages, fetched and checked by apt and patched by dpkg-source, built
# with the project's MinGW-w64 toolchain (libpng with its CMake build and
# the toolchain file, libdeflate with its Makefile and the cross compiler).
#
# apt works with source lists, package lists and a cache of its own under
# DIR, made from the machine's own entries: the machine's apt set-up is not
# changed.
#
# Usage: scripts/mingw_libs.sh DIR
# Installs into DIR/root and prints the CMake options that name the
# libraries for the Windows build, one a line, on standard output (progress
# goes to standard error). A second run reuses what is there.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

if [ $# -ne 1 ]; then
    echo "usage: $0 DIR" >&2
    exit 2
fi
mkdir -p "$1"
out=$(cd "$1" && pwd)
root=$out/root
mingw=/usr/x86_64-w64-mingw32

ensure_packages dpkg-dev make libz-mingw-w64-dev g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 cmake \
    ninja-build

apt_dir=$out/apt
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")
apt_ready=

# fetch_source PACKAGE: unpacks Debian's source package PACKAGE under
# DIR/src/PACKAGE and sets source_dir to the folder it is in.
fetch_source() {
    local package=$1 version
    source_dir=
    if [ -z "$apt_ready" ]; then
        rm -rf "$apt_dir"
        mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
        # The machine's own package entries, as source entries.
        : >"$apt_dir/sources.list"
        if [ -f /etc/apt/sources.list ]; then
            sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list >"$apt_dir/sources.list"
        fi
        for file in /etc/apt/sources.list.d/*.sources; do
            [ -e "$file" ] || continue
            sed 's/^Types: deb$/Types: deb-src/' "$file" >"$apt_dir/parts/$(basename "$file")"
        done
        for file in /etc/apt/sources.list.d/*.list; do
            [ -e "$file" ] || continue
            sed -n 's/^deb \(.*\)$/deb-src \1/p' "$file" >"$apt_dir/parts/$(basename "$file")"
        done
        apt-get "${apt_options[@]}" update -q >&2
        apt_ready=1
    fi
    # Newest first; a version that the archive lists but cannot serve (a
    # security update not yet mirrored) gives way to the next.
    for version in $(apt-cache "${apt_options[@]}" showsrc "$package" | sed -n 's/^Version: //p' | sort -Vru); do
        rm -rf "$out/src/$package" && mkdir -p "$out/src/$package"
        if (cd "$out/src/$package" && apt-get "${apt_options[@]}" source -q "$package=$version" >&2); then
            source_dir=$(find "$out/src/$package" -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -n 1)
            [ -n "$source_dir" ] && break
        fi
    done
    [ -n "$source_dir" ] || { echo "no source package of $package could be fetched" >&2; exit 1; }
}

if [ ! -f "$root/lib/libpng16.a" ]; then
    stage "libpng for Windows: Debian's source package"
    fetch_source libpng1.6
    stage "libpng for Windows: cross-building $(basename "$source_dir")"
    rm -rf "$out/build"
    cmake -S "$source_dir" -B "$out/build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$HALO_ROOT/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$root" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
        -DZLIB_LIBRARY="$mingw/lib/libz.a" -DZLIB_INCLUDE_DIR="$mingw/include" >&2
    cmake --build "$out/build" --parallel "$HALO_JOBS" >&2
    cmake --install "$out/build" >&2
fi

if [ ! -f "$root/lib/libdeflatestatic.a" ]; then
    stage "libdeflate for Windows: Debian's source package"
    fetch_source libdeflate
    stage "libdeflate for Windows: cross-building $(basename "$source_dir")"
    # Its Makefile names a Windows build's static library libdeflatestatic.lib;
    # only the library is built, not the programs.
    make -C "$source_dir" -j "$HALO_JOBS" CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar \
        CFLAGS="-O2" libdeflatestatic.lib >&2
    mkdir -p "$root/lib" "$root/include"
    cp "$source_dir/libdeflate.h" "$root/include/"
    cp "$source_dir/libdeflatestatic.lib" "$root/lib/libdeflatestatic.a"
fi

# Static zlib too: halocut.exe then needs no zlib1.dll beside it.
echo "-DPNG_LIBRARY=$root/lib/libpng16.a"
echo "-DPNG_PNG_INCLUDE_DIR=$root/include"
echo "-DZLIB_LIBRARY=$mingw/lib/libz.a"
echo "-DZLIB_INCLUDE_DIR=$mingw/include"
echo "-DLIBDEFLATE_LIBRARY=$root/lib/libdeflatestatic.a"
echo "-DLIBDEFLATE_INCLUDE_DIR=$root/include"
