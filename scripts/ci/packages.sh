#!/usr/bin/env bash
# The Debian packages as a user meets them: built by CPack for /usr, checked
# by lintian, installed with apt-get (which resolves their dependencies from
# Debian), used from the installed places with no environment at all, then
# purged, after which nothing they installed may be left.
#
# The packages go into the machine's own folders, so the window between the
# install and the purge is kept short, and the purge runs however the stage
# ends.
# Usage: scripts/ci/packages.sh     (HALO_PACKAGES_LIMIT: seconds, default 900;
#                                   HALO_PACKAGES_BUILD: the build folder)
set -euo pipefail

if [ -z "${HALO_PACKAGES_BOUNDED:-}" ]; then
    export HALO_PACKAGES_BOUNDED=1
    exec timeout --kill-after=60 "${HALO_PACKAGES_LIMIT:-900}" bash "$0" "$@"
fi

source "$(dirname "$0")/../lib.sh"

ensure_packages "${HALO_BUILD_PACKAGES[@]}" "${HALO_RELEASE_PACKAGES[@]}"

build=${HALO_PACKAGES_BUILD:-$HALO_ROOT/build/packages}
work=$(mktemp -d)
installed=()
cleanup() {
    local status=$?
    if [ ${#installed[@]} -gt 0 ]; then
        env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=300 "${installed[@]}" >&2 ||
            status=1
    fi
    rm -rf "$work"
    exit $status
}
trap cleanup EXIT
trap 'exit 143' TERM INT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

stage "packages: a release build for /usr, with Debian's build flags"
rm -rf "$build"
# The flags Debian builds its own packages with (hardening among them).
eval "$(dpkg-buildflags --export=sh)"
configure_and_build "$build" -DCMAKE_BUILD_TYPE=Release -DHALO_WERROR=ON -DHALO_BUILD_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr
version=$(cat "$build/VERSION")
(cd "$build" && cpack -G DEB >&2)
mapfile -t debs < <(find "$build" -maxdepth 1 -name '*.deb' | sort)
[ ${#debs[@]} -ge 3 ] || fail "cpack made ${#debs[@]} packages, want at least halocut, libdrhalo, libdrhalo-dev"
packages=()
for deb in "${debs[@]}"; do
    name=$(dpkg-deb -f "$deb" Package)
    packages+=("$name")
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$name: version $(dpkg-deb -f "$deb" Version), want $version"
    dpkg-deb -c "$deb" >"$work/contents"
    grep -q "/usr/share/doc/$name/copyright\$" "$work/contents" || fail "$name: no copyright file"
    echo "$name: $(dpkg-deb -f "$deb" Depends)" >&2
done
has() {
    local name
    for name in "${packages[@]}"; do
        [ "$name" != "$1" ] || return 0
    done
    return 1
}

stage "packages: lintian"
lintian --fail-on error "${debs[@]}" >&2 ||
    fail "lintian reports errors"

# Left over from a run that was killed outright: purged first.
for name in "${packages[@]}"; do
    if [[ $(dpkg-query -W -f='${Status}' "$name" 2>/dev/null) == *installed ]]; then
        echo "note: $name was installed already; purging it first" >&2
        env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=300 "$name" >&2
    fi
done

stage "packages: apt-get install ${packages[*]}"
installed=("${packages[@]}")
env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 \
    "${debs[@]}" >&2
for name in "${packages[@]}"; do
    dpkg -L "$name" >>"$work/listed"
done

stage "packages: the installed files at work, with no environment"
clean() {
    env -i PATH=/usr/bin:/bin "$@"
}
mkdir -p "$work/use"
[ "$(clean halocut --version)" = "halocut $version" ] || fail "halocut --version: $(clean halocut --version)"
cp "$HALO_ROOT/samples/sample.cut" "$HALO_ROOT/samples/sample.PAL" "$work/use/"
(cd "$work/use" && clean halocut convert sample.cut sample.png && clean halocut convert sample.png again.cut) ||
    fail "the installed halocut does not convert the sample"
cmp "$work/use/sample.cut" "$work/use/again.cut" && cmp "$work/use/sample.PAL" "$work/use/again.PAL" ||
    fail "the sample does not come back the same"
# A minimal system may tell dpkg to leave manual pages out.
if grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    echo "note: dpkg here leaves out manual pages (/etc/dpkg/dpkg.cfg.d); man halocut not checked" >&2
else
    [ "$(clean man -w halocut)" = /usr/share/man/man1/halocut.1.gz ] || fail "man -w halocut: $(clean man -w halocut)"
    clean man halocut >"$work/page" 2>&1 || fail "man halocut fails: $(cat "$work/page")"
    grep -q "halocut - convert Dr. Halo CUT images" "$work/page" || fail "man halocut shows no page"
fi
# bash-completion finds the completion by the command's name.
completion=$(clean bash -c 'source /usr/share/bash-completion/bash_completion && __load_completion halocut &&
    complete -p halocut')
[ "$completion" = "complete -F _halocut halocut" ] || fail "bash-completion does not load halocut's: $completion"
ldconfig -p >"$work/cache"
grep -q 'libkova\.so\.1 ' "$work/cache" || fail "the linker's cache does not list libkova.so.1"
if has libdrhalo-dev; then
    [ "$(clean pkg-config --modversion drhalo)" = "$version" ] || fail "pkg-config gives another version"
    module=$(clean pkg-config --variable=module drhalo)
    [ -f "$module" ] || fail "pkg-config's module $module is not there"
    printf '#include <kova.h>\nint main(void) { return kernelOpen == 0; }\n' >"$work/host.c"
    # shellcheck disable=SC2046 # pkg-config's words are the flags
    clean cc -o "$work/host" "$work/host.c" $(clean pkg-config --cflags --libs drhalo) && clean "$work/host" ||
        fail "a program built through pkg-config does not run"
fi
if has python3-halocut; then
    # -s: a user's own site folder (where scripts/run.sh names the build
    # tree) must not stand in for the installed package.
    clean /usr/bin/python3 -s -c '
import sys
import halocut
assert halocut.__file__.startswith("/usr/lib/python3/dist-packages/"), halocut.__file__
import halocut.pillow
from PIL import Image
with Image.open(sys.argv[1]) as image:
    image.load()
    assert image.size == (160, 100), image.size
version = getattr(halocut, "__version__", sys.argv[2])
assert version == sys.argv[2], version
' "$work/use/sample.cut" "$version" || fail "Python does not open the sample through the installed package"
fi
if has gdk-pixbuf-loader-cut; then
    ensure_packages libgdk-pixbuf2.0-bin
    clean gdk-pixbuf-thumbnailer -s 64 "$work/use/sample.cut" "$work/use/thumbnail.png" ||
        fail "gdk-pixbuf-thumbnailer makes no thumbnail of the sample"
    # The PNG's IHDR: width 64 for the 160 x 100 sample.
    [ "$(od -An -tx1 -j16 -N4 "$work/use/thumbnail.png" | tr -d ' ')" = 00000040 ] ||
        fail "the thumbnail is not 64 pixels wide"
fi
if has libvips-module-cut; then
    # Where Debian's libvips loads every module at start, beside its own
    # (vips-magick.so among them): the order against ImageMagick's loader
    # is tested here, where both are loaded.
    moduledir=$(pkg-config --variable=libdir vips)/vips-modules-$(pkg-config --modversion vips | cut -d. -f1,2)
    [ -f "$moduledir/vips-cut.so" ] || fail "the libvips module is not in $moduledir"
    clean vips -l foreign >"$work/vips-classes"
    grep -q 'magickload), .*priority=-100' "$work/vips-classes" ||
        fail "the installed libvips does not list ImageMagick's loader: the order is not tested"
    grep -q 'cutload), .*priority=-50' "$work/vips-classes" || fail "the installed libvips does not list cutload"
    # ImageMagick reads CUT files too, when asked: a CUT file goes to cutload
    # by the loaders' order alone.
    (cd "$work/use" && clean vips magickload sample.cut magick.v) || fail "ImageMagick's loader does not read the sample"
    (cd "$work/use" && clean halocut convert sample.cut halocut.ppm && clean vips copy sample.cut vips.ppm &&
        clean vips copy sample.cut copy.cut) || fail "the installed module does not convert the sample"
    [ "$(cd "$work/use" && clean vipsheader -f vips-loader sample.cut)" = cutload ] ||
        fail "with ImageMagick's loader loaded, the sample does not go to cutload"
    cmp <(tail -c 48000 "$work/use/halocut.ppm") <(tail -c 48000 "$work/use/vips.ppm") ||
        fail "vips copy does not give halocut's pixels"
    cmp "$work/use/copy.cut" "$work/use/sample.cut" && cmp "$work/use/copy.PAL" "$work/use/sample.PAL" ||
        fail "vips copy of the sample to CUT does not keep its indices and PAL"
fi
if has halocut && has cut-mime-info; then
    # As GNOME's file manager makes it: the thumbnailer entry in the factory's
    # sandbox, which shows halocut only under /usr, and the image without its
    # PAL file (so grey).
    mkdir -p "$work/home"
    clean env HOME="$work/home" GSETTINGS_BACKEND=memory /usr/bin/python3 "$HALO_ROOT/desktop/gnome_thumbnail.py" \
        "$work/use/sample.cut" 128 80 grey >&2 ||
        fail "GNOME's thumbnail factory makes no thumbnail of the sample"
fi

if has gimp-plugin-cut; then
    plugin=$(clean gimptool-2.0 --gimpplugindir)/plug-ins/file-cut/file-cut
    [ -x "$plugin" ] || fail "the GIMP plug-in is not at $plugin"
    # GIMP headless with a profile of its own, which finds the installed
    # plug-in where GIMP looks by itself: the sample opened, saved as PNG by
    # GIMP and exported as CUT + PAL again. halocut's CUT of GIMP's PNG and
    # the export are the sample, byte for byte.
    mkdir -p "$work/gimp/home"
    cp "$HALO_ROOT/samples/sample.cut" "$HALO_ROOT/samples/sample.PAL" "$work/gimp/"
    gimp_clean() {
        clean env HOME="$work/gimp/home" GIMP2_DIRECTORY="$work/gimp/profile" "$@"
    }
    gimp_clean bash "$HALO_ROOT/gimp/make_profile.sh" "$work/gimp/profile" >&2 ||
        fail "GIMP does not find the installed plug-in"
    (cd "$work/gimp" && gimp_clean timeout 120 gimp -i -d -f -b '
(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE "sample.cut" "sample.cut")))
       (layer (aref (cadr (gimp-image-get-layers image)) 0)))
  (file-png-save RUN-NONINTERACTIVE image layer "gimp.png" "gimp.png" 0 9 0 0 0 0 0)
  (file-cut-save RUN-NONINTERACTIVE image layer "again.cut" "again.cut")
  (gimp-image-delete image))' -b '(gimp-quit 0)' >&2) || fail "GIMP fails on the sample"
    cmp "$work/gimp/sample.cut" "$work/gimp/again.cut" && cmp "$work/gimp/sample.PAL" "$work/gimp/again.PAL" ||
        fail "GIMP's export of the sample is not the sample"
    (cd "$work/gimp" && clean halocut convert gimp.png png.cut) || fail "halocut does not convert GIMP's PNG"
    cmp "$work/gimp/sample.cut" "$work/gimp/png.cut" && cmp "$work/gimp/sample.PAL" "$work/gimp/png.PAL" ||
        fail "GIMP does not open the sample with its pixels and palette"
fi

stage "packages: apt-get purge"
env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=300 "${packages[@]}" >&2
installed=()
# Every file is gone; a folder stays only if another package holds it.
left=0
while IFS= read -r path; do
    [ "$path" != /. ] || continue
    [ -e "$path" ] || [ -L "$path" ] || continue
    if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then
        continue
    fi
    echo "left behind: $path" >&2
    left=$((left + 1))
done < <(sort -u "$work/listed")
[ $left -eq 0 ] || fail "$left installed paths are still there after the purge"
ldconfig -p >"$work/cache"
if grep -q 'libkova\.so\.1 ' "$work/cache"; then
    fail "the linker's cache still lists libkova.so.1"
fi
echo "packages: ${packages[*]} $version built, lintian-clean, installed, used and purged"
