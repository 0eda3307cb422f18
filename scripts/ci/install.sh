#!/usr/bin/env bash
# cmake --install gives another host what it needs: halocut runs from the
# installed tree, and a host built against the installed headers, through
# pkg-config and through find_package(drhalo), loads the module with dlopen
# and probes the sample image with it.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

build="$HALO_ROOT/build/install-check"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

configure_and_build "$build" -DCMAKE_BUILD_TYPE=Release -DHALO_BUILD_TESTS=OFF -DHALO_WERROR=ON
cmake --install "$build" --prefix "$prefix" >&2
# The tree is relocatable: everything must work after a move.
mv "$prefix" "$work/moved"
prefix="$work/moved"

stage "installed halocut converts the sample both ways"
"$prefix/bin/halocut" --version
"$prefix/bin/halocut" convert "$HALO_ROOT/samples/sample.cut" "$work/sample.png"
"$prefix/bin/halocut" convert "$work/sample.png" "$work/again.cut"
cmp "$HALO_ROOT/samples/sample.cut" "$work/again.cut"
cmp "$HALO_ROOT/samples/sample.PAL" "$work/again.PAL"

cat > "$work/host.c" <<'HOST'
/* A host of its own: the kernel opens the file, the module probes it. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "drhalo_exports.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    void* module = dlopen(argv[1], RTLD_NOW);
    if (module == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    FilterEntry info = (FilterEntry)dlsym(module, "fltInfo");
    KovaChar path[512];
    size_t i = 0;
    for (; argv[2][i] != 0 && i + 1 < sizeof path / sizeof path[0]; ++i) {
        path[i] = (KovaChar)(unsigned char)argv[2][i]; /* an ASCII path */
    }
    path[i] = 0;
    FileHandle handle = kernelOpen(path, KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
    unsigned char request[INFO_REQUEST_SIZE] = {0};
    unsigned char fileInfo[FILE_INFO_SIZE] = {0};
    void* fileInfoAddress = fileInfo;
    memcpy(request + INFO_REQUEST_FILE_HANDLE, &handle, sizeof handle);
    memcpy(request + INFO_REQUEST_FILE_INFO, &fileInfoAddress, sizeof fileInfoAddress);
    ResultCode result = info(request);
    kernelClose(handle);
    unsigned width = 0, height = 0;
    memcpy(&width, fileInfo + FILE_INFO_WIDTH, 4);
    memcpy(&height, fileInfo + FILE_INFO_HEIGHT, 4);
    printf("%d %u x %u\n", result, width, height);
    return result == RESULT_SUCCESS ? 0 : 1;
}
HOST

stage "a host built through pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
module=$(pkg-config --variable=module drhalo)
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$work/host-pc" "$work/host.c" $(pkg-config --cflags --libs drhalo) \
    -ldl -Wl,-rpath,"$prefix/lib"
[ "$("$work/host-pc" "$module" "$HALO_ROOT/samples/sample.cut")" = "1 160 x 100" ]

stage "a host built through find_package(drhalo)"
mkdir -p "$work/cmake-host"
cp "$work/host.c" "$work/cmake-host/host.c"
cat > "$work/cmake-host/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(host C)
find_package(drhalo 1 REQUIRED)
add_executable(host host.c)
target_link_libraries(host PRIVATE drhalo::kova ${CMAKE_DL_LIBS})
target_compile_definitions(host PRIVATE MODULE_PATH="$<TARGET_FILE:drhalo::drhalo>")
CMAKE
cmake -S "$work/cmake-host" -B "$work/cmake-host/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >&2
cmake --build "$work/cmake-host/build" >&2
[ "$("$work/cmake-host/build/host" "$prefix/lib/libdrhalo.so" "$HALO_ROOT/samples/sample.cut")" = "1 160 x 100" ]
echo "install check passed: halocut, pkg-config and find_package hosts"
