"""Pieces of the example scripts: the length-bucketed batch sampler and the
check of the longest item against the model's max_len."""
import os
import sys
from types import SimpleNamespace

import numpy as np
import pytest
import torch

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
if EXAMPLES not in sys.path:
    sys.path.insert(0, EXAMPLES)

from batching import LengthBucketBatchSampler, padding_share  # noqa: E402
from common import check_max_len  # noqa: E402

from tessarin.model import DecoderOnlyTransformer, EncoderDecoderTransformer  # noqa: E402


def random_lengths(n, seed=0):
    return np.random.default_rng(seed).integers(1, 400, size=n).tolist()


@pytest.mark.parametrize("n,batch_size", [(1, 4), (10, 3), (12, 4), (100, 32), (5, 8)])
@pytest.mark.parametrize("shuffle", [True, False])
def test_every_item_once_per_pass_in_batches_of_the_size(n, batch_size, shuffle):
    sampler = LengthBucketBatchSampler(random_lengths(n), batch_size, shuffle=shuffle)
    for _ in range(3):
        batches = list(sampler)
        assert len(batches) == len(sampler) == -(-n // batch_size)
        assert sorted(i for b in batches for i in b) == list(range(n))
        sizes = sorted(len(b) for b in batches)
        assert all(s == batch_size for s in sizes[1:]) and 1 <= sizes[0] <= batch_size


@pytest.mark.parametrize("shuffle", [True, False])
def test_batches_are_consecutive_runs_of_the_sorted_lengths(shuffle):
    lengths = random_lengths(203, seed=3)
    batches = list(LengthBucketBatchSampler(lengths, 16, shuffle=shuffle))
    spans = sorted((min(lengths[i] for i in b), max(lengths[i] for i in b)) for b in batches)
    # No two batches overlap in length: the longest of one is at most the shortest of the next.
    assert all(hi <= next_lo for (_, hi), (next_lo, _) in zip(spans, spans[1:]))
    if not shuffle:
        assert [max(lengths[i] for i in b) for b in batches] == sorted(hi for _, hi in spans)


def test_shuffled_order_changes_every_pass_and_repeats_with_the_seed():
    lengths = random_lengths(300, seed=1)
    first, second = LengthBucketBatchSampler(lengths, 8, seed=5), LengthBucketBatchSampler(lengths, 8, seed=5)
    passes = [list(first) for _ in range(3)]
    assert passes == [list(second) for _ in range(3)]
    assert passes[0] != passes[1] != passes[2]
    assert list(LengthBucketBatchSampler(lengths, 8, seed=6)) != passes[0]


def test_sampler_leaves_the_global_generator_alone():
    torch.manual_seed(0)
    expected = torch.rand(3)
    torch.manual_seed(0)
    list(LengthBucketBatchSampler(random_lengths(50), 4))
    assert torch.equal(torch.rand(3), expected)


def test_bucketing_cuts_padding_against_random_batches():
    lengths = random_lengths(1000, seed=2)
    bucketed = padding_share(lengths, list(LengthBucketBatchSampler(lengths, 32)))
    order = np.random.default_rng(0).permutation(1000)
    random_batches = [order[i:i + 32].tolist() for i in range(0, 1000, 32)]
    assert bucketed < 0.05 < padding_share(lengths, random_batches)


def test_padding_share_counts_padded_positions():
    lengths = [2, 4, 3, 3]
    # Batch [0, 1] pads 2 of 8 positions, batch [2, 3] none of 6.
    assert padding_share(lengths, [[0, 1], [2, 3]]) == pytest.approx(2 / 14)
    assert padding_share(lengths, []) == 0.0


def test_loader_over_the_sampler_pads_each_batch_to_its_longest_item():
    lengths = [5, 1, 9, 2, 8, 3]
    data = [torch.ones(n) for n in lengths]
    sampler = LengthBucketBatchSampler(lengths, 2, shuffle=False)
    loader = torch.utils.data.DataLoader(data, batch_sampler=sampler,
                                         collate_fn=lambda b: torch.nn.utils.rnn.pad_sequence(b, True))
    assert [tuple(batch.shape) for batch in loader] == [(2, 2), (2, 5), (2, 9)]


@pytest.mark.parametrize("batch_size", [0, -1])
def test_sampler_refuses_empty_batches(batch_size):
    with pytest.raises(ValueError, match="batch_size"):
        LengthBucketBatchSampler([1, 2], batch_size)


def text_set(partition, text_max_len):
    return SimpleNamespace(partition=partition, text_max_len=text_max_len)


def speech_set(partition, text_max_len, feat_max_len):
    return SimpleNamespace(partition=partition, text_max_len=text_max_len, feat_max_len=feat_max_len)


@pytest.mark.parametrize("lengths,fits", [((64, 30), True), ((63, 64), True), ((65, 10), False), ((10, 347), False)])
def test_language_model_max_len_check(lengths, fits):
    model = DecoderOnlyTransformer(num_classes=10, d_model=8, num_heads=2, d_ff=16, num_layers=1, max_len=64)
    datasets = [text_set("train", lengths[0]), text_set("dev", lengths[1])]
    if fits:
        check_max_len(model, datasets, "lm.yaml")
        return
    longest = max(lengths)
    with pytest.raises(ValueError, match=rf"model\.max_len to at least {longest} in lm\.yaml") as err:
        check_max_len(model, datasets, "lm.yaml")
    assert f"({longest} ids)" in str(err.value)
    # The model itself refuses such a sequence only once training has started.
    with pytest.raises(Exception):
        model(torch.ones(1, longest, dtype=torch.long))


def frames_after_conv(frames, strides):
    """Unpadded kernel-3 convolutions, one per time stride."""
    for stride in strides:
        frames = (frames - 3) // stride + 1
    return frames


def small_speech_model(max_len):
    return EncoderDecoderTransformer(input_dim=20, num_classes=10, time_reduction=4, reduction_method="conv",
                                     d_model=8, num_heads=2, d_ff=16, num_encoder_layers=1,
                                     num_decoder_layers=1, max_len=max_len)


@pytest.mark.parametrize("extra_frames,fits", [(0, True), (1, False)])
def test_speech_model_max_len_check_counts_frames_after_time_reduction(extra_frames, fits):
    model = small_speech_model(50)
    # The most frames that still give 50 encoder frames with strides (2, 2).
    limit = max(t for t in range(1, 400) if frames_after_conv(t, (2, 2)) <= 50)
    datasets = [speech_set("train-clean-100", 20, limit + extra_frames), speech_set("dev-clean", 30, 100)]
    if fits:
        check_max_len(model, datasets, "asr.yaml")
    else:
        with pytest.raises(ValueError, match=r"train-clean-100 .*model\.max_len to at least 51 in asr\.yaml"):
            check_max_len(model, datasets, "asr.yaml")


def test_speech_model_max_len_check_also_counts_transcripts():
    datasets = [speech_set("train-clean-100", 20, 40), speech_set("dev-clean", 51, 40)]
    with pytest.raises(ValueError, match=r"longest text of dev-clean \(51 ids\).*at least 51"):
        check_max_len(small_speech_model(50), datasets, "asr.yaml")
