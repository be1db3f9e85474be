"""Transformer layers, the speech front-end and the model classes.

The layers and the front-end are extension modules (``quistral``, ``marrowit``,
``saltrevo``, ``pellogen``, ``gorvath``); the two model classes live in
``transformers`` and are exported here.
"""

__all__ = ["EncoderDecoderTransformer", "DecoderOnlyTransformer"]


def __getattr__(name):
    # The model classes pull in every layer module: load them on first use, so
    # importing one layer module (which imports this package first) stays cheap
    # and cannot loop back into a half-initialised layer module.
    if name in __all__:
        from . import transformers
        return getattr(transformers, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
