"""Converting a folder of CUT images to PNG on Dask's distributed scheduler.

Each task reads one CUT file (with its palette file) and writes a PNG beside
the others; the scheduler spreads the tasks over the workers, which may be
processes on this machine (as here) or on many. Run as:

    python3 dask_convert.py IN_FOLDER OUT_FOLDER
"""

import pathlib
import sys

from dask.distributed import Client, LocalCluster, wait


def convert(cut_path, out_folder):
    """One file: CUT + PAL to an 8-bit palette PNG. Returns the PNG's path."""
    import halocut.pillow  # in the worker: registers CUT with its Pillow
    from PIL import Image

    png_path = pathlib.Path(out_folder) / (pathlib.Path(cut_path).stem + ".png")
    with Image.open(cut_path) as image:
        image.save(png_path)
    return str(png_path)


def convert_folder(client, in_folder, out_folder, timeout=None):
    """Every *.cut of `in_folder` (any case) to `out_folder`; the PNGs' paths.
    A file that fails raises its error (an OSError naming the file and the
    cause) here, once the others are done; `timeout` (seconds) bounds the
    wait for them."""
    pathlib.Path(out_folder).mkdir(parents=True, exist_ok=True)
    paths = sorted(str(p) for p in pathlib.Path(in_folder).iterdir() if p.suffix.lower() == ".cut")
    futures = client.map(convert, paths, out_folder=str(out_folder))
    wait(futures, timeout=timeout)
    return client.gather(futures)


if __name__ == "__main__":
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        for png in convert_folder(client, sys.argv[1], sys.argv[2]):
            print(png)
