"""QvTokenizer: special ids, round trips, unknown characters and decoding options."""
import pickle

import pytest
import torch

from tessarin.data.tokenizer import QvTokenizer


@pytest.fixture
def tok():
    return QvTokenizer()


def test_special_ids_and_vocabulary(tok):
    assert (tok.pad_id, tok.sos_id, tok.eos_id) == (0, 1, 2)
    # four specials, then the 95 printable ASCII characters
    assert tok.vocab_size == 4 + 95 == len(tok)
    assert tok.encode(" ") == [4] and tok.encode("~") == [98]


@pytest.mark.parametrize("text", ["", "hello world", "THE CAT'S HAT!", "".join(map(chr, range(32, 127)))])
def test_round_trip(tok, text):
    ids = tok.encode(text)
    assert len(ids) == len(text)
    assert all(4 <= i < tok.vocab_size for i in ids)
    assert tok.decode(ids) == text
    assert tok.decode(ids, skip_special_tokens=True) == text


def test_unknown_characters_encode_to_unk(tok):
    assert tok.encode("a\tb\u00e9\n") == [tok.encode("a")[0], 3, tok.encode("b")[0], 3, 3]


@pytest.mark.parametrize("skip, expected", [(False, "<sos>hi<unk><eos><pad>"), (True, "hi")])
def test_decode_specials(tok, skip, expected):
    ids = [tok.sos_id] + tok.encode("hi") + [3, tok.eos_id, tok.pad_id]
    assert tok.decode(ids, skip_special_tokens=skip) == expected


def test_decode_accepts_tensors(tok):
    ids = torch.tensor([1] + tok.encode("ok") + [2])
    assert tok.decode(ids, skip_special_tokens=True) == "ok"
    assert tok.decode(list(ids)) == "<sos>ok<eos>"


@pytest.mark.parametrize("bad", [-1, 99, 1000])
def test_decode_rejects_ids_outside_vocabulary(tok, bad):
    with pytest.raises(ValueError, match="outside the vocabulary"):
        tok.decode([5, bad])


def test_encode_rejects_non_text(tok):
    with pytest.raises(TypeError):
        tok.encode([1, 2])


def test_pickles(tok):
    clone = pickle.loads(pickle.dumps(tok))
    assert clone.encode("abc") == tok.encode("abc")
