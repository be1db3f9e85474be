"""Character-level tokenizer shared by the datasets, the models and the trainers.

Ids 0 to 3 are the special tokens ``<pad>``, ``<sos>``, ``<eos>`` and ``<unk>``;
the printable ASCII characters (space to tilde) follow in code order. Any other
character (accented letters, tabs, newlines, ...) encodes to ``<unk>``.
"""

SPECIAL_TOKENS = ("<pad>", "<sos>", "<eos>", "<unk>")
CHARACTERS = tuple(chr(c) for c in range(32, 127))


class QvTokenizer:
    """Maps text to a list of character ids and back.

    ``encode`` never adds SOS/EOS (the datasets add them); ``vocab_size`` is the
    output width a model needs so that every id it predicts can be decoded.
    """

    pad_id = 0
    sos_id = 1
    eos_id = 2
    unk_id = 3

    def __init__(self):
        self.id_to_token = list(SPECIAL_TOKENS) + list(CHARACTERS)
        self.token_to_id = {ch: i for i, ch in enumerate(self.id_to_token) if len(ch) == 1}
        self.special_ids = frozenset(range(len(SPECIAL_TOKENS)))

    @property
    def vocab_size(self):
        return len(self.id_to_token)

    def __len__(self):
        return self.vocab_size

    def encode(self, text):
        """Text -> list of ids (no SOS/EOS)."""
        if not isinstance(text, str):
            raise TypeError(f"encode expects a str, got {type(text).__name__}")
        lookup, unk = self.token_to_id, self.unk_id
        return [lookup.get(ch, unk) for ch in text]

    def decode(self, ids, skip_special_tokens=False):
        """Ids (a list, or anything iterable of integers such as a 1-D tensor)
        -> text. Special ids are shown as their bracketed names unless
        ``skip_special_tokens`` is set, in which case they are left out."""
        if hasattr(ids, "tolist"):
            ids = ids.tolist()
        pieces = []
        size = self.vocab_size
        for raw in ids:
            i = int(raw)
            if not 0 <= i < size:
                raise ValueError(f"token id {i} is outside the vocabulary (size {size})")
            if skip_special_tokens and i in self.special_ids:
                continue
            pieces.append(self.id_to_token[i])
        return "".join(pieces)

    def __repr__(self):
        return f"QvTokenizer(vocab_size={self.vocab_size})"
