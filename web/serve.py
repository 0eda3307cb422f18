"""Serves the page on 127.0.0.1 only, with the types its modules need.

Usage: python3 web/serve.py [FOLDER] [--port N]   (default: build/web, port 8000)
"""
import argparse
import functools
import http.server
import pathlib
import sys


class PageHandler(http.server.SimpleHTTPRequestHandler):
    # A module worker and WebAssembly's streaming compile insist on these.
    extensions_map = {
        **http.server.SimpleHTTPRequestHandler.extensions_map,
        ".html": "text/html; charset=utf-8",
        ".js": "text/javascript",
        ".mjs": "text/javascript",
        ".css": "text/css",
        ".wasm": "application/wasm",
        ".svg": "image/svg+xml",
    }


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description="Serve the CUT viewer page on 127.0.0.1.")
    parser.add_argument("folder", nargs="?", default=str(root / "build" / "web"))
    parser.add_argument("--port", type=int, default=8000)
    options = parser.parse_args()
    folder = pathlib.Path(options.folder)
    if not (folder / "index.html").is_file() or not (folder / "drhalo.wasm").is_file():
        sys.exit(f"{folder}: no page here: build it first (bash scripts/build_web.sh)")
    handler = functools.partial(PageHandler, directory=str(folder))
    with http.server.ThreadingHTTPServer(("127.0.0.1", options.port), handler) as server:
        print(f"The CUT viewer: http://127.0.0.1:{server.server_address[1]}/  (Ctrl+C stops it)", flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
