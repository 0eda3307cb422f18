#!/usr/bin/env bash
# Serves the page (build/web, made by scripts/build_web.sh, or the folder
# HALO_WEB_OUT names, as for the build) on 127.0.0.1, port 8000 or the one
# given; nothing but this machine can reach it.
# Usage: scripts/serve_web.sh [PORT]   (HALO_WEB_OUT: the page's folder)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec /usr/bin/python3 "$root/web/serve.py" "${HALO_WEB_OUT:-$root/build/web}" --port "${1:-8000}"
