#!/usr/bin/env bash
# The 64-bit Windows module: drhalo.dll and kova.dll cross-built with
# MinGW-w64 in build/windows, their export and import tables checked, then
# the cross-built test suite and halocut.exe run under Wine against the two
# DLLs, in a fresh Wine prefix that is removed afterwards. Last, the release
# zip of halocut.exe, the DLLs and the licence, build/windows/halocut-VERSION-
# windows-x86_64.zip, checked by running what it unpacks to.
# Usage: scripts/ci/windows.sh      (HALO_WINDOWS_LIMIT: seconds, default 1200;
#                                   HALO_WINDOWS_BUILD: the build folder)
set -euo pipefail

# The whole stage is bounded: a hung Wine must not eat the CI job's time.
if [ -z "${HALO_WINDOWS_BOUNDED:-}" ]; then
    export HALO_WINDOWS_BOUNDED=1
    exec timeout --kill-after=30 "${HALO_WINDOWS_LIMIT:-1200}" bash "$0" "$@"
fi

source "$(dirname "$0")/../lib.sh"

# clang compiles the structured-exception scope of fltLoad, which g++ cannot.
ensure_packages cmake ninja-build googletest g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 clang wine wine64 \
    dpkg-dev libz-mingw-w64-dev

build=${HALO_WINDOWS_BUILD:-$HALO_ROOT/build/windows}

# libpng and libdeflate for halocut.exe, from Debian's source packages. Without a reachable
# source archive the Windows halocut is built without PNG support (it then
# refuses PNG in words, and the checks below expect that), rather than
# failing the whole stage.
png_options=()
halocut_png=0
if bash "$HALO_ROOT/scripts/mingw_libs.sh" "$build-libs" >"$build-libs.options"; then
    mapfile -t png_options <"$build-libs.options"
    halocut_png=1
else
    echo "warning: libpng or libdeflate for Windows could not be fetched or built; halocut.exe is built without PNG" >&2
fi

stage "Windows: cross-building drhalo.dll, kova.dll, halocut.exe and the test suite"
configure_and_build "$build" -DCMAKE_TOOLCHAIN_FILE="$HALO_ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALO_WERROR=ON -DHALO_BUILD_TESTS=ON "${png_options[@]}"

stage "Windows: export and import tables"
objdump=x86_64-w64-mingw32-objdump
"$objdump" -p "$build/bin/drhalo.dll" | sed -n '/^Export Address Table -- /,/^$/p;/^\[Ordinal\/Name Pointer\] Table/,/^$/p' >&2
"$objdump" -p "$build/bin/drhalo.dll" | sed -n '/DLL Name: kova.dll/,/^$/p' >&2
bash "$HALO_ROOT/tests/filter/windows_module_tables.sh" "$objdump" "$build/bin/drhalo.dll" "$build/bin/kova.dll" >&2

# A prefix of our own: nothing of the machine's Wine set-up, and no dialogs
# offering to install Mono or Gecko. One persistent wineserver serves every
# program of the run instead of starting anew for each; the prefix's
# services start with it, during wineboot, so that they hold no pipe of a
# test (ctest would wait for those to close).
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/halo-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

stage "Windows: a fresh Wine prefix"
wineserver -p </dev/null >/dev/null 2>&1
timeout 300 wine wineboot --init </dev/null >/dev/null 2>&1

stage "Windows: the test suite under Wine"
run_ctest "$build" --timeout 600

stage "Windows: halocut.exe under Wine"
# The reference PPM comes from the Linux build of halocut: the same file
# through the same filter must give the same bytes on both systems.
linux_build=${HALO_LINUX_BUILD:-$HALO_ROOT/build/test}
if [ ! -x "$linux_build/bin/halocut" ]; then
    linux_build=$HALO_ROOT/build/halocut-win-linux
    cmake -S "$HALO_ROOT" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALO_BUILD_TESTS=OFF >&2
    cmake --build "$linux_build" --parallel "$HALO_JOBS" --target halocut >&2
fi
HALOCUT_EXE="$build/bin/halocut.exe" HALOCUT_LINUX="$linux_build/bin/halocut" HALOCUT_PNG=$halocut_png \
    bash "$HALO_ROOT/tests/halocut/windows_halocut.sh"


stage "Windows: the zip of halocut.exe, its DLLs and the licence"
# What the install puts in the programs' folder for the tool and the
# libraries, with the licence: halocut.exe finds the module beside it.
version=$(cat "$build/VERSION")
name=halocut-$version-windows-x86_64
zip=$build/$name.zip
staging=$(mktemp -d "${TMPDIR:-/tmp}/halo-zip.XXXXXX")
trap 'cleanup; rm -rf "$staging"' EXIT
for component in runtime tool; do
    cmake --install "$build" --component "$component" --prefix "$staging/prefix" --strip >&2
done
mkdir "$staging/$name"
cp "$staging/prefix/bin/"* "$staging/$name/"
cp "$HALO_ROOT/LICENSE" "$staging/$name/LICENSE.txt"
rm -f "$zip"
(cd "$staging" && cmake -E tar cf "$zip" --format=zip "$name")
# Unpacked somewhere new, the zip's halocut.exe works on its own.
mkdir "$staging/unpacked"
(cd "$staging/unpacked" && cmake -E tar xf "$zip")
unpacked=$staging/unpacked/$name
ls -l "$unpacked" >&2
[ -f "$unpacked/LICENSE.txt" ] || { echo "FAIL: no LICENSE.txt in $zip" >&2; exit 1; }
[ "$(wine "$unpacked/halocut.exe" --version </dev/null | tr -d '\r')" = "halocut $version" ] ||
    { echo "FAIL: the zip's halocut.exe does not give version $version" >&2; exit 1; }
wine "$unpacked/halocut.exe" convert "$(winepath -w "$HALO_ROOT/samples/sample.cut")" - </dev/null >"$staging/sample.ppm"
"$linux_build/bin/halocut" convert "$HALO_ROOT/samples/sample.cut" - >"$staging/linux.ppm"
cmp "$staging/sample.ppm" "$staging/linux.ppm" ||
    { echo "FAIL: the zip's halocut.exe converts the sample otherwise than Linux's halocut" >&2; exit 1; }
echo "Windows zip: $zip" >&2
