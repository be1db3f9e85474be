"""LMDataset: configuration nesting, file selection, tokenised sequences,
TextBatch collation, seeded prompt sampling and safe transcript loading."""
import os
import pickle
import re

import numpy as np
import pytest
import torch
from numpy.lib import format as npy_format

import tessarin.data.lorrimew as lorrimew
from tessarin.data.lorrimew import LMDataset
from tessarin.data.tokenizer import QvTokenizer


def write_texts(folder, texts, names=None, as_object=False):
    os.makedirs(folder, exist_ok=True)
    names = names or [f"t{i:03d}" for i in range(len(texts))]
    for name, text in zip(names, texts):
        np.save(os.path.join(folder, name + ".npy"), np.array(list(text), dtype=object if as_object else None))


class TableTokenizer:
    pad_id, sos_id, eos_id = 0, 1, 2

    def __init__(self, table):
        self.table = table

    def encode(self, text):
        return list(self.table[text])


@pytest.fixture(autouse=True)
def quiet_progress(monkeypatch):
    monkeypatch.setattr(lorrimew, "tqdm", lambda iterable, **kw: iterable)


@pytest.fixture
def corpus(tmp_path):
    """25 texts: 20 of more than 9 characters (so shifted length > 10), 5 of exactly 9."""
    texts = [("abcdefghij" * 3)[: 10 + i] for i in range(20)] + ["123456789"] * 5
    write_texts(tmp_path / "train", texts)
    return tmp_path, texts


def test_sequences_and_counts(tmp_path):
    write_texts(tmp_path / "p", ["hello", "", "xy"])
    tok = TableTokenizer({"hello": [7, 8], "": [], "xy": [9, 10, 11]})
    ds = LMDataset("p", {"root": str(tmp_path)}, tok)
    assert ds.transcripts_shifted == [[1, 7, 8], [1], [1, 9, 10, 11]]
    assert ds.transcripts_golden == [[7, 8, 2], [2], [9, 10, 11, 2]]
    assert (ds.total_chars, ds.total_tokens, ds.text_max_len, len(ds), ds.length) == (7, 5, 4, 3, 3)
    assert ds.get_avg_chars_per_token() == pytest.approx(1.4)
    assert not hasattr(ds, "feat_max_len")
    shifted, golden = ds[0]
    assert shifted.dtype == golden.dtype == torch.int64
    assert shifted.tolist() == [1, 7, 8] and golden.tolist() == [7, 8, 2]
    with pytest.raises(IndexError):
        ds[3]


def test_dataset_key_holds_the_settings(tmp_path):
    write_texts(tmp_path / "real" / "p", ["aa", "bb", "cc", "dd"])
    write_texts(tmp_path / "decoy" / "p", ["zz"])
    cfg = {"root": str(tmp_path / "decoy"), "subset_size": 1.5,
           "dataset": {"root": str(tmp_path / "real"), "subset": 0.5}}
    ds = LMDataset("p", cfg, QvTokenizer())
    assert ds.config is cfg
    assert ds.text_dir == os.path.join(str(tmp_path / "real"), "p")
    assert [os.path.basename(p) for p in ds.text_files] == ["t000.npy", "t001.npy"]


@pytest.mark.parametrize("n_files, keys, kept", [
    (5, {}, 5),
    (5, {"subset_size": 0.5}, 2),
    (10, {"subset_size": 0.05}, 0),
    (10, {"subset_size": 1}, 10),
    (10, {"subset_size": 1.5}, 1),
    (10, {"subset_size": 100}, 10),
    (10, {"subset_size": 0, "subset": 0.5}, 10),
    (9, {"subset": 0.5}, 4),
    (100, {"subset_size": 0.29}, 28),
])
def test_subset_rule(tmp_path, n_files, keys, kept):
    write_texts(tmp_path / "p", ["a"] * n_files)
    ds = LMDataset("p", dict(root=str(tmp_path), **keys), QvTokenizer())
    assert len(ds) == len(ds.text_files) == kept


def test_file_selection_and_order(tmp_path):
    folder = tmp_path / "p"
    write_texts(folder, ["B", "A", "ten", "two"], names=["b", "a", "10", "2"])
    (folder / "c.txt").write_text("ignored")
    with open(folder / "d.NPY", "wb") as fp:
        np.save(fp, np.array(list("ignored")))
    ds = LMDataset("p", {"root": str(tmp_path)}, QvTokenizer())
    assert ds.text_files == [os.path.join(str(folder), n) for n in ["10.npy", "2.npy", "a.npy", "b.npy"]]


