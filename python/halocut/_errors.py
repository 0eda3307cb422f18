"""The package's error type, apart so that the extension can raise it."""


class CutError(ValueError):
    """A CUT image that cannot be read or written, with the filter's reason.

    ``str(error)`` is the whole sentence, naming the file; ``sentence`` is the
    reason alone, ``code`` the filter's result code (0 when no filter call
    gave one), ``kind`` the host library's name of the kind of failure (one
    of ``"not_cut"``, ``"truncated"``, ``"bad_row"``, ``"too_large"``,
    ``"no_memory"``, ``"open_failed"``, ``"not_regular"``,
    ``"write_failed"``, ``"stopped"``, ``"unsupported"``, ``"module"``,
    ``"exists"``), and ``row`` the row at which a load stopped, where known.
    """

    def __init__(self, message, *, code=0, kind="", sentence="", row=None):
        super().__init__(message)
        self.code = code
        self.kind = kind
        self.sentence = sentence or message
        self.row = row

    def __reduce__(self):
        # Errors cross process boundaries (Dask, multiprocessing) whole.
        return (_rebuild, (str(self), self.code, self.kind, self.sentence, self.row))


def _rebuild(message, code, kind, sentence, row):
    return CutError(message, code=code, kind=kind, sentence=sentence, row=row)
