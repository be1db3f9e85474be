"""The README's minimal training script, run as printed there: only its data
root and its epoch count are pointed at a tiny generated corpus, so the script
cannot drift from the toolkit's interfaces unnoticed."""
import os
import re

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADING = "## A minimal training script"
DATA_ROOT = '"examples/data"'
EPOCHS = re.compile(r"\bepochs=\d+\b")

BINS = 80  # the recipe's num_feats
FRAMES_PER_CHAR = 6
ALPHABET = "abcde "
TRAIN_TEXTS = ["abc", "bad", "cab", "dead", "bead", "ace", "a cab", "bee"]
DEV_TEXTS = ["dab", "cede", "bed"]


def minimal_script(readme):
    """The first python code block under the minimal-script heading."""
    start = readme.find(HEADING + "\n")
    assert start >= 0, f"README.md has no heading {HEADING!r}"
    section = readme[start + len(HEADING):]
    section = section[:section.find("\n## ")] if "\n## " in section else section
    block = re.search(r"^```python\n(.*?)^```", section, re.S | re.M)
    assert block, f"no ```python block under {HEADING!r} in README.md"
    return block.group(1)


def replace_once(code, pattern, replacement, what):
    found = re.findall(pattern, code)
    assert len(found) == 1, f"the minimal script should name its {what} once as {pattern!r}, found {found}"
    return re.sub(pattern, lambda _: replacement, code)


def write_partition(root, partition, texts, seed):
    """fbank/<id>.npy (bins, frames) float32 and text/<id>.npy character arrays:
    each character a fixed pattern held for a few frames, plus noise."""
    rng = np.random.default_rng(seed)
    patterns = {c: np.random.default_rng(ord(c)).normal(size=BINS) for c in ALPHABET}
    for folder in ("fbank", "text"):
        os.makedirs(os.path.join(root, partition, folder))
    for i, text in enumerate(texts):
        frames = np.stack([patterns[c] for c in text for _ in range(FRAMES_PER_CHAR)] + [np.zeros(BINS)] * 6, 1)
        frames = frames + rng.normal(0.0, 0.05, size=frames.shape)
        np.save(os.path.join(root, partition, "fbank", f"utt{i:03d}.npy"), frames.astype(np.float32))
        np.save(os.path.join(root, partition, "text", f"utt{i:03d}.npy"), np.array(list(text)))


def test_extraction_fails_loudly_without_the_literals():
    code = minimal_script(f"{HEADING}\n\n```python\ntrainer.train(a, b)\n```\n\n## Next\n")
    assert code == "trainer.train(a, b)\n"
    with pytest.raises(AssertionError, match="epoch count"):
        replace_once(code, EPOCHS.pattern, "epochs=1", "epoch count")


def test_minimal_script_trains_one_epoch_and_evaluates(tmp_path, monkeypatch):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        code = minimal_script(f.read())
    corpus = tmp_path / "corpus"
    write_partition(corpus, "train-clean-100", TRAIN_TEXTS, seed=0)
    write_partition(corpus, "dev-clean", DEV_TEXTS, seed=1)
    code = replace_once(code, re.escape(DATA_ROOT), repr(str(corpus)), "data root")
    code = replace_once(code, EPOCHS.pattern, "epochs=1", "epoch count")

    # The script names its config relative to the repository and writes
    # expts/<run-name>/ into the working folder: run it in a scratch folder
    # that sees the repository's configs.
    work = tmp_path / "work"
    (work / "examples").mkdir(parents=True)
    (work / "examples" / "configs").symlink_to(os.path.join(ROOT, "examples", "configs"))
    monkeypatch.chdir(work)
    scope = {"__name__": "__main__"}
    exec(compile(code, "README.md (minimal training script)", "exec"), scope)

    assert len(scope["trainer"].training_history) == 1
    assert scope["tables"], "evaluate returned no table"
    for name, table in scope["tables"].items():
        assert list(table.columns) == ["id", "transcription"], name
        assert len(table) == len(DEV_TEXTS), name
    assert os.listdir(work / "expts" / "my-run" / "checkpoints")