def test_empty_partition_and_loading_line(tmp_path, monkeypatch, capsys):
    (tmp_path / "p").mkdir()
    seen = []
    monkeypatch.setattr(lorrimew, "tqdm", lambda it, **kw: seen.append((list(it), kw)) or iter(seen[-1][0]))
    ds = LMDataset("p", {"root": str(tmp_path)}, QvTokenizer())
    assert capsys.readouterr().out == "Loading transcripts for p partition...\n"
    assert seen == [([], {})]
    assert (len(ds), ds.text_max_len, ds.get_avg_chars_per_token()) == (0, 0, 0)


def test_missing_root_and_folder(tmp_path, capsys):
    with pytest.raises(KeyError, match="root"):
        LMDataset("p", {"dataset": {}}, QvTokenizer())
    with pytest.raises(FileNotFoundError):
        LMDataset("nowhere", {"root": str(tmp_path)}, QvTokenizer())


def test_encode_errors_pass_through(tmp_path):
    write_texts(tmp_path / "p", ["x"])

    class Broken(QvTokenizer):
        def encode(self, text):
            raise RuntimeError("tokenizer broke")

    with pytest.raises(RuntimeError, match="tokenizer broke"):
        LMDataset("p", {"root": str(tmp_path)}, Broken())


# ------------------------------------------------------------- collation


def test_collate_pads_with_pad_id(tmp_path):
    write_texts(tmp_path / "p", ["ab", "cdef"])

    class PadSeven(TableTokenizer):
        pad_id = 7

    ds = LMDataset("p", {"root": str(tmp_path)}, PadSeven({"ab": [10, 11], "cdef": [12, 13, 14, 15]}))
    shifted, golden, lengths = ds.collate_fn([ds[0], ds[1]])
    assert shifted.tolist() == [[1, 10, 11, 7, 7], [1, 12, 13, 14, 15]]
    assert golden.tolist() == [[10, 11, 2, 7, 7], [12, 13, 14, 15, 2]]
    assert lengths.tolist() == [3, 5]
    assert all(t.dtype == torch.int64 for t in (shifted, golden, lengths))
    loader = torch.utils.data.DataLoader(ds, batch_size=2, collate_fn=ds.collate_fn)
    assert [t.tolist() for t in next(iter(loader))] == [shifted.tolist(), golden.tolist(), lengths.tolist()]


@pytest.mark.parametrize("batch, message", [([], "not enough values to unpack"),
                                            ([(torch.tensor([1]),)], "not enough values to unpack"),
                                            ([(torch.tensor([1]),) * 3], "too many values to unpack")])
def test_collate_rejects_bad_batches(tmp_path, batch, message):
    write_texts(tmp_path / "p", ["a"])
    ds = LMDataset("p", {"root": str(tmp_path)}, QvTokenizer())
    with pytest.raises(ValueError, match=message):
        ds.collate_fn(batch)


# --------------------------------------------------------------- prompts


def test_prompts_only_from_longer_sequences(corpus):
    root, texts = corpus
    ds = LMDataset("train", {"root": str(root)}, QvTokenizer())
    prompts, full = ds.sample_prompts(num_samples=50, prompt_length=10)
    assert prompts.shape == (20, 10) and prompts.dtype == torch.int64 and len(full) == 20
    lengths = sorted(len(f) for f in full)
    assert lengths == list(range(11, 31))  # the 5 sequences of exactly 10 ids never qualify
    for p, f in zip(prompts, full):
        assert f.dtype == torch.int64 and torch.equal(f[:10], p) and p[0].item() == 1


def test_prompts_deterministic_and_global_generator_untouched(corpus):
    root, _ = corpus
    ds = LMDataset("train", {"root": str(root)}, QvTokenizer())
    torch.manual_seed(123)
    state = torch.get_rng_state()
    first = ds.sample_prompts(5, 4, seed=7)
    ds.sample_prompts(5, 4, seed=8)
    again = ds.sample_prompts(5, 4, 7)
    assert torch.equal(torch.get_rng_state(), state)
    assert torch.equal(first[0], again[0]) and all(torch.equal(a, b) for a, b in zip(first[1], again[1]))
    other = ds.sample_prompts(5, 4, seed=8)
    assert not all(torch.equal(a, b) for a, b in zip(first[1], other[1]))
    default = ds.sample_prompts(5, 4)
    assert all(torch.equal(a, b) for a, b in zip(default[1], ds.sample_prompts(5, 4, seed=40619)[1]))


