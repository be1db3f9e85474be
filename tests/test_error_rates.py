"""Recognition error rates of the speech trainer: mean edit distance and the
corpus-level (pooled) word and character error rates, checked against a plain
dynamic programme with float32 accumulation."""
import math
import random

import numpy as np
import pytest

from tessarin.trainers import brisvane

# The metrics read no trainer state, so any object stands in for the trainer.
TRAINER = object()


def metrics(references, hypotheses):
    return brisvane.ASRTrainer._calculate_asr_metrics(TRAINER, references, hypotheses)


def dp(a, b):
    prev = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        cur = [i] + [0] * len(b)
        for j, y in enumerate(b, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x != y))
        prev = cur
    return prev[-1]


def reference(references, hypotheses):
    """The three values as a float32 running metric computes them."""
    f32 = np.float32
    dist = sum(dp(h, r) for r, h in zip(references, hypotheses))
    word_err, word_tot, char_err, char_tot = f32(0), f32(0), f32(0), f32(0)
    for r, h in zip(references, hypotheses):
        word_err += f32(dp(h.split(), r.split()))
        word_tot += f32(len(r.split()))
        char_err += f32(dp(h, r))
        char_tot += f32(len(r))
    with np.errstate(divide="ignore", invalid="ignore"):
        return {
            "word_dist": float(f32(dist) / f32(len(references))),
            "wer": float(word_err / word_tot) * 100,
            "cer": float(char_err / char_tot) * 100,
        }


def same(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


@pytest.mark.parametrize(
    "refs, hyps, expected",
    [
        # identical texts
        (["the cat sat", "a dog"], ["the cat sat", "a dog"], (0.0, 0.0, 0.0)),
        # empty hypothesis: every reference word and character is a deletion
        (["the cat"], [""], (7.0, 100.0, 100.0)),
        # empty reference beside a real pair: adds only errors, never totals
        (["ab cd", ""], ["ab cd", "xy"], (1.0, 50.0, 40.0)),
        # pooled, not averaged: one wrong word in 1, none in 9 -> 1/10
        (["a", "b c d e f g h i j"], ["x", "b c d e f g h i j"], (0.5, 10.0, 100 / 18)),
        # only the number of spaces differs: no word error, one character error
        (["a b"], ["a  b"], (1.0, 0.0, 100 / 3)),
        # characters are code points, not bytes
        (["café"], ["cafe"], (1.0, 100.0, 25.0)),
        (["日本語 です"], ["日本 です"], (1.0, 50.0, 100 / 6)),
        # many insertions take the rates above 100
        (["a"], ["a b c d"], (6.0, 300.0, 600.0)),
        # no case folding, punctuation or trimming
        (["Hello, world"], ["hello world "], (3.0, 50.0, 25.0)),
    ],
)
def test_rate_table(refs, hyps, expected):
    got = metrics(refs, hyps)
    assert list(got) == ["word_dist", "wer", "cer"]
    assert all(type(v) is float for v in got.values())
    assert got == reference(refs, hyps)
    for value, want in zip(got.values(), expected):
        assert value == pytest.approx(want, rel=1e-6)


@pytest.mark.parametrize(
    "refs, hyps, expected",
    [
        ([], [], (math.nan, math.nan, math.nan)),
        ([""], ["ab"], (2.0, math.inf, math.inf)),
        (["", ""], ["", ""], (0.0, math.nan, math.nan)),
    ],
)
def test_empty_denominators_follow_float_division(refs, hyps, expected):
    got = metrics(refs, hyps)
    for value, want in zip(got.values(), expected):
        assert same(value, want)


def test_single_text_counts_as_list_of_one():
    assert metrics("abc", "abd") == metrics(["abc"], ["abd"])


def test_argument_order_matters_for_rates_only():
    refs, hyps = ["a b c d"], ["a b"]
    forward, swapped = metrics(refs, hyps), metrics(hyps, refs)
    assert forward["word_dist"] == swapped["word_dist"] == 4.0
    assert forward["wer"] == 50.0 and swapped["wer"] == 100.0


def test_words_split_on_unicode_whitespace():
    # str.split() separates at ideographic and no-break spaces as well; a
    # zero-width space is not whitespace, so "x\u200by" is one word that "x y"
    # replaces with two: 2 errors over 4 reference words.
    got = metrics(["a\u3000b\xa0c", "x\u200by"], ["a b c", "x y"])
    assert got["wer"] == 50.0


def test_random_corpus_against_plain_programme():
    """Long and short texts (the distance works in 64-symbol blocks)."""
    rng = random.Random(7)
    alphabet = "abcde fgé😀"
    refs, hyps = [], []
    for _ in range(120):
        n = rng.choice([0, 1, 5, 63, 64, 65, 130, 200])
        ref = "".join(rng.choice(alphabet) for _ in range(n))
        hyp = list(ref)
        for _ in range(rng.randint(0, 12)):
            if hyp and rng.random() < 0.4:
                del hyp[rng.randrange(len(hyp))]
            elif hyp and rng.random() < 0.5:
                hyp[rng.randrange(len(hyp))] = rng.choice(alphabet)
            else:
                hyp.insert(rng.randint(0, len(hyp)), rng.choice(alphabet))
        refs.append(ref)
        hyps.append("".join(hyp))
    assert metrics(refs, hyps) == reference(refs, hyps)


def test_mismatched_or_non_text_input_fails():
    with pytest.raises(ValueError):
        metrics(["a", "b"], ["a"])
    with pytest.raises(TypeError):
        metrics(["a"], [3])
