class NpyReadError(ValueError):
    """A dataset's ".npy" file could not be parsed (empty, truncated or not an array file).

    Raised by the speech and text datasets on every NumPy version, whichever
    exception NumPy's reader gave for the file (``ValueError``, ``EOFError``,
    ``pickle.UnpicklingError``, ...). The message is ``"<path>: <reason>"``
    (``"<path>: the file is empty"`` for an empty file), and the reader's own
    error is attached as ``__cause__``.
    """
