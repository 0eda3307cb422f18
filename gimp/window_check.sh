#!/usr/bin/env bash
# GIMP with a display, under Xvfb, through the file-cut plug-in in PLUG_INS
# (a folder of plug-in folders; "" for the installed plug-ins):
#
# - a real window: GIMP opens the sample CUT image given on its command
#   line, as a user opens it, and the screen, captured to PNG, must show the
#   image's pixels as halocut converts it with its palette, at 100 %. The
#   layer's edge is drawn over the image's outermost pixels, so the inside
#   of the image is looked for.
# - an interactive export, which goes through GIMP's export helper: an RGB
#   image of two layers, one translucent and offset, of more than 256
#   colours, is written as GIMP's own flattening and conversion to indexed
#   of a copy make it, and the image itself is left as it was.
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

# The work folder and the display; GIMP runs in a process group of its own
# (window_pid), with its plug-ins.
source "$source_dir/scripts/display.sh"

# A fresh user, and a profile of its own that finds the plug-in.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
mkdir -p "$HOME"
bash "$source_dir/gimp/make_profile.sh" "$work/profile" "$plugins" >&2
# The second GIMP gets a copy as it is now: the first is ended by a signal,
# after which GIMP would offer to recover its images.
cp -r "$work/profile" "$work/profile-export"
export GIMP2_DIRECTORY="$work/profile"

mkdir -p "$work/images"
cp "$source_dir/samples/sample.cut" "$source_dir/samples/sample.PAL" "$work/images/"
"$halocut" convert -q "$work/images/sample.cut" "$work/sample.png"
# Two pixels in from each edge.
convert "$work/sample.png" -crop 156x96+2+2 +repage "$work/inside.png"

start_display

setsid gimp --no-splash "$work/images/sample.cut" >"$work/gimp.log" 2>&1 </dev/null &
window_pid=$!
deadline=$((SECONDS + seconds))
while :; do
    sleep 2
    if import -window root "$work/screen.png" 2>/dev/null && "$finder" "$work/screen.png" "$work/inside.png" >"$work/found" 2>&1; then
        echo "GIMP shows the sample: $(cat "$work/found")" >&2
        break
    fi
    if ! kill -0 "$window_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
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
kill -- "-$window_pid"
wait "$window_pid" 2>/dev/null || true
window_pid=

# ---- the interactive export ---------------------------------------------------

mkdir "$work/export"
cat >"$work/export.scm" <<'SCHEME'
(define (report out item)
  (let ((port (open-output-file out))) (write item port) (close-output-port port)))
(let* ((image (car (gimp-image-new 64 48 RGB)))
       (base (car (gimp-layer-new image 64 48 RGB-IMAGE "base" 100 LAYER-MODE-NORMAL)))
       (top (car (gimp-layer-new image 20 10 RGBA-IMAGE "top" 60 LAYER-MODE-NORMAL))))
  (gimp-image-insert-layer image base 0 0)
  (plug-in-plasma RUN-NONINTERACTIVE image base 7 2.5)
  (gimp-image-insert-layer image top 0 0)
  (gimp-layer-set-offsets top 5 5)
  (gimp-context-set-foreground '(255 255 0))
  (gimp-drawable-fill top FILL-FOREGROUND)
  (report "colours.txt" (car (plug-in-ccanalyze RUN-NONINTERACTIVE image base)))
  ; What the export helper does to its copy: flatten, then index with
  ; GIMP's default settings.
  (let* ((copy (car (gimp-image-duplicate image)))
         (flat (car (gimp-image-flatten copy))))
    (gimp-image-convert-indexed copy CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE 256 FALSE FALSE "")
    (file-cut-save RUN-NONINTERACTIVE copy flat "expected.cut" "expected.cut")
    (gimp-image-delete copy))
  (let ((before (car (gimp-image-list))))
    (file-cut-save RUN-INTERACTIVE image top "interactive.cut" "interactive.cut")
    (report "after.txt" (list (car (gimp-image-base-type image)) (car (gimp-image-get-layers image))
                              (- (car (gimp-image-list)) before)))
    (gimp-image-delete image)))
SCHEME
(cd "$work/export" && GIMP2_DIRECTORY="$work/profile-export" timeout "$seconds" gimp --no-splash \
    -b "(begin $(cat "$work/export.scm"))" -b '(gimp-quit 0)' >"$work/export.log" 2>&1 </dev/null) ||
    { echo "GIMP's interactive export did not finish:" >&2; cat "$work/export.log" >&2; exit 1; }
colours=$(cat "$work/export/colours.txt" 2>/dev/null || echo 0)
[ "$colours" -gt 256 ] || { echo "the export's image has $colours colours, not more than 256" >&2; exit 1; }
cmp "$work/export/interactive.cut" "$work/export/expected.cut" &&
    cmp "$work/export/interactive.PAL" "$work/export/expected.PAL" ||
    { echo "the interactive export is not GIMP's own conversion:" >&2; cat "$work/export.log" >&2; exit 1; }
# Still RGB, still two layers, and the helper's copy deleted.
[ "$(cat "$work/export/after.txt")" = "(0 2 0)" ] ||
    { echo "the export changed the image: $(cat "$work/export/after.txt")" >&2; exit 1; }
echo "GIMP's interactive export of $colours colours is its own conversion to indexed" >&2
