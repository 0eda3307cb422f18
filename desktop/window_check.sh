#!/usr/bin/env bash
# A real window: Debian's eog and gwenview open a CUT image from an installed
# tree under Xvfb, started as a double-click starts them (gio open: the
# file's MIME type, then the default application for it), and the screen,
# captured to PNG, must show the image's pixels exactly.
#
# Both read the file's bytes and hand them on (eog to a GdkPixbufLoader,
# gwenview to QImageReader on a QBuffer): the loaders get no name to find the
# PAL file by, and the image shows in the grey default, as halocut converts
# the image without its palette.
#
# Usage: desktop/window_check.sh PREFIX FIND_ON_SCREEN VIEWER...
#   PREFIX           a tree made by cmake --install (halocut, the loader, the plugins, the MIME type)
#   FIND_ON_SCREEN   the build's find_on_screen
#   VIEWER           eog, gwenview
# HALO_WINDOW_SECONDS: how long each viewer has to show the image (default 60).
# Needs xvfb, imagemagick (import), dbus, libglib2.0-bin (gio) and the viewers.
set -euo pipefail

prefix=$(cd "$1" && pwd)
finder=$2
shift 2
seconds=${HALO_WINDOW_SECONDS:-60}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

# The work folder and the display; each viewer runs in a process group of
# its own (window_pid), which ends with it.
source "$source_dir/scripts/display.sh"

# ---- the installed tree, with the cache updates the README names ----------

export XDG_DATA_DIRS="$prefix/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
update-mime-database "$prefix/share/mime"
loader=$(find "$prefix" -name libpixbufloader-cut.so | head -n 1)
qt5_plugin=$(find "$prefix" -path '*qt5/plugins/imageformats/libqcut.so' | head -n 1)
[ -n "$loader" ] && [ -n "$qt5_plugin" ] || { echo "no loader or Qt 5 plugin under $prefix" >&2; exit 1; }
query_loaders=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)
system_loaders=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)
export GDK_PIXBUF_MODULE_FILE="$(dirname "$loader")/../loaders.cache"
"$query_loaders" "$system_loaders"/*.so "$loader" > "$GDK_PIXBUF_MODULE_FILE"
export QT_PLUGIN_PATH="$(dirname "$(dirname "$qt5_plugin")")"

# A fresh user: no settings, no caches, no thumbnails of other runs.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# The image, with its palette beside it, and what the viewers must show:
# halocut's PNG of it without the palette.
mkdir -p "$work/images" "$work/grey"
cp "$source_dir/samples/sample.cut" "$source_dir/samples/sample.PAL" "$work/images/"
cp "$source_dir/samples/sample.cut" "$work/grey/"
"$prefix/bin/halocut" convert -q "$work/grey/sample.cut" "$work/grey.png"

[ "$(gio info -a standard::content-type "$work/images/sample.cut" | awk '/content-type/ {print $2}')" = image/x-halo-cut ] ||
    { echo "the installed MIME type is not found" >&2; exit 1; }

# ---- the display -------------------------------------------------------------

start_display

# ---- each viewer ---------------------------------------------------------------

status=0
for viewer in "$@"; do
    case $viewer in
        eog) desktop_file=org.gnome.eog.desktop want=$work/grey.png ;;
        gwenview) desktop_file=org.kde.gwenview.desktop want=$work/grey.png ;;
        *) echo "unknown viewer: $viewer" >&2; exit 2 ;;
    esac
    # What the README tells users to do to make it the default for CUT files.
    gio mime image/x-halo-cut "$desktop_file" >/dev/null
    started=$(date +%s%N)
    # gio open starts the viewer and returns; the session bus stays until
    # the whole group is ended below.
    setsid dbus-run-session -- bash -c 'gio open "$1" && exec sleep infinity' open "$work/images/sample.cut" \
        >"$work/$viewer.log" 2>&1 &
    window_pid=$!
    shown=
    deadline=$(( $(date +%s) + seconds ))
    while [ "$(date +%s)" -lt "$deadline" ]; do
        sleep 0.5
        import -window root "$work/screen.png" 2>/dev/null || continue
        if result=$("$finder" "$work/screen.png" "$want"); then
            shown=$result
            break
        fi
    done
    elapsed=$(( ($(date +%s%N) - started) / 1000000 ))
    if [ -n "$shown" ]; then
        printf '%s: the image is %s, %d.%03d s after the open\n' "$viewer" "$shown" $((elapsed / 1000)) $((elapsed % 1000))
        cp "$work/screen.png" "${HALO_WINDOW_SCREENSHOTS:-$work}/$viewer.png" 2>/dev/null || true
    else
        echo "$viewer: the image did not appear within ${seconds}s (${result:-no capture})" >&2
        cp "$work/screen.png" "${HALO_WINDOW_SCREENSHOTS:-$work}/$viewer-failed.png" 2>/dev/null || true
        tail -n 20 "$work/$viewer.log" >&2
        status=1
    fi
    kill -- "-$window_pid" 2>/dev/null || true
    wait "$window_pid" 2>/dev/null || true
    window_pid=
done
exit "$status"
