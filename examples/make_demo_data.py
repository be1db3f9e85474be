"""Builds the small demo corpus used by `make demo`.

Speech: short English phrases cut from the GNU GPL text that Debian ships in
/usr/share/common-licenses, spoken by espeak-ng in several voices and speeds,
resampled to 16 kHz and turned into 80-bin log-mel filterbanks, stored in the
dataset-root layout the speech dataset reads:

    <root>/<partition>/fbank/<id>.npy   (80, frames) float32
    <root>/<partition>/text/<id>.npy    transcript as an array of characters

Partitions: "train-clean-100", "dev-clean", "test-clean" (no "text" folder).
Text: <root>/lm/train and <root>/lm/dev, one phrase per ".npy" character array;
<root>/lm-passages/train and <root>/lm-passages/dev, whole paragraphs of the
licence texts in /usr/share/common-licenses (up to 1,000 characters), for
language models on text of real length.

Deterministic (fixed seed), parallel, and cached: a finished corpus with the
same settings is not rebuilt.

    /usr/bin/python3 examples/make_demo_data.py --root examples/data
"""
import argparse
import io
import json
import os
import random
import re
import shutil
import subprocess
import sys
import wave
from multiprocessing import Pool

import numpy as np

SOURCES = ["/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/GPL-2"]
VOICES = ["en-us", "en-us+m3", "en-us+f2", "en-gb", "en-gb+m2", "en-gb-x-rp", "en-gb-scotland", "en-029"]
SPEEDS = [140, 155, 170, 185]
SAMPLE_RATE = 16000
SPLITS = {"train-clean-100": 1500, "dev-clean": 100, "test-clean": 100}
LICENCES = "/usr/share/common-licenses"
PASSAGE_MAX_CHARS = 1000
VERSION = 2


def phrases(min_words=2, max_words=5):
    """Short lower-case phrases (letters, apostrophes and spaces) from the sources."""
    words = []
    for path in SOURCES:
        with open(path, encoding="utf-8") as f:
            text = f.read().lower()
        words += re.findall(r"[a-z]+(?:'[a-z]+)?", text)
    rng = random.Random(1234)
    out, i = [], 0
    while i < len(words):
        n = rng.randint(min_words, max_words)
        chunk = words[i:i + n]
        i += n
        if chunk and all(len(w) > 1 or w in ("a", "i") for w in chunk):
            out.append(" ".join(chunk))
    return sorted(set(out))


def passages(max_chars=PASSAGE_MAX_CHARS, min_chars=40):
    """Paragraphs of every licence text (ASCII, whitespace collapsed), each at
    most `max_chars` long: longer paragraphs are cut after the last sentence end
    that fits. Headings and other short lines are left out; repeats (the
    licences share many paragraphs) are kept once."""
    found = []
    for name in sorted(os.listdir(LICENCES)):
        path = os.path.join(LICENCES, name)
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="ignore") as f:
            text = f.read().encode("ascii", "ignore").decode()
        for paragraph in re.split(r"\n\s*\n", text):
            rest = " ".join(paragraph.split())
            while rest:
                piece = rest
                if len(rest) > max_chars:
                    cut = rest.rfind(". ", 0, max_chars)
                    piece = rest[:cut + 1] if cut > 0 else rest[:max_chars]
                rest = rest[len(piece):].strip()
                if len(piece) >= min_chars:
                    found.append(piece)
    return list(dict.fromkeys(found))


def speak(job):
    """Synthesises one utterance and returns its (80, frames) filterbank."""
    import torch
    import torchaudio

    torch.set_num_threads(1)
    text, voice, speed, pitch = job
    wav = subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "--stdout", text],
                         check=True, capture_output=True).stdout
    with wave.open(io.BytesIO(wav)) as w:
        rate = w.getframerate()
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16)
    audio = torch.from_numpy(pcm.astype(np.float32) / 32768.0)[None, :]
    audio = torchaudio.functional.resample(audio, rate, SAMPLE_RATE)
    fbank = torchaudio.compliance.kaldi.fbank(audio * 32768.0, num_mel_bins=80, sample_frequency=SAMPLE_RATE,
                                              dither=0.0)
    return fbank.T.contiguous().numpy().astype(np.float32)


