#!/usr/bin/env bash
# The Linux desktop as users get it: the build with every desktop piece (the
# configure step fails if one is skipped), their tests, cmake --install to a
# prefix with the cache updates the README names, the loader and the plugins
# tested again from the installed tree, the installed thumbnailer entry run
# as a file manager runs it, and the real-window check: eog and gwenview
# under Xvfb show the image.
#
# HALO_DESKTOP_WINDOW=0 leaves the window check out, and the viewers'
# packages it installs (xvfb, eog, gwenview and KDE's libraries).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

window=${HALO_DESKTOP_WINDOW:-1}
packages=("${HALO_BUILD_PACKAGES[@]}" "${HALO_TEST_PACKAGES[@]}" "${HALO_DESKTOP_PACKAGES[@]}")
if [ "$window" = 1 ]; then
    packages+=("${HALO_WINDOW_PACKAGES[@]}")
fi
ensure_packages "${packages[@]}"

# The normal test stage's build, with every desktop piece.
test_build_label desktop -DHALO_DESKTOP_REQUIRED=ON
dir=$HALO_TEST_BUILD

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
stage "cmake --install to a prefix, and the cache updates"
cmake --install "$dir" --prefix "$prefix" >&2
for installed in share/mime/packages/halocut.xml share/thumbnailers/halocut.thumbnailer bin/halocut; do
    [ -e "$prefix/$installed" ] || { echo "not installed: $installed" >&2; exit 1; }
done
moduledir=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)
loader=$(find "$prefix" -name libpixbufloader-cut.so)
[ "$(dirname "$loader")" = "$prefix/${moduledir#/usr/}" ] || { echo "loader not where GdkPixbuf looks: $loader" >&2; exit 1; }
update-mime-database "$prefix/share/mime"
"$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)" "$moduledir"/*.so "$loader" > "$work/loaders.cache"

stage "the loader and the plugins from the installed tree"
GDK_PIXBUF_MODULE_FILE=$work/loaders.cache XDG_DATA_HOME=$prefix/share \
    timeout 300 "$dir/bin/pixbuf_loader_test" --gtest_brief=1
for qt in 5 6; do
    plugins=$(dirname "$(dirname "$(find "$prefix" -path "*qt$qt/plugins/imageformats/libqcut.so")")")
    QT_PLUGIN_PATH=$plugins timeout 300 "$dir/bin/qt${qt}_plugin_test" --gtest_brief=1
done

stage "the installed thumbnailer entry, run as a file manager runs it"
cp "$HALO_ROOT/samples/sample.cut" "$HALO_ROOT/samples/sample.PAL" "$work/"
exec_line=$(sed -n 's/^Exec=//p' "$prefix/share/thumbnailers/halocut.thumbnailer")
exec_line=${exec_line//%s/256}
exec_line=${exec_line//%i/$work/sample.cut}
exec_line=${exec_line//%o/$work/thumbnail.png}
read -r -a command <<<"$exec_line"
[ "${command[0]}" = "$prefix/bin/halocut" ] || { echo "Exec= names ${command[0]}" >&2; exit 1; }
timeout 60 "${command[@]}"
size=$(identify -format '%m %w x %h' "$work/thumbnail.png")
[ "$size" = "PNG 160 x 100" ] || { echo "the thumbnail is $size, not a PNG of 160 x 100" >&2; exit 1; }

if [ "$window" = 1 ]; then
    stage "real windows under Xvfb: eog and gwenview"
    timeout 300 bash "$HALO_ROOT/desktop/window_check.sh" "$prefix" "$dir/bin/find_on_screen" eog gwenview
fi
echo "desktop stage passed"
