#!/usr/bin/env bash
# Serves the page (build/web, made by scripts/build_web.sh) on 127.0.0.1,
# port 8000 or the one given; nothing but this machine can reach it.
# Usage: scripts/serve_web.sh [PORT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec /usr/bin/python3 "$root/web/serve.py" "$root/build/web" --port "${1:-8000}"
