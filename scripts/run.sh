#!/usr/bin/env bash
# Builds the filter, its kernel, halocut, the Python package and the browser
# page, then shows halocut on the sample image in samples/ (its description,
# and a conversion to PNG), the sample opened in Pillow through the package,
# and how to open the page.
# Usage: scripts/run.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"

ensure_packages "${HALO_BUILD_PACKAGES[@]}" "${HALO_WEB_PACKAGES[@]}"
stage "building (Release)"
configure_and_build "$HALO_ROOT/build/release" -DCMAKE_BUILD_TYPE=Release -DHALO_BUILD_TESTS=OFF

halocut="$HALO_ROOT/build/release/bin/halocut"
cd "$HALO_ROOT"
stage "halocut info samples/sample.cut"
"$halocut" info samples/sample.cut
stage "halocut convert samples/sample.cut build/sample.png"
"$halocut" convert -f samples/sample.cut build/sample.png
ls -l build/sample.png

# The Python package stands whole in build/release/python. Debian's Python
# finds it there as after an editable install: a .pth file in the user's own
# site folder names that folder (remove the file to undo; HALO_NO_PTH=1 leaves
# it out, and the package then needs PYTHONPATH=build/release/python).
python_build="$HALO_ROOT/build/release/python"
if [ -d "$python_build/halocut" ] && [ -z "${HALO_NO_PTH:-}" ]; then
    user_site=$(/usr/bin/python3 -m site --user-site)
    mkdir -p "$user_site"
    printf '%s\n' "$python_build" >"$user_site/halocut-build.pth"
    stage "Debian's python3 imports halocut from $python_build (through $user_site/halocut-build.pth)"
fi
stage "the sample in Pillow: python3 -c 'from PIL import Image; import halocut.pillow; ...'"
PYTHONPATH="$python_build" /usr/bin/python3 -c \
    'from PIL import Image; import halocut.pillow; print(Image.open("samples/sample.cut").size)'

bash "$HALO_ROOT/scripts/build_web.sh"
stage "the browser page is in build/web: bash scripts/serve_web.sh, then open http://127.0.0.1:8000/"