def test_prompts_are_uniform_draws_in_drawn_order(corpus):
    root, _ = corpus
    ds = LMDataset("train", {"root": str(root)}, QvTokenizer())
    firsts = {len(ds.sample_prompts(1, 10, seed=s)[1][0]) for s in range(200)}
    assert len(firsts) >= 15  # every qualifying sequence is reachable, not always the same one
    _, full = ds.sample_prompts(20, 10, seed=1)
    assert [len(f) for f in full] != sorted(len(f) for f in full)  # order drawn, not sorted


def test_prompt_length_zero_and_nothing_qualifying(corpus):
    root, _ = corpus
    ds = LMDataset("train", {"root": str(root)}, QvTokenizer())
    prompts, full = ds.sample_prompts(30, 0)
    assert prompts.shape == (25, 0) and len(full) == 25
    for args in [(5, 31), (0, 3)]:
        prompts, full = ds.sample_prompts(*args)
        assert prompts.shape == (0, args[1]) and prompts.dtype == torch.int64 and full == []
    with pytest.raises(ValueError, match="num_samples"):
        ds.sample_prompts(-1, 3)
    with pytest.raises(ValueError, match="prompt_length"):
        ds.sample_prompts(3, -1)


# The arguments are integers as range() and slicing take them (NumPy integers
# too); a float is Python's TypeError, a seed beyond 64 bits an OverflowError,
# and a sample count beyond the qualifying sequences takes them all.
@pytest.mark.parametrize("args, outcome", [
    ((np.int64(3), np.int64(4), np.int64(7)), (3, 4)),
    ((2 ** 70, 10), (20, 10)),
    ((True, 2), (1, 2)),
    ((2.5, 4), (TypeError, "'float' object cannot be interpreted as an integer")),
    ((3, 4.0), (TypeError, "'float' object cannot be interpreted as an integer")),
    ((3, 4, 1.5), (TypeError, "'float' object cannot be interpreted as an integer")),
    ((3, "4"), (TypeError, "'str' object cannot be interpreted as an integer")),
    ((3, 4, 2 ** 70), (OverflowError, "")),
    ((3, 2 ** 70), (OverflowError, "")),
    ((-2 ** 70, 4), (ValueError, "num_samples must be non-negative")),
])
def test_prompt_arguments(corpus, args, outcome):
    root, _ = corpus
    ds = LMDataset("train", {"root": str(root)}, QvTokenizer())
    if isinstance(outcome[0], type):
        with pytest.raises(outcome[0], match=outcome[1]):
            ds.sample_prompts(*args)
    else:
        prompts, full = ds.sample_prompts(*args)
        assert prompts.shape == outcome and len(full) == outcome[0]


@pytest.mark.parametrize("keys, message", [
    ({"subset_size": "0.5"}, "subset_size must be a number, got str '0.5'"),
    ({"subset": None}, "subset must be a number, got NoneType None"),
    ({"subset_size": [1]}, "subset_size must be a number, got list [1]"),
])
def test_subset_of_the_wrong_type(tmp_path, keys, message):
    write_texts(tmp_path / "p", ["a"] * 3)
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        LMDataset("p", {"dataset": dict(root=str(tmp_path), **keys)}, QvTokenizer())


# ------------------------------------------------------- safe transcripts


def test_object_arrays_read_and_malicious_ones_refused(tmp_path):
    write_texts(tmp_path / "p", ["object", "array"], as_object=True)
    ds = LMDataset("p", {"root": str(tmp_path)}, QvTokenizer())
    assert ds.total_chars == 11 and ds.transcripts_golden[0][:-1] == QvTokenizer().encode("object")

    class Payload:
        def __reduce__(self):
            return os.mkdir, (str(tmp_path / "pwned"),)

    with open(tmp_path / "p" / "t001.npy", "wb") as fp:
        npy_format.write_array_header_1_0(fp, {"descr": "|O", "fortran_order": False, "shape": (1,)})
        pickle.dump(Payload(), fp, protocol=3)
    with pytest.raises(pickle.UnpicklingError, match=r"t001\.npy.*refusing"):
        LMDataset("p", {"root": str(tmp_path)}, QvTokenizer())
    assert not (tmp_path / "pwned").exists()


def test_non_string_elements_fail(tmp_path):
    (tmp_path / "p").mkdir()
    np.save(tmp_path / "p" / "a.npy", np.arange(3))
    with pytest.raises(TypeError, match=re.escape(str(tmp_path / "p" / "a.npy")) + ": a transcript must hold strings"):
        LMDataset("p", {"root": str(tmp_path)}, QvTokenizer())
