"""Sequence search over next-token score functions (module ``tavimoor``)."""

__all__ = ["SequenceGenerator", "post_process_sequence"]


def __getattr__(name):
    # Loaded on first use so that importing the package stays cheap.
    if name in __all__:
        from . import tavimoor
        return getattr(tavimoor, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
