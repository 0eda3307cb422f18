"""Files that appear whole or not at all.

Each file is written under a temporary name in its own folder and renamed
into place only when every one of them has been written, so that a failed
save leaves neither a half-written image nor a palette without its image.
"""

import os
import secrets

_CREATE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)


def _create_beside(path):
    """A new file in the folder of `path`: (descriptor, its path). Created
    with the usual permissions (0666 less the umask), like open()."""
    folder = os.path.dirname(path) or os.curdir
    while True:
        temporary = os.path.join(folder, ".halocut-" + secrets.token_hex(8) + ".tmp")
        try:
            return os.open(temporary, _CREATE, 0o666), temporary
        except FileExistsError:
            continue


def _keep_old(path):
    """A second name (a hard link) for the file at `path`, so that it can be
    put back; None when there is none to keep or the file system cannot."""
    if not os.path.isfile(path) or os.path.islink(path):
        return None
    folder = os.path.dirname(path) or os.curdir
    while True:
        kept = os.path.join(folder, ".halocut-" + secrets.token_hex(8) + ".old")
        try:
            os.link(path, kept)
            return kept
        except FileExistsError:
            continue
        except OSError:
            return None


def _remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def replace_files(files):
    """Writes each (path, data) of `files` and renames them into place in
    their order, replacing what was there. On any failure the files already
    renamed are taken back (the old ones put back where the file system
    keeps a second name for them), the temporary files are removed, and the
    exception goes on."""
    temporaries = []
    placed = []  # (path, the old file's second name or None)
    try:
        for path, data in files:
            descriptor, temporary = _create_beside(path)
            temporaries.append(temporary)
            try:
                file = open(descriptor, "wb")
            except BaseException:
                os.close(descriptor)
                raise
            with file:
                file.write(data)
        for temporary, (path, _) in zip(temporaries, files):
            kept = _keep_old(path)
            try:
                os.replace(temporary, path)
            except BaseException:
                if kept:
                    _remove(kept)
                raise
            placed.append((path, kept))
    except BaseException:
        for path, kept in reversed(placed):
            if kept:
                os.replace(kept, path)
            else:
                _remove(path)
        raise
    finally:
        for temporary in temporaries[len(placed):]:
            _remove(temporary)
    for _, kept in placed:
        if kept:
            _remove(kept)
