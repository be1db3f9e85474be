"""ASRDataset: corpus scanning, subsets, pairing, tokenised transcripts, global
statistics, normalisation of items, padded SpeechBatch collation, SpecAugment
masking and safe transcript loading."""
import copy
import gc
import importlib
import io
import os
import pickle
import re
import sys
import warnings
from decimal import Decimal

import numpy as np
import pytest
import torch
from numpy.lib import format as npy_format

import tessarin.data
import tessarin.data.junnet as junnet
import tessarin.data.lorrimew as lorrimew
from tessarin.data.junnet import ASRDataset
from tessarin.data.lorrimew import LMDataset
from tessarin.data.tokenizer import QvTokenizer

BINS = 6


def make_partition(root, partition, frames, texts=None, bins=BINS, names=None, seed=0):
    """Writes fbank/<name>.npy (bins, frames) and, when texts are given,
    text/<name>.npy character arrays; returns the stored feature matrices."""
    rng = np.random.default_rng(seed)
    fbank = os.path.join(root, partition, "fbank")
    os.makedirs(fbank, exist_ok=True)
    names = names or [f"utt{i:03d}" for i in range(len(frames))]
    feats = []
    for name, t in zip(names, frames):
        x = rng.normal(2.0, 3.0, size=(bins, t)).astype(np.float32)
        np.save(os.path.join(fbank, name + ".npy"), x)
        feats.append(x)
    if texts is not None:
        os.makedirs(os.path.join(root, partition, "text"), exist_ok=True)
        for name, text in zip(names, texts):
            np.save(os.path.join(root, partition, "text", name + ".npy"), np.array(list(text)))
    return feats


def config(root, **overrides):
    cfg = {
        "root": str(root), "norm": "none", "num_feats": BINS, "specaug": False,
        "specaug_conf": {"time_mask_width_range": 4, "freq_mask_width_range": 3,
                         "apply_freq_mask": True, "num_freq_mask": 1,
                         "apply_time_mask": True, "num_time_mask": 1},
    }
    cfg.update(overrides)
    return cfg


class FixedTokenizer:
    """Encodes every text to ids looked up in a table (default: one id per char)."""
    pad_id, sos_id, eos_id = 0, 1, 2

    def __init__(self, table=None):
        self.table = table or {}
        self.calls = []

    def encode(self, text):
        self.calls.append(text)
        return list(self.table.get(text, [10 + (ord(c) % 50) for c in text]))


@pytest.fixture(autouse=True)
def quiet_progress(monkeypatch):
    # The progress bar is looked up in the module at call time.
    monkeypatch.setattr(junnet, "tqdm", lambda iterable, **kw: iterable)
    monkeypatch.setattr(lorrimew, "tqdm", lambda iterable, **kw: iterable)


def build(kind, root, tokenizer=None):
    """The speech dataset of dev-clean, or the text dataset over the same
    partition's transcript folder."""
    tokenizer = tokenizer or QvTokenizer()
    if kind == "asr":
        return ASRDataset("dev-clean", config(root), tokenizer, False)
    return LMDataset(os.path.join("dev-clean", "text"), {"root": str(root)}, tokenizer)


# ---------------------------------------------------------------- scanning


@pytest.mark.parametrize("n_files, keys, kept", [
    (10, {}, 10),
    (10, {"subset_size": 1}, 10),            # 1 is the fraction 1.0
    (10, {"subset_size": 1.5}, 1),
    (10, {"subset_size": 0.25}, 2),
    (50, {"subset_size": 0.01}, 0),
    (12, {"subset_size": 500}, 12),
    (10, {"subset_size": 0}, 10),
    (10, {"subset_size": -1}, 10),
    (10, {"subset_size": -1, "subset": 0.5}, 10),  # subset only read when subset_size is absent
    (9, {"subset": 0.5}, 4),
    (100, {"subset_size": 0.29}, 28),        # 100 * 0.29 is just under 29
])
def test_subset_rule(tmp_path, n_files, keys, kept):
    make_partition(tmp_path, "test-clean", [2] * n_files)
    ds = ASRDataset("test-clean", config(tmp_path, **keys), QvTokenizer(), False)
    assert len(ds) == ds.length == len(ds.feats) == kept
    assert ds.fbank_files == [os.path.join(str(tmp_path), "test-clean", "fbank", f"utt{i:03d}.npy")
                              for i in range(kept)]


def test_files_sorted_by_name_paired_by_position(tmp_path):
    names = ["10", "2", "b"]
    make_partition(tmp_path, "dev-clean", [3, 4, 5], names=names)
    text = tmp_path / "dev-clean" / "text"
    text.mkdir()
    for name, t in zip(["x", "y", "z"], ["one", "two", "three"]):  # names unrelated to fbank's
        np.save(text / f"{name}.npy", np.array(list(t)))
    (text / "notes.txt").write_text("ignored")
    with open(text / "w.NPY", "wb") as fp:  # the suffix test is case-sensitive
        np.save(fp, np.array(list("ignored")))
    (tmp_path / "dev-clean" / "fbank" / "readme").write_text("ignored")
    with pytest.warns(UserWarning, match=r"^partition 'dev-clean': fbank/10\.npy is paired with text/x\.npy "):
        ds = ASRDataset("dev-clean", config(tmp_path), FixedTokenizer(), False)
    assert [os.path.basename(p) for p in ds.fbank_files] == ["10.npy", "2.npy", "b.npy"]
    assert [os.path.basename(p) for p in ds.text_files] == ["x.npy", "y.npy", "z.npy"]
    assert ds.tokenizer.calls == ["one", "two", "three"]
    assert [f.shape[1] for f in ds.feats] == [3, 4, 5]       # "10" < "2" < "b"
    assert ds.fbank_dir == os.path.join(str(tmp_path), "dev-clean", "fbank")
    assert ds.text_dir == os.path.join(str(tmp_path), "dev-clean", "text")