def save_text(path, text):
    np.save(path, np.array(list(text)))


def build(root, workers):
    from tqdm import tqdm

    rng = random.Random(0)
    pool_phrases = phrases()
    rng.shuffle(pool_phrases)
    jobs = []  # (partition, index, text, voice, speed, pitch)
    start = 0
    for part, count in SPLITS.items():
        texts = pool_phrases[start:start + count]
        start += count
        if len(texts) < count:  # reuse phrases with other voices when the text runs short
            texts += [rng.choice(pool_phrases) for _ in range(count - len(texts))]
        for i, text in enumerate(texts):
            jobs.append((part, i, text, rng.choice(VOICES), rng.choice(SPEEDS), rng.randint(35, 65)))

    tmp = root + ".partial"
    shutil.rmtree(tmp, ignore_errors=True)
    for part in SPLITS:
        os.makedirs(os.path.join(tmp, part, "fbank"))
        if part != "test-clean":
            os.makedirs(os.path.join(tmp, part, "text"))
    with Pool(workers) as pool:
        feats = pool.imap(speak, [j[2:] for j in jobs], chunksize=4)
        for (part, i, text, *_), fbank in tqdm(zip(jobs, feats), total=len(jobs), desc="[Synthesising speech]"):
            name = f"{part}-{i:05d}.npy"
            np.save(os.path.join(tmp, part, "fbank", name), fbank)
            if part != "test-clean":
                save_text(os.path.join(tmp, part, "text", name), text)

    # Language-model text: every phrase not heard in the speech dev and test sets.
    held_out = {j[2] for j in jobs if j[0] != "train-clean-100"}
    lm = [p for p in pool_phrases if p not in held_out]
    rng.shuffle(lm)
    n_dev = max(50, len(lm) // 20)
    for part, texts in (("dev", lm[:n_dev]), ("train", lm[n_dev:])):
        os.makedirs(os.path.join(tmp, "lm", part))
        for i, text in enumerate(texts):
            save_text(os.path.join(tmp, "lm", part, f"{part}-{i:05d}.npy"), text)

    texts = passages()
    rng.shuffle(texts)
    n_dev = len(texts) // 10
    for part, chosen in (("dev", texts[:n_dev]), ("train", texts[n_dev:])):
        os.makedirs(os.path.join(tmp, "lm-passages", part))
        for i, text in enumerate(chosen):
            save_text(os.path.join(tmp, "lm-passages", part, f"{part}-{i:05d}.npy"), text)

    with open(os.path.join(tmp, "MANIFEST.json"), "w") as f:
        json.dump(settings(), f, indent=1)
    shutil.rmtree(root, ignore_errors=True)
    os.replace(tmp, root)


def settings():
    return {"version": VERSION, "voices": VOICES, "speeds": SPEEDS, "splits": SPLITS,
            "passage_max_chars": PASSAGE_MAX_CHARS}


def is_built(root):
    try:
        with open(os.path.join(root, "MANIFEST.json")) as f:
            return json.load(f) == json.loads(json.dumps(settings()))
    except (OSError, ValueError):
        return False


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "data"))
    parser.add_argument("--workers", type=int, default=os.cpu_count())
    parser.add_argument("--force", action="store_true", help="rebuild even when a finished corpus is there")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)
    if not args.force and is_built(root):
        print(f"Demo corpus already built in {root}")
        return
    if shutil.which("espeak-ng") is None:
        sys.exit("espeak-ng is not installed (run `make deps`)")
    build(root, args.workers)
    print(f"Demo corpus written to {root}")


if __name__ == "__main__":
    main()
