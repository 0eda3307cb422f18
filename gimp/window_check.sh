#!/usr/bin/env bash
# A real window: GIMP under Xvfb opens the sample CUT image given on its
# command line, as a user opens it, through the file-cut plug-in in
# PLUG_INS (a folder of plug-in folders; "" for the installed plug-ins),
# and the screen, captured to PNG, must show the image's pixels as halocut
# converts it with its palette, at 100 %. The layer's edge is drawn over
# the image's outermost pixels, so the inside of the image is looked for.
#
# Usage: gimp/window_check.sh PLUG_INS FIND_ON_SCREEN HALOCUT [SCREENSHOT]
#   SCREENSHOT   where to keep the captured screen (the README's picture)
# HALO_WINDOW_SECONDS: how long GIMP has to show the image (default 90).
# Needs xvfb, imagemagick (import, convert) and gimp.
set -euo pipefail

plugins=$1
finder=$2
halocut=$3
keep=${4:-}
seconds=${HALO_WINDOW_SECONDS:-90}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

work=$(mktemp -d)
xvfb_pid=
gimp_pid=
cleanup() {
    # GIMP runs in a process group of its own, with its plug-ins.
    if [ -n "$gimp_pid" ]; then kill -- "-$gimp_pid" 2>/dev/null || true; fi
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A fresh user, and a profile of its own that finds the plug-in.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
mkdir -p "$HOME"
bash "$source_dir/gimp/make_profile.sh" "$work/profile" "$plugins" >&2
export GIMP2_DIRECTORY="$work/profile"

mkdir -p "$work/images"
cp "$source_dir/samples/sample.cut" "$source_dir/samples/sample.PAL" "$work/images/"
"$halocut" convert -q "$work/images/sample.cut" "$work/sample.png"
# Two pixels in from each edge.
convert "$work/sample.png" -crop 156x96+2+2 +repage "$work/inside.png"

exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
display=
for _ in $(seq 100); do
    read -r -t 0.1 display <&"$display_fd" && break
done
[ -n "$display" ] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$display"

setsid gimp --no-splash "$work/images/sample.cut" >"$work/gimp.log" 2>&1 </dev/null &
gimp_pid=$!
deadline=$((SECONDS + seconds))
while :; do
    sleep 2
    if import -window root "$work/screen.png" 2>/dev/null && "$finder" "$work/screen.png" "$work/inside.png" >"$work/found" 2>&1; then
        echo "GIMP shows the sample: $(cat "$work/found")" >&2
        break
    fi
    if ! kill -0 "$gimp_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
        echo "GIMP does not show the sample: $(cat "$work/found" 2>/dev/null)" >&2
        cat "$work/gimp.log" >&2
        exit 1
    fi
done
if [ -n "$keep" ]; then
    # Once the rest of the window has settled too.
    sleep 5
    import -window root "$keep"
fi