def test_file_count_check_after_subsetting(tmp_path):
    make_partition(tmp_path, "dev-clean", [2] * 5, texts=["ab"] * 5)
    os.remove(tmp_path / "dev-clean" / "text" / "utt004.npy")
    with pytest.raises(ValueError, match="^Number of feature and transcript files must match$"):
        ASRDataset("dev-clean", config(tmp_path), QvTokenizer(), False)
    ds = ASRDataset("dev-clean", config(tmp_path, subset_size=3), QvTokenizer(), False)
    assert len(ds) == 3 and len(ds.transcripts_golden) == 3


def test_transcripts_and_counts(tmp_path):
    make_partition(tmp_path, "train-clean-100", [3, 4, 2], texts=["hello", "", "abcdefghijkl"])
    tok = FixedTokenizer({"hello": [7, 8], "": [], "abcdefghijkl": [5, 6, 7, 9]})
    ds = ASRDataset("train-clean-100", config(tmp_path), tok, True)
    assert ds.transcripts_shifted == [[1, 7, 8], [1], [1, 5, 6, 7, 9]]
    assert ds.transcripts_golden == [[7, 8, 2], [2], [5, 6, 7, 9, 2]]
    assert (ds.total_chars, ds.total_tokens, ds.text_max_len, ds.feat_max_len) == (17, 6, 5, 4)
    assert ds.get_avg_chars_per_token() == pytest.approx(17 / 6)
    assert (ds.sos_token, ds.eos_token, ds.pad_token) == (1, 2, 0)
    assert ds.isTrainPartition is True and ds.partition == "train-clean-100"


def test_no_tokens_gives_zero_average(tmp_path):
    make_partition(tmp_path, "dev-clean", [2, 2], texts=["a", "bc"])
    ds = ASRDataset("dev-clean", config(tmp_path), FixedTokenizer({"a": [], "bc": []}), False)
    assert (ds.total_chars, ds.total_tokens, ds.text_max_len) == (3, 0, 1)
    assert ds.get_avg_chars_per_token() == 0


def test_test_clean_has_no_transcripts(tmp_path):
    make_partition(tmp_path, "test-clean", [4, 7])
    ds = ASRDataset("test-clean", config(tmp_path), QvTokenizer(), False)
    assert len(ds) == 2 and ds.feat_max_len == 7
    assert ds.transcripts_shifted == [] and ds.transcripts_golden == []
    assert ds.text_max_len == 0 and ds.get_avg_chars_per_token() == 0
    assert not hasattr(ds, "text_files") and not hasattr(ds, "text_dir")
    x, shifted, golden = ds[1]
    assert x.shape == (BINS, 7) and shifted is None and golden is None
    feats, ts, tg, fl, tl = ds.collate_fn([ds[0], ds[1]])
    assert feats.shape == (2, 7, BINS) and fl.tolist() == [4, 7]
    assert ts is None and tg is None and tl is None


def test_empty_partition(tmp_path):
    (tmp_path / "dev-clean" / "fbank").mkdir(parents=True)
    (tmp_path / "dev-clean" / "text").mkdir()
    ds = ASRDataset("dev-clean", config(tmp_path), QvTokenizer(), False)
    assert (len(ds), ds.feat_max_len, ds.text_max_len, ds.get_avg_chars_per_token()) == (0, 0, 0, 0)


def test_loading_line_and_progress_over_utterances(tmp_path, monkeypatch, capsys):
    make_partition(tmp_path, "dev-clean", [2, 3, 4], texts=["a", "b", "c"])
    seen = []

    def recording_tqdm(iterable, **kwargs):
        seen.append((list(iterable), kwargs))
        return iter(seen[-1][0])

    monkeypatch.setattr(junnet, "tqdm", recording_tqdm)
    ASRDataset("dev-clean", config(tmp_path), QvTokenizer(), False)
    assert capsys.readouterr().out == "Loading data for dev-clean partition...\n"
    assert seen == [([0, 1, 2], {})]


def test_extra_rows_dropped_and_too_few_rows_refused(tmp_path):
    make_partition(tmp_path, "test-clean", [5, 3], bins=BINS + 2)
    ds = ASRDataset("test-clean", config(tmp_path), QvTokenizer(), False)
    stored = np.load(ds.fbank_files[0])
    assert ds.feats[0].shape == (BINS, 5)
    np.testing.assert_array_equal(ds.feats[0], stored[:BINS])
    with pytest.raises(ValueError, match=r"utt000\.npy has 8 rows, fewer than num_feats = 10"):
        ASRDataset("test-clean", config(tmp_path, num_feats=BINS + 4), QvTokenizer(), False)


# ------------------------------------------------ signs of a damaged corpus


