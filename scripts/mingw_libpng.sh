#!/usr/bin/env bash
# Builds a static libpng for the 64-bit Windows target, so that halocut.exe
# reads and writes PNG files: Debian has zlib for MinGW-w64
# (libz-mingw-w64-dev) but no libpng, so libpng comes from Debian's own
# source package, fetched and checked by apt and patched by dpkg-source,
# built with the project's MinGW-w64 toolchain file.
#
# apt works with source lists, package lists and a cache of its own under
# DIR, made from the machine's own entries: the machine's apt set-up is not
# changed.
#
# Usage: scripts/mingw_libpng.sh DIR
# Installs into DIR/root and prints the CMake options that name the library
# for the Windows build, one a line, on standard output (progress goes to
# standard error). A second run reuses what is there.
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

ensure_packages dpkg-dev libz-mingw-w64-dev g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 cmake ninja-build

if [ ! -f "$root/lib/libpng16.a" ]; then
    apt_dir=$out/apt
    rm -rf "$apt_dir" "$out/src" "$out/build"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts" "$out/src"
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
    apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
        -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")

    stage "libpng for Windows: Debian's source package"
    apt-get "${apt_options[@]}" update -q >&2
    # Newest first; a version that the archive lists but cannot serve (a
    # security update not yet mirrored) gives way to the next.
    source_dir=
    for version in $(apt-cache "${apt_options[@]}" showsrc libpng1.6 | sed -n 's/^Version: //p' | sort -Vru); do
        rm -rf "$out/src" && mkdir -p "$out/src"
        if (cd "$out/src" && apt-get "${apt_options[@]}" source -q "libpng1.6=$version" >&2); then
            source_dir=$(find "$out/src" -mindepth 1 -maxdepth 1 -type d -name 'libpng1.6-*' | head -n 1)
            [ -n "$source_dir" ] && break
        fi
    done
    [ -n "$source_dir" ] || { echo "no source package of libpng1.6 could be fetched" >&2; exit 1; }

    stage "libpng for Windows: cross-building $(basename "$source_dir")"
    cmake -S "$source_dir" -B "$out/build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$HALO_ROOT/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$root" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
        -DZLIB_LIBRARY="$mingw/lib/libz.a" -DZLIB_INCLUDE_DIR="$mingw/include" >&2
    cmake --build "$out/build" --parallel "$HALO_JOBS" >&2
    cmake --install "$out/build" >&2
fi

# Static zlib too: halocut.exe then needs no zlib1.dll beside it.
echo "-DPNG_LIBRARY=$root/lib/libpng16.a"
echo "-DPNG_PNG_INCLUDE_DIR=$root/include"
echo "-DZLIB_LIBRARY=$mingw/lib/libz.a"
echo "-DZLIB_INCLUDE_DIR=$mingw/include"
