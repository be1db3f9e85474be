"""Word and character error rates of 20,000 reference/hypothesis pairs.

Ours: ASRTrainer._calculate_asr_metrics (one call over the whole lists).
References, in the same run:
  - the C edit distance of python3-levenshtein, called per pair from Python,
    words mapped to single characters for the word rate (the mapping is part
    of the timed work: it is what that library needs to count word edits);
  - a plain Python dynamic programme, on the first 300 pairs (it is far too
    slow for all of them), compared per pair with ours on the same slice.
Both references accumulate in float32, so the results must agree exactly.
"""
import random

import Levenshtein
import numpy as np

from common import interleaved, report

from tessarin.trainers.brisvane import ASRTrainer

PAIRS = 20_000
DP_PAIRS = 300

WORDS = (
    "the of and to a in that he was it his is with as for had you not be her on at by which have or from "
    "this him but all she they were my are me one their so an said them we who would been will no when "
    "there if more out up into do any your what has man could other than our some very time upon about "
    "may its only now like little then can should made did us such great before must two these see know "
    "over much down after first mister good men own never most old shall day where those came come "
    "himself way work life without go make well through being long say might how am too even again "
    "many back here think every people went yes same last thought away under take found hand eyes still "
    "place while just also young yet though against things get ever give god years off face nothing "
    "right once another left part saw house world head three took new love always mrs put night each "
    "king between tell mind heart few because thing whom far seemed looked called whole de set both "
    "got find done heard look name days told let lord country asked going seen better p having home "
    "knew side something moment father among course hands woman enough words mother soon full end gave "
    "room almost small thou cannot water want however light quite brought nor word whose given door "
    "best turned taken does use morning myself gutenberg felt until since power themselves used rather "
    "began present voice others white works less money next poor death stood form within together till"
).split()


def corpus(seed=0):
    """LibriSpeech-like transcripts (8 to 35 words) and hypotheses with word
    and character errors at a realistic rate."""
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz'"
    refs, hyps = [], []
    for _ in range(PAIRS):
        ref = [rng.choice(WORDS) for _ in range(rng.randint(8, 35))]
        hyp = []
        for w in ref:
            u = rng.random()
            if u < 0.03:
                continue  # deletion
            if u < 0.08:
                w = rng.choice(WORDS)  # substitution
            elif u < 0.12 and len(w) > 2:
                k = rng.randrange(len(w))
                w = w[:k] + rng.choice(letters) + w[k + 1:]  # spelling error
            hyp.append(w)
            if rng.random() < 0.02:
                hyp.append(rng.choice(WORDS))  # insertion
        refs.append(" ".join(ref).upper())
        hyps.append(" ".join(hyp).upper())
    return refs, hyps


def rates_from_distances(word_d, word_n, char_d, char_n):
    f32 = np.float32
    we, wt, ce, ct = f32(0), f32(0), f32(0), f32(0)
    for a, b, c, d in zip(word_d, word_n, char_d, char_n):
        we += f32(a)
        wt += f32(b)
        ce += f32(c)
        ct += f32(d)
    return {
        "word_dist": float(f32(sum(char_d)) / f32(len(char_d))),
        "wer": float(we / wt) * 100,
        "cer": float(ce / ct) * 100,
    }


def c_library(refs, hyps):
    """Per-pair distances with python3-levenshtein's C code."""
    codes = {}

    def as_chars(words):
        return "".join(codes.setdefault(w, chr(0x4E00 + len(codes))) for w in words)

    word_d, word_n, char_d, char_n = [], [], [], []
    for ref, hyp in zip(refs, hyps):
        rw, hw = ref.split(), hyp.split()
        word_d.append(Levenshtein.distance(as_chars(hw), as_chars(rw)))
        word_n.append(len(rw))
        char_d.append(Levenshtein.distance(hyp, ref))
        char_n.append(len(ref))
    return word_d, word_n, char_d, char_n


def dp(a, b):
    prev = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        cur = [i] + [0] * len(b)
        for j, y in enumerate(b, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x != y))
        prev = cur
    return prev[-1]


def plain_python(refs, hyps):
    word_d, word_n, char_d, char_n = [], [], [], []
    for ref, hyp in zip(refs, hyps):
        rw, hw = ref.split(), hyp.split()
        word_d.append(dp(hw, rw))
        word_n.append(len(rw))
        char_d.append(dp(hyp, ref))
        char_n.append(len(ref))
    return word_d, word_n, char_d, char_n


def main():
    refs, hyps = corpus()
    trainer = object()  # the metrics read no trainer state

    def ours():
        return ASRTrainer._calculate_asr_metrics(trainer, refs, hyps)

    expected = rates_from_distances(*c_library(refs, hyps))
    got = ours()
    assert got == expected, (got, expected)
    print(f"{PAIRS} pairs: word_dist {got['word_dist']:.4f}  wer {got['wer']:.4f}  cer {got['cer']:.4f}")

    t_ours, t_ref = interleaved(ours, lambda: c_library(refs, hyps), rounds=5, inner=3)
    worst = report("WER+CER vs python3-levenshtein (C)", t_ours, t_ref, 1.0)

    few_refs, few_hyps = refs[:DP_PAIRS], hyps[:DP_PAIRS]

    def ours_few():
        return ASRTrainer._calculate_asr_metrics(trainer, few_refs, few_hyps)

    assert ours_few() == rates_from_distances(*plain_python(few_refs, few_hyps))
    t_ours, t_ref = interleaved(ours_few, lambda: plain_python(few_refs, few_hyps), rounds=3, inner=1)
    worst = max(worst, report(f"WER+CER vs plain Python DP ({DP_PAIRS} pairs)", t_ours, t_ref, 1.0))
    return worst


if __name__ == "__main__":
    main()