def corpus_warnings(make):
    """The UserWarnings that building a dataset gives, each shown at the line
    of this file that builds it, and the dataset."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ds = make()
    ours = [w for w in caught if issubclass(w.category, UserWarning)]
    assert all(w.filename == __file__ for w in ours), [(w.filename, w.lineno) for w in ours]
    return [str(w.message) for w in ours], ds


PAIRED_BY_POSITION = "(features and transcripts pair by sorted position; these names differ)"
TEXTS = ["zero", "one", "two", "three", "four", "five", "six"]


# A transcript renamed out of place: every pair from there on still goes by
# sorted position, and the first pair whose names differ is named once.
@pytest.mark.parametrize("renamed, keys, first_pair, transcript_order", [
    ("utt003", {}, ("utt003", "utt004"), [0, 1, 2, 4, 5, 6, 3]),
    ("utt006", {}, ("utt006", "utt099"), [0, 1, 2, 3, 4, 5, 6]),
    ("utt003", {"subset_size": 4}, ("utt003", "utt004"), [0, 1, 2, 4]),
    ("utt003", {"subset_size": 3}, None, [0, 1, 2]),    # the differing pairs are not loaded
])
def test_pairs_whose_names_differ_are_warned_about_once(tmp_path, renamed, keys, first_pair, transcript_order):
    feats = make_partition(tmp_path, "dev-clean", [3, 4, 5, 6, 7, 8, 9], texts=TEXTS)
    text = tmp_path / "dev-clean" / "text"
    os.rename(text / f"{renamed}.npy", text / "utt099.npy")
    messages, ds = corpus_warnings(lambda: ASRDataset("dev-clean", config(tmp_path, **keys), FixedTokenizer(), False))
    expected = [] if first_pair is None else [
        f"partition 'dev-clean': fbank/{first_pair[0]}.npy is paired with text/{first_pair[1]}.npy "
        + PAIRED_BY_POSITION]
    assert messages == expected
    assert ds.tokenizer.calls == [TEXTS[i] for i in transcript_order]
    assert len(ds) == len(transcript_order)
    for kept, stored in zip(ds.feats, feats):
        np.testing.assert_array_equal(kept, stored)


# Saved (frames, bins) instead of (bins, frames): loaded as always (the first
# num_feats rows), and the first such file is named once.
@pytest.mark.parametrize("partition, texts", [("dev-clean", ["a", "b", "c", "d"]), ("test-clean", None)])
def test_transposed_features_are_warned_about_once(tmp_path, partition, texts):
    frames = [4, 9, 5, 11]
    make_partition(tmp_path, partition, frames, texts=texts)
    fbank = tmp_path / partition / "fbank"
    for name in ("utt001", "utt003"):
        np.save(fbank / f"{name}.npy", np.load(fbank / f"{name}.npy").T.copy())
    stored = [np.load(fbank / f"utt{i:03d}.npy") for i in range(4)]
    messages, ds = corpus_warnings(lambda: ASRDataset(partition, config(tmp_path), QvTokenizer(), False))
    assert messages == [f"partition '{partition}': fbank/utt001.npy has shape (9, 6), likely transposed; "
                        "its first 6 rows are kept (features are stored num_feats x frames)"]
    assert [f.shape for f in ds.feats] == [(BINS, 4), (BINS, BINS), (BINS, 5), (BINS, BINS)]
    for kept, array in zip(ds.feats, stored):
        np.testing.assert_array_equal(kept, array[:BINS])
    assert ds.feat_max_len == BINS


# Names that match, extra bins, as many frames as bins, or fewer frames than
# bins: nothing to say.
@pytest.mark.parametrize("partition, texts", [("dev-clean", ["a", "b", "c", "d"]), ("test-clean", None)])
def test_well_formed_corpus_gives_no_warning(tmp_path, partition, texts):
    make_partition(tmp_path, partition, [7, BINS, 2], texts=texts[:3] if texts else None)
    np.save(tmp_path / partition / "fbank" / "utt003.npy", np.ones((BINS + 2, 5), dtype=np.float32))
    if texts:
        np.save(tmp_path / partition / "text" / "utt003.npy", np.array(list(texts[3])))
    messages, ds = corpus_warnings(lambda: ASRDataset(partition, config(tmp_path), QvTokenizer(), False))
    assert messages == [] and len(ds) == 4


# num_feats is first needed by the first utterance (or by the statistics), and
# specaug_conf only after the whole partition has been loaded.
@pytest.mark.parametrize("missing, loading_started", [("root", False), ("norm", False), ("num_feats", True),
                                                      ("specaug_conf", True)])
def test_missing_keys(tmp_path, capsys, missing, loading_started):
    make_partition(tmp_path, "test-clean", [2])
    cfg = config(tmp_path)
    del cfg[missing]
    with pytest.raises(KeyError, match=missing):
        ASRDataset("test-clean", cfg, QvTokenizer(), False)
    assert ("Loading data" in capsys.readouterr().out) == loading_started


def with_setting(cfg, key, value):
    section, _, name = key.rpartition(".")
    (cfg[section] if section else cfg)[name] = value
    return cfg


# Settings are checked where they are used: the widths and counts of the masks
# when a training batch is masked.
@pytest.mark.parametrize("key, value, error, message", [
    ("num_feats", "8", TypeError, "num_feats must be an integer, got str '8'"),
    ("num_feats", 8.0, TypeError, "num_feats must be an integer, got float 8.0"),
    ("num_feats", None, TypeError, "num_feats must be an integer, got NoneType None"),
    ("num_feats", -1, ValueError, "num_feats must not be negative, got -1"),
    ("subset_size", "0.5", TypeError, "subset_size must be a number, got str '0.5'"),
    ("subset_size", None, TypeError, "subset_size must be a number, got NoneType None"),
    ("subset", "2", TypeError, "subset must be a number, got str '2'"),
    ("specaug_conf.num_freq_mask", "2", TypeError, "specaug_conf.num_freq_mask must be an integer, got str '2'"),
    ("specaug_conf.num_time_mask", "2", TypeError, "specaug_conf.num_time_mask must be an integer, got str '2'"),
    ("specaug_conf.num_time_mask", 2.0, TypeError, "specaug_conf.num_time_mask must be an integer, got float 2.0"),
    ("specaug_conf.freq_mask_width_range", "3", TypeError,
     "specaug_conf.freq_mask_width_range must be a number, got str '3'"),
    ("specaug_conf.time_mask_width_range", None, TypeError,
     "specaug_conf.time_mask_width_range must be a number, got NoneType None"),
])
@pytest.mark.parametrize("norm", ["none", "global_mvn"])
def test_settings_of_the_wrong_type_name_the_key(tmp_path, key, value, error, message, norm):
    make_partition(tmp_path, "train-clean-100", [5, 4], texts=["ab", "c"])
    cfg = with_setting(config(tmp_path, specaug=True, norm=norm), key, value)
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        ds = ASRDataset("train-clean-100", cfg, QvTokenizer(), True)
        ds.collate_fn([ds[0], ds[1]])


# What the same Python code accepts (slicing, range(), comparisons and
# torchaudio's arithmetic) is still accepted. (Under num_feats 4, the (6, 4)
# utterance looks transposed.)
@pytest.mark.filterwarnings("ignore:partition 'train-clean-100'.*likely transposed:UserWarning")
@pytest.mark.parametrize("key, value, kept_rows, kept_files", [
    ("num_feats", np.int64(4), 4, 3),
    ("num_feats", True, 1, 3),
    ("subset_size", np.float32(0.5), BINS, 1),
    ("subset_size", np.int64(2), BINS, 2),
    ("subset_size", True, BINS, 3),            # the fraction 1.0
    ("subset_size", 10 ** 30, BINS, 3),
    ("subset_size", -10 ** 30, BINS, 3),
    ("subset_size", Decimal("0.7"), BINS, 2),
    ("specaug_conf.num_freq_mask", np.int64(2), BINS, 3),
    ("specaug_conf.num_time_mask", True, BINS, 3),
    ("specaug_conf.time_mask_width_range", 2.5, BINS, 3),
    ("specaug_conf.freq_mask_width_range", np.int32(2), BINS, 3),
])
def test_settings_python_would_accept(tmp_path, key, value, kept_rows, kept_files):
    make_partition(tmp_path, "train-clean-100", [5, 4, 6], texts=["ab", "c", "de"])
    cfg = with_setting(config(tmp_path, specaug=True), key, value)
    ds = ASRDataset("train-clean-100", cfg, QvTokenizer(), True)
    assert len(ds) == kept_files
    feats = ds.collate_fn([ds[i] for i in range(len(ds))])[0]
    assert feats.shape[2] == kept_rows


# ------------------------------------------------------------ statistics


def test_global_statistics_match_numpy(tmp_path):
    feats = make_partition(tmp_path, "train-clean-100", [7, 1, 12, 30], texts=["a"] * 4, bins=BINS + 1)
    ds = ASRDataset("train-clean-100", config(tmp_path, norm="global_mvn"), QvTokenizer(), True)
    frames = np.concatenate([f[:BINS] for f in feats], axis=1).astype(np.float64)
    assert ds.global_mean.dtype == torch.float32 and ds.global_mean.shape == (BINS,)
    np.testing.assert_allclose(ds.global_mean.numpy(), frames.mean(axis=1), rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(ds.global_std.numpy(), np.sqrt(frames.var(axis=1, ddof=1) + 1e-8), rtol=1e-6)


def test_given_statistics_used_unchanged(tmp_path):
    make_partition(tmp_path, "train-clean-100", [3, 4], texts=["a", "b"])
    stats = (torch.arange(BINS, dtype=torch.float32), torch.full((BINS,), 2.0))
    ds = ASRDataset("train-clean-100", config(tmp_path, norm="global_mvn"), QvTokenizer(), True, stats)
    assert ds.global_mean is stats[0] and ds.global_std is stats[1]
    ignored = ASRDataset("train-clean-100", config(tmp_path, norm="cepstral"), QvTokenizer(), True, stats)
    assert not hasattr(ignored, "global_mean") and not hasattr(ignored, "global_std")
    with pytest.raises(ValueError, match="too many values to unpack"):
        ASRDataset("train-clean-100", config(tmp_path, norm="global_mvn"), QvTokenizer(), True, stats * 2)


def test_other_partitions_need_statistics(tmp_path, capsys):
    make_partition(tmp_path, "dev-clean", [3], texts=["a"])
    with pytest.raises(ValueError, match="^global_stats must be provided for non-training partitions "
                                         "when using global_mvn$"):
        ASRDataset("dev-clean", config(tmp_path, norm="global_mvn"), QvTokenizer(), False)
    assert capsys.readouterr().out == ""  # refused before any file was read


@pytest.mark.parametrize("frames", [[1], [], [0, 1]])
def test_statistics_need_two_frames(tmp_path, frames):
    make_partition(tmp_path, "train-clean-100", frames, texts=["a"] * len(frames))
    with pytest.raises(ValueError, match="at least 2 frames.*holds %d" % sum(frames)):
        ASRDataset("train-clean-100", config(tmp_path, norm="global_mvn"), QvTokenizer(), True)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_features_refused_by_the_statistics(tmp_path, bad):
    make_partition(tmp_path, "train-clean-100", [4, 5, 6], texts=["a"] * 3)
    fbank = tmp_path / "train-clean-100" / "fbank"
    for name, at in [("utt001", (2, 3)), ("utt002", (0, 0))]:
        x = np.load(fbank / f"{name}.npy")
        x[at] = bad
        np.save(fbank / f"{name}.npy", x)
    with pytest.raises(ValueError, match=r"utt001\.npy holds a NaN or infinite value.*global_mvn"):
        ASRDataset("train-clean-100", config(tmp_path, norm="global_mvn"), QvTokenizer(), True)
    # Nothing is computed from the files under another norm or with given statistics.
    stats = (torch.zeros(BINS), torch.ones(BINS))
    for norm, given in [("cepstral", None), ("global_mvn", stats)]:
        assert len(ASRDataset("train-clean-100", config(tmp_path, norm=norm), QvTokenizer(), True, given)) == 3


def test_validation_items_use_training_statistics(tmp_path):
    make_partition(tmp_path, "train-clean-100", [20, 30], texts=["a", "b"], seed=1)
    dev = make_partition(tmp_path, "dev-clean", [9], texts=["c"], seed=2)
    train = ASRDataset("train-clean-100", config(tmp_path, norm="global_mvn"), QvTokenizer(), True)
    val = ASRDataset("dev-clean", config(tmp_path, norm="global_mvn"), QvTokenizer(), False,
                     (train.global_mean, train.global_std))
    mean, std = train.global_mean.numpy()[:, None], train.global_std.numpy()[:, None]
    np.testing.assert_allclose(val[0][0].numpy(), (dev[0] - mean) / (std + 1e-8), rtol=1e-5, atol=1e-5)


# ----------------------------------------------------------------- items


def normalised(x, norm, mean=None, std=None):
    x = x.astype(np.float64)
    if norm == "global_mvn":
        return (x - mean[:, None]) / (std[:, None] + 1e-8)
    if norm == "cepstral":
        return (x - x.mean(axis=1, keepdims=True)) / (x.std(axis=1, ddof=1, keepdims=True) + 1e-8)
    return x


@pytest.mark.parametrize("norm", ["global_mvn", "cepstral", "none", "something-else"])
def test_item_normalisation_and_stored_features_untouched(tmp_path, norm):
    # the second utterance is square (bins == frames): a per-frame instead of a
    # per-bin broadcast would go unnoticed in shape
    feats = make_partition(tmp_path, "train-clean-100", [9, BINS, 4], texts=["ab", "c", "def"])
    stats = (torch.linspace(-1, 1, BINS), torch.linspace(0.5, 2, BINS))
    ds = ASRDataset("train-clean-100", config(tmp_path, norm=norm), QvTokenizer(), True, stats)
    for i, stored in enumerate(feats):
        x, shifted, golden = ds[i]
        assert x.dtype == torch.float32 and x.shape == stored.shape
        np.testing.assert_allclose(x.numpy(), normalised(stored, norm, stats[0].numpy(), stats[1].numpy()),
                                   rtol=1e-5, atol=1e-5)
        assert shifted.dtype == golden.dtype == torch.int64
        x.fill_(123.0)  # a caller scribbling on its item must not reach the dataset
        np.testing.assert_array_equal(ds.feats[i], stored)
    ds.collate_fn([ds[0], ds[1]])[0].fill_(7.0)
    for stored, kept in zip(feats, ds.feats):
        np.testing.assert_array_equal(kept, stored)


def test_cepstral_statistics_per_bin(tmp_path):
    make_partition(tmp_path, "test-clean", [50])
    x = ASRDataset("test-clean", config(tmp_path, norm="cepstral"), QvTokenizer(), False)[0][0]
    torch.testing.assert_close(x.mean(1), torch.zeros(BINS), atol=1e-5, rtol=0)
    torch.testing.assert_close(x.std(1), torch.ones(BINS), atol=1e-5, rtol=0)


def test_cepstral_single_frame_is_zero_not_nan(tmp_path):
    make_partition(tmp_path, "test-clean", [1])
    x = ASRDataset("test-clean", config(tmp_path, norm="cepstral"), QvTokenizer(), False)[0][0]
    assert torch.equal(x, torch.zeros(BINS, 1))


def test_norm_is_read_at_every_item(tmp_path):
    feats = make_partition(tmp_path, "test-clean", [5])
    cfg = config(tmp_path, norm="none")
    ds = ASRDataset("test-clean", cfg, QvTokenizer(), False)
    cfg["norm"] = "cepstral"
    np.testing.assert_allclose(ds[0][0].numpy(), normalised(feats[0], "cepstral"), atol=1e-5)
    cfg["norm"] = "global_mvn"  # built under another norm: no statistics at all
    with pytest.raises(AttributeError):
        ds[0]


def test_missing_statistics_fail_the_item(tmp_path):
    make_partition(tmp_path, "train-clean-100", [3], texts=["a"])
    ds = ASRDataset("train-clean-100", config(tmp_path, norm="global_mvn"), QvTokenizer(), True, (None, None))
    with pytest.raises(AssertionError, match="^Global mean and std must be computed before normalization$"):
        ds[0]
    with pytest.raises(IndexError):
        ds[1]


# --------------------------------------------------------------- batches


def test_exact_padded_batch(tmp_path):
    feats = make_partition(tmp_path, "dev-clean", [5, 3], texts=["ab", "cdef"])
    tok = FixedTokenizer({"ab": [11, 12], "cdef": [13, 14, 15, 16]})
    ds = ASRDataset("dev-clean", config(tmp_path), tok, False)
    out = ds.collate_fn([ds[0], ds[1]])
    assert isinstance(out, tuple) and len(out) == 5
    x, ts, tg, fl, tl = out
    assert x.dtype == torch.float32 and x.shape == (2, 5, BINS)
    torch.testing.assert_close(x[0], torch.from_numpy(feats[0]).T)
    torch.testing.assert_close(x[1, :3], torch.from_numpy(feats[1]).T)
    assert torch.equal(x[1, 3:], torch.zeros(2, BINS))
    assert ts.tolist() == [[1, 11, 12, 0, 0], [1, 13, 14, 15, 16]]
    assert tg.tolist() == [[11, 12, 2, 0, 0], [13, 14, 15, 16, 2]]
    assert fl.tolist() == [5, 3] and tl.tolist() == [3, 5]
    assert all(t.dtype == torch.int64 for t in (ts, tg, fl, tl))


def test_padding_uses_the_tokenizers_pad_id(tmp_path):
    make_partition(tmp_path, "dev-clean", [2, 2], texts=["a", "bcd"])

    class PadNine(FixedTokenizer):
        pad_id = 9

    ds = ASRDataset("dev-clean", config(tmp_path), PadNine({"a": [5], "bcd": [6, 7, 8]}), False)
    _, ts, tg, _, _ = ds.collate_fn([ds[0], ds[1]])
    assert ts.tolist() == [[1, 5, 9, 9], [1, 6, 7, 8]]
    assert tg.tolist() == [[5, 2, 9, 9], [6, 7, 8, 2]]


def test_single_item_batch_has_no_padding(tmp_path):
    feats = make_partition(tmp_path, "dev-clean", [4], texts=["xyz"])
    ds = ASRDataset("dev-clean", config(tmp_path), QvTokenizer(), False)
    x, ts, tg, fl, tl = ds.collate_fn([ds[0]])
    torch.testing.assert_close(x[0], torch.from_numpy(feats[0]).T)
    assert ts.shape == tg.shape == (1, 4) and fl.tolist() == [4] and tl.tolist() == [4]


def test_dataloader_and_pickling(tmp_path):
    make_partition(tmp_path, "dev-clean", [3, 5, 4], texts=["a", "bb", "ccc"])
    ds = ASRDataset("dev-clean", config(tmp_path), QvTokenizer(), False)
    batches = list(torch.utils.data.DataLoader(ds, batch_size=2, collate_fn=ds.collate_fn))
    assert [b[0].shape for b in batches] == [(2, 5, BINS), (1, 4, BINS)]
    clone = pickle.loads(pickle.dumps(ds))
    assert type(clone) is ASRDataset and clone.transcripts_golden == ds.transcripts_golden
    assert isinstance(ds, torch.utils.data.Dataset)


# ----------------------------------------------------------- SpecAugment


@pytest.fixture
def aug_corpus(tmp_path):
    # Strictly positive features, so any 0.0 in a batch comes from a mask or padding.
    root = tmp_path
    fbank = root / "train-clean-100" / "fbank"
    fbank.mkdir(parents=True)
    (root / "train-clean-100" / "text").mkdir()
    for i, t in enumerate([40] * 7 + [30]):
        np.save(fbank / f"{i}.npy", np.full((20, t), 1.0 + i, dtype=np.float32))
        np.save(root / "train-clean-100" / "text" / f"{i}.npy", np.array(list("ab")))
    return root


def masked_band(changed, axis):
    """Indices along `axis` (0 = frames, 1 = bins) that are masked throughout."""
    full = changed.all(dim=axis)
    idx = full.nonzero().flatten().tolist()
    if idx:
        assert idx == list(range(idx[0], idx[-1] + 1)), "mask is not one contiguous band"
    return idx


@pytest.mark.parametrize("kind", ["freq", "time"])
def test_specaugment_masks_one_band_per_utterance(aug_corpus, kind):
    conf = {"time_mask_width_range": 15, "freq_mask_width_range": 8,
            "apply_freq_mask": kind == "freq", "num_freq_mask": 1,
            "apply_time_mask": kind == "time", "num_time_mask": 1}
    cfg = config(aug_corpus, specaug=True, specaug_conf=conf, num_feats=20)
    ds = ASRDataset("train-clean-100", cfg, QvTokenizer(), True)
    items = [ds[i] for i in range(len(ds))]
    cfg["specaug"] = False
    plain = ds.collate_fn(items)
    cfg["specaug"] = True
    torch.manual_seed(3)
    masked = ds.collate_fn(items)
    for a, b in zip(plain[1:], masked[1:]):
        assert torch.equal(a, b)  # targets and lengths never change
    bands = []
    for b in range(len(items)):
        frames = plain[3][b]  # padded frames are 0 already: look at the real ones
        before, after = plain[0][b, :frames], masked[0][b, :frames]
        changed = after != before
        assert torch.all(after[changed] == 0.0)
        # a frequency mask blanks whole bins (all frames), a time mask whole frames
        band = masked_band(changed, axis=0 if kind == "freq" else 1)
        width_limit = 8 if kind == "freq" else 15
        assert len(band) <= width_limit
        covered = torch.zeros_like(changed)
        if kind == "freq":
            covered[:, band] = True
        else:
            covered[band, :] = True
        assert torch.equal(changed, covered)
        bands.append(tuple(band))
    # masks are drawn for each utterance, not once for the whole batch
    assert len(set(bands)) > 1


def test_specaugment_same_utterance_twice_gets_different_masks(aug_corpus):
    conf = {"time_mask_width_range": 30, "freq_mask_width_range": 15, "apply_freq_mask": True,
            "num_freq_mask": 2, "apply_time_mask": True, "num_time_mask": 2}
    ds = ASRDataset("train-clean-100", config(aug_corpus, specaug=True, specaug_conf=conf, num_feats=20),
                    QvTokenizer(), True)
    torch.manual_seed(0)
    x = ds.collate_fn([ds[0], ds[0]])[0]
    assert not torch.equal(x[0], x[1])


def test_specaugment_off_for_other_partitions_and_when_disabled(aug_corpus):
    os.rename(aug_corpus / "train-clean-100", aug_corpus / "dev-clean")
    # Only the widths are present: the masking keys must not be read.
    conf = {"time_mask_width_range": 30, "freq_mask_width_range": 15}
    cfg = config(aug_corpus, specaug=True, specaug_conf=conf, num_feats=20)
    val = ASRDataset("dev-clean", cfg, QvTokenizer(), False)
    items = [val[i] for i in range(len(val))]
    x = val.collate_fn(items)[0]
    assert (x[:7] != 0).all()
    train = ASRDataset("dev-clean", dict(cfg, specaug=False), QvTokenizer(), True)
    assert torch.equal(train.collate_fn(items)[0], x)
    with pytest.raises(KeyError, match="apply_freq_mask"):
        ASRDataset("dev-clean", cfg, QvTokenizer(), True).collate_fn(items)


def test_specaugment_zero_masks_and_transform_settings(aug_corpus):
    conf = {"time_mask_width_range": 30, "freq_mask_width_range": 15, "apply_freq_mask": True,
            "num_freq_mask": 0, "apply_time_mask": False}
    ds = ASRDataset("train-clean-100", config(aug_corpus, specaug=True, specaug_conf=conf, num_feats=20),
                    QvTokenizer(), True)
    items = [ds[0], ds[7]]
    x = ds.collate_fn(items)[0]
    assert (x[0] != 0).all() and (x[1, :30] != 0).all()
    assert ds.time_mask.mask_param == 30 and ds.freq_mask.mask_param == 15
    assert ds.time_mask.iid_masks and ds.freq_mask.iid_masks


# ------------------------------------------------------- safe transcripts


class Payload:
    """Pickles as a call that creates a directory: proof of code execution."""

    def __init__(self, target):
        self.target = target

    def __reduce__(self):
        return os.mkdir, (self.target,)


def write_object_npy(path, payload, shape=(1,)):
    with open(path, "wb") as fp:
        npy_format.write_array_header_1_0(fp, {"descr": "|O", "fortran_order": False, "shape": shape})
        pickle.dump(payload, fp, protocol=3)


def test_object_array_transcripts_load(tmp_path):
    make_partition(tmp_path, "dev-clean", [2, 2], texts=["xx", "yy"])
    np.save(tmp_path / "dev-clean" / "text" / "utt000.npy", np.array(["he", "llo", " there"], dtype=object))
    ds = ASRDataset("dev-clean", config(tmp_path), FixedTokenizer(), False)
    assert ds.tokenizer.calls == ["hello there", "yy"]


def test_malicious_transcript_refused(tmp_path):
    make_partition(tmp_path, "dev-clean", [2], texts=["a"])
    marker = tmp_path / "pwned"
    bad = tmp_path / "dev-clean" / "text" / "utt000.npy"
    write_object_npy(bad, Payload(str(marker)))
    with pytest.raises(pickle.UnpicklingError, match=r"utt000\.npy.*posix\.mkdir"):
        ASRDataset("dev-clean", config(tmp_path), QvTokenizer(), False)
    assert not marker.exists()


def test_raw_pickle_named_npy_refused(tmp_path):
    make_partition(tmp_path, "dev-clean", [2], texts=["a"])
    marker = tmp_path / "pwned"
    with open(tmp_path / "dev-clean" / "text" / "utt000.npy", "wb") as fp:
        pickle.dump(Payload(str(marker)), fp)
    with pytest.raises(ValueError):
        ASRDataset("dev-clean", config(tmp_path), QvTokenizer(), False)
    assert not marker.exists()


def test_object_header_with_non_array_payload_refused(tmp_path):
    make_partition(tmp_path, "dev-clean", [2], texts=["a"])
    write_object_npy(tmp_path / "dev-clean" / "text" / "utt000.npy", ["a", "b"])
    with pytest.raises(ValueError, match=r"utt000\.npy: transcript does not hold a NumPy array"):
        ASRDataset("dev-clean", config(tmp_path), QvTokenizer(), False)


@pytest.mark.parametrize("kind", ["asr", "lm"])
@pytest.mark.parametrize("elements, type_name", [
    ([1, 2], "int"), ([None], "NoneType"), ([b"ab"], "bytes"), (["a", 2.5], "float"), (["a", ["b"]], "list"),
], ids=["int", "None", "bytes", "float", "list"])
def test_object_arrays_of_non_strings_refused(tmp_path, kind, elements, type_name):
    make_partition(tmp_path, "dev-clean", [2], texts=["a"])
    array = np.empty(len(elements), dtype=object)
    array[:] = elements
    path = tmp_path / "dev-clean" / "text" / "utt000.npy"
    np.save(path, array)
    with pytest.raises(pickle.UnpicklingError,
                       match="^" + re.escape(f"{path}: refusing to unpickle an element of type '{type_name}'; "
                                             "a transcript may only hold a NumPy array of strings") + "$"):
        build(kind, tmp_path)


def saved_bytes(array):
    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


STRINGS = saved_bytes(np.array(list("some transcript")))
OBJECTS = saved_bytes(np.array(list("some transcript"), dtype=object))
FEATURES = saved_bytes(np.ones((BINS, 7), dtype=np.float32))


# A file that cannot be parsed fails with one kind of exception on every NumPy
# version (NumPy 1 and 2 raise different ones for the same damage), a
# ValueError, and the message names the file.
@pytest.mark.parametrize("kind, folder, content", [
    pytest.param("asr", "fbank", b"", id="asr-features-empty"),
    pytest.param("asr", "fbank", b"certainly not an array" * 4, id="asr-features-garbage"),
    pytest.param("asr", "fbank", FEATURES[:-6], id="asr-features-truncated-data"),
    pytest.param("asr", "fbank", FEATURES[:20], id="asr-features-truncated-header"),
    pytest.param("asr", "text", b"", id="asr-transcript-empty"),
    pytest.param("lm", "text", b"", id="lm-transcript-empty"),
    pytest.param("asr", "text", b"certainly not an array" * 4, id="asr-transcript-garbage"),
    pytest.param("lm", "text", b"certainly not an array" * 4, id="lm-transcript-garbage"),
    pytest.param("asr", "text", STRINGS[:-6], id="asr-transcript-truncated-data"),
    pytest.param("lm", "text", STRINGS[:-6], id="lm-transcript-truncated-data"),
    pytest.param("lm", "text", STRINGS[:20], id="lm-transcript-truncated-header"),
    pytest.param("asr", "text", OBJECTS[:-6], id="asr-object-transcript-truncated"),
    pytest.param("lm", "text", OBJECTS[:-6], id="lm-object-transcript-truncated"),
])
def test_unreadable_files_are_named(tmp_path, kind, folder, content):
    make_partition(tmp_path, "dev-clean", [3, 4], texts=["ab", "cd"])
    path = tmp_path / "dev-clean" / folder / "utt001.npy"
    path.write_bytes(content)
    with pytest.raises(ValueError) as caught:
        build(kind, tmp_path)
    assert type(caught.value) is tessarin.data.NpyReadError
    assert junnet.NpyReadError is lorrimew.NpyReadError is tessarin.data.NpyReadError
    message = str(caught.value)
    assert message.startswith(f"{path}: ")
    # The reader's own error stays attached, as `raise ... from err` leaves it.
    cause = caught.value.__cause__
    assert isinstance(cause, Exception) and not isinstance(cause, tessarin.data.NpyReadError)
    assert caught.value.__suppress_context__ and caught.value.__context__ is cause
    if content == b"":
        assert message == f"{path}: the file is empty"
    else:
        assert message == f"{path}: {cause}"


def test_os_errors_pass_through(tmp_path):
    # A file that cannot be opened is not a parse failure.
    make_partition(tmp_path, "dev-clean", [3, 4], texts=["ab", "cd"])
    path = tmp_path / "dev-clean" / "text" / "utt001.npy"
    path.unlink()
    path.mkdir()
    with pytest.raises(IsADirectoryError):
        build("asr", tmp_path)


def test_deepcopy_keeps_data(tmp_path):
    make_partition(tmp_path, "dev-clean", [2, 3], texts=["a", "b"])
    ds = ASRDataset("dev-clean", config(tmp_path), QvTokenizer(), False)
    clone = copy.deepcopy(ds)
    assert clone.transcripts_shifted == ds.transcripts_shifted and len(clone) == 2


# ------------------------------------------------------------ re-import


@pytest.mark.parametrize("module", [junnet, lorrimew], ids=lambda m: m.__name__)
def test_reimported_module_reads_its_new_namespace(tmp_path, monkeypatch, module):
    # A module dropped from sys.modules and imported again is a new module
    # object; patching a collaborator there must reach the datasets.
    name = module.__name__
    monkeypatch.delitem(sys.modules, name)
    monkeypatch.setattr(tessarin.data, name.rsplit(".", 1)[1], module)
    fresh = importlib.import_module(name)
    assert fresh is not module
    gc.collect()
    seen = []
    monkeypatch.setattr(fresh, "tqdm", lambda iterable, **kw: seen.append(name) or iterable)
    if module is junnet:
        make_partition(tmp_path, "dev-clean", [2], texts=["a"])
        ds = fresh.ASRDataset("dev-clean", config(tmp_path), QvTokenizer(), False)
    else:
        np.save(tmp_path / "a.npy", np.array(list("text")))
        ds = fresh.LMDataset(".", {"root": str(tmp_path)}, QvTokenizer())
    assert seen == [name] and len(ds) == 1
