#!/usr/bin/env bash
# GIMP's file-cut plug-in as GIMP users meet it: the build with the plug-in
# (the configure step fails if it is skipped), its tests in GIMP itself,
# headless in batch mode, on the build tree, and GIMP with a display under
# Xvfb: it shows the sample opened through the plug-in in a real window, and
# an interactive export goes through its export helper.
#
# HALO_GIMP_WINDOW=0 leaves the display out, and the packages it installs
# (xvfb, imagemagick).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

window=${HALO_GIMP_WINDOW:-1}
packages=("${HALO_BUILD_PACKAGES[@]}" "${HALO_GIMP_PACKAGES[@]}")
if [ "$window" = 1 ]; then
    packages+=(xvfb imagemagick)
fi
ensure_packages "${packages[@]}"

# The normal test stage's build: only the plug-in and its test are new.
test_build_label gimp -DHALO_GIMP_REQUIRED=ON
dir=$HALO_TEST_BUILD

if [ "$window" = 1 ]; then
    stage "GIMP under Xvfb: the sample in a real window, and an interactive export"
    timeout 300 bash "$HALO_ROOT/gimp/window_check.sh" "$dir/gimp/plug-ins" "$dir/bin/find_on_screen" "$dir/bin/halocut"
fi
echo "gimp stage passed"
