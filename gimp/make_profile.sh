#!/usr/bin/env bash
# A private GIMP profile (GIMP2_DIRECTORY) in which GIMP starts headless
# without touching the user's own: the data folders a fresh profile needs,
# and a gimprc that puts PLUG_INS (a folder of plug-in folders, such as the
# build tree's gimp/plug-ins) before GIMP's own. GIMP is started once in it,
# which queries every plug-in into its pluginrc, and must then know
# file-cut-load. Without PLUG_INS the installed plug-ins alone are used.
# Usage: make_profile.sh DIR [PLUG_INS]     (HALO_GIMP: the gimp program)
set -euo pipefail
dir=$1
plugins=${2:-}
gimp=${HALO_GIMP:-gimp}
if ! command -v "$gimp" >/dev/null; then
    echo "make_profile.sh: no $gimp program: install gimp" >&2
    exit 1
fi
rm -rf "$dir"
mkdir -p "$dir"/{brushes,patterns,gradients,palettes,fonts}
printf '<?xml version="1.0" encoding="UTF-8"?>\n<tags>\n</tags>\n' >"$dir/tags.xml"
if [ -n "$plugins" ]; then
    plugins=$(cd "$plugins" && pwd)  # GIMP may be started from any folder
    # shellcheck disable=SC2016 # ${gimp_plug_in_dir} is GIMP's to expand
    printf '(plug-in-path "%s:${gimp_plug_in_dir}/plug-ins")\n' "$plugins" >"$dir/gimprc"
fi
log=$(GIMP2_DIRECTORY=$dir timeout 120 "$gimp" -i -d -f \
    -b '(gimp-message (if (= (car (gimp-procedural-db-proc-exists "file-cut-load")) TRUE) "file-cut: registered" "file-cut: missing"))' \
    -b '(gimp-quit 0)' 2>&1) || true
if ! grep -q "file-cut: registered" <<<"$log"; then
    echo "make_profile.sh: GIMP does not know file-cut-load with this profile:" >&2
    echo "$log" >&2
    exit 1
fi
echo "GIMP profile $dir: file-cut-load registered"
