#!/usr/bin/env bash
# cmake --install gives another host what it needs: halocut runs from the
# installed tree, and hosts built against the installed host library, a C
# one through pkg-config and C++ ones through find_package(drhalo), probe
# and load the sample image with the module installed beside the library,
# or with the filter linked in.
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
/* A C host of its own: the host library loads the module installed beside
 * it, probes the image and loads it whole. */
#include <stdio.h>

#include "drhalo/host.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    drhalo_result* error = NULL;
    drhalo_module* module = drhalo_module_load(NULL, &error);
    if (module == NULL) {
        fprintf(stderr, "%s\n", drhalo_result_description(error));
        drhalo_result_free(error);
        return 1;
    }
    drhalo_result* image = drhalo_load_file(module, argv[1], DRHALO_DEFAULT_MAX_PIXELS, NULL, 0);
    int status = drhalo_result_status(image);
    if (status == DRHALO_OK) {
        const unsigned char* indices = drhalo_result_indices(image);
        unsigned long sum = 0;
        for (unsigned i = 0; i < drhalo_result_width(image) * drhalo_result_height(image); ++i) {
            sum += indices[i];
        }
        printf("%u x %u palette %d sum %lu\n", drhalo_result_width(image), drhalo_result_height(image),
               drhalo_result_palette_status(image), sum);
    } else {
        fprintf(stderr, "%s\n", drhalo_result_description(image));
    }
    drhalo_result_free(image);
    drhalo_module_free(module);
    return status == DRHALO_OK ? 0 : 1;
}
HOST

cat > "$work/host.cpp" <<'HOST'
// A C++ host of its own: probe and load through the host library, then the
// image saved again in memory must give the file's own bytes.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "drhalo/host.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
#if defined(HOST_LINKED)
    const drhalo::Module module = drhalo::Module::linked();
#else
    auto loaded = drhalo::Module::load();
    if (!loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().describe().c_str());
        return 1;
    }
    const drhalo::Module module = loaded.value();
#endif
    const auto info = drhalo::probe(module, drhalo::Source::file(argv[1]));
    const auto image = drhalo::loadImage(module, drhalo::Source::file(argv[1]));
    if (!info || !image) {
        std::fprintf(stderr, "%s\n", (info ? image.error() : info.error()).describe().c_str());
        return 1;
    }
    const auto saved = drhalo::saveImageToMemory(module, image.value());
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::printf("%u x %u %s %s\n", info->width, info->height, drhalo::statusWord(info->paletteStatus),
                saved && saved->cut == bytes ? "same bytes" : "other bytes");
    return 0;
}
HOST

stage "a C host built through pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$work/host-pc" "$work/host.c" $(pkg-config --cflags --libs drhalo-host) \
    -Wl,-rpath,"$prefix/lib"
"$work/host-pc" "$HALO_ROOT/samples/sample.cut" | tee "$work/host-pc.out"
grep -q '^160 x 100 palette 0 sum [0-9]' "$work/host-pc.out"

stage "C++ hosts built through find_package(drhalo): the shared library and the linked filter"
mkdir -p "$work/cmake-host"
cp "$work/host.cpp" "$work/cmake-host/host.cpp"
cat > "$work/cmake-host/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(host CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(drhalo 1 REQUIRED)
add_executable(host host.cpp)
target_link_libraries(host PRIVATE drhalo::host)
add_executable(host-linked host.cpp)
target_link_libraries(host-linked PRIVATE drhalo::linked)
target_compile_definitions(host-linked PRIVATE HOST_LINKED)
CMAKE
cmake -S "$work/cmake-host" -B "$work/cmake-host/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >&2
cmake --build "$work/cmake-host/build" >&2
for host in host host-linked; do
    [ "$("$work/cmake-host/build/$host" "$HALO_ROOT/samples/sample.cut")" = "160 x 100 found same bytes" ]
done
echo "install check passed: halocut, and hosts through pkg-config and find_package"

python_dir=$(sed -n 's/^HALO_PYTHON_INSTALL_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ -n "$python_dir" ]; then
    stage "the installed Python package, from another folder"
    # Installed for /usr/local, the package is where Debian's python3 looks.
    /usr/bin/python3 -c 'import sys; sys.exit("/usr/local/'"$python_dir"'" not in sys.path)'
    (cd "$work" && PYTHONPATH="$prefix/$python_dir" /usr/bin/python3 -c '
import sys, halocut, halocut.pillow
from PIL import Image
assert halocut.__file__.startswith(sys.argv[1]), halocut.__file__
print("halocut", halocut.__version__, Image.open(sys.argv[2]).size, halocut.probe(sys.argv[2]).palette_status)
' "$prefix/$python_dir" "$HALO_ROOT/samples/sample.cut")
    # The python component alone: the package and its own documentation,
    # nothing of the runtime.
    cmake --install "$build" --component python --prefix "$work/python-only" >&2
    [ -z "$(find "$work/python-only" -type f ! -path "*/$python_dir/halocut/*" \
        ! -path "*/share/doc/python3-halocut/*")" ]
    echo "install check passed: the Python package"
fi
