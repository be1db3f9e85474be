"""The example scripts run as a user runs them: mistakes refused before the
work (and before any earlier file changes), an earlier run never overwritten
by accident, --resume that goes on where the run stopped (progressive stages
included), Ctrl-C, and the toolkit imported from an installed package.

Tiny corpora and models in tmp_path; most runs call the scripts' main() in
this process, the ones that need a process of their own run /usr/bin/python3."""
import copy
import errno
import hashlib
import os
import shlex
import shutil
import signal
import subprocess
import sys
import time
import _thread

from types import SimpleNamespace

import numpy as np
import pytest
import yaml

from brisvane_support import make_corpus

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")
if EXAMPLES not in sys.path:
    sys.path.insert(0, EXAMPLES)

import common  # noqa: E402
import progressive_asr  # noqa: E402
import train_asr  # noqa: E402
import train_lm  # noqa: E402

from tessarin.trainers.fenwold import read_checkpoint  # noqa: E402

PYTHON = "/usr/bin/python3"
LAST = os.path.join("checkpoints", "checkpoint-last-epoch-model.pth")
BEST = os.path.join("checkpoints", "checkpoint-best-metric-model.pth")

OPTIMISATION = {
    "optimizer": {"name": "adamw", "lr": 0.002, "weight_decay": 0.01,
                  "adamw": {"betas": [0.9, 0.98], "eps": 1.0e-9, "amsgrad": False}},
    "scheduler": {"name": "cosine", "cosine": {"T_max": 6, "eta_min": 1.0e-5},
                  "warmup": {"enabled": True, "epochs": 1, "start_factor": 0.1, "end_factor": 1.0}},
}


def speech_config(root):
    return {
        "data": {"root": str(root), "subset_size": -1, "norm": "global_mvn", "num_feats": 8, "batch_size": 4,
                 "NUM_WORKERS": 0, "specaug": False,
                 "specaug_conf": {"apply_freq_mask": False, "freq_mask_width_range": 2, "num_freq_mask": 1,
                                  "apply_time_mask": False, "time_mask_width_range": 2, "num_time_mask": 1}},
        "model": {"time_reduction": 2, "reduction_method": "lstm", "d_model": 16, "num_heads": 2, "d_ff": 32,
                  "num_encoder_layers": 2, "num_decoder_layers": 2, "dropout": 0.0, "max_len": 1024},
        "training": {"use_wandb": False, "gradient_accumulation_steps": 1},
        "loss": {"label_smoothing": 0.0, "ctc_weight": 0.3},
        **copy.deepcopy(OPTIMISATION),
        "epochs": 1,
    }


def text_config(root):
    return {
        "data": {"root": str(root), "subset_size": -1, "batch_size": 4, "NUM_WORKERS": 0},
        "model": {"d_model": 16, "num_heads": 2, "d_ff": 32, "num_layers": 1, "dropout": 0.0, "max_len": 64},
        "training": {"use_wandb": False, "gradient_accumulation_steps": 1, "label_smoothing": 0.0},
        **copy.deepcopy(OPTIMISATION),
        "epochs": 1,
    }


def plan(base="asr.yaml"):
    return {
        "base": base,
        "stages": [
            {"name": "one", "data_subset": 0.5, "epochs": 2, "dropout": 0.0, "label_smoothing": 0.0,
             "encoder_active_layers": [0], "encoder_freeze": [False], "decoder_active_layers": [0]},
            {"name": "two", "data_subset": 0.75, "epochs": 2, "dropout": 0.0, "label_smoothing": 0.0,
             "encoder_active_layers": [0, 1], "encoder_freeze": [True, False], "decoder_active_layers": [0, 1]},
        ],
        "full_epochs": 2,
    }


def write_texts(folder, texts):
    os.makedirs(folder)
    for i, text in enumerate(texts):
        np.save(os.path.join(folder, f"{i:03d}.npy"), np.array(list(text)))


@pytest.fixture(scope="module")
def corpora(tmp_path_factory):
    root = tmp_path_factory.mktemp("corpora")
    speech = make_corpus(str(root / "speech"))
    words = ["the cat sat", "a dog ran", "my bird sang", "the fox hid", "our cow ate", "a frog sat"]
    write_texts(str(root / "text" / "train"), [f"{a} and {b}" for a in words for b in words[:3]])
    write_texts(str(root / "text" / "dev"), [f"{b} then {a}" for a in words[:4] for b in words[3:]])
    return {"speech": speech, "text": str(root / "text")}


def write_yaml(path, config):
    with open(path, "w") as f:
        yaml.safe_dump(config, f, sort_keys=False)
    return str(path)


def set_in(config, dotted, value):
    """config[a][b]... = value; a value of DELETE removes the key."""
    *sections, key = dotted.split(".")
    place = config
    for section in sections:
        place = place[int(section)] if isinstance(place, list) else place[section]
    if value is DELETE:
        del place[key]
    else:
        place[key] = value


DELETE = object()


class Workspace:
    """A scratch working folder with the three configs; script(...) runs one
    example's main() there as a user would, returning (exit code, out, err)."""

    def __init__(self, folder, corpora, capsys, monkeypatch):
        self.folder = folder
        self.capsys = capsys
        monkeypatch.chdir(folder)
        self.configs = {"asr": speech_config(corpora["speech"]), "lm": text_config(corpora["text"]),
                        "plan": plan()}
        self.write()

    def write(self):
        write_yaml(self.folder / "asr.yaml", self.configs["asr"])
        write_yaml(self.folder / "lm.yaml", self.configs["lm"])
        write_yaml(self.folder / "plan.yaml", self.configs["plan"])

    def script(self, name, *args):
        module = {"asr": train_asr, "lm": train_lm, "plan": progressive_asr}[name]
        config = {"asr": "asr.yaml", "lm": "lm.yaml", "plan": "plan.yaml"}[name]
        self.capsys.readouterr()
        code = 0
        try:
            module.main(["--config", config, "--threads", "2", *args])
        except SystemExit as exit:
            code = exit.code
        out, err = self.capsys.readouterr()
        return code, out, err

    def history(self, run):
        return read_checkpoint(str(self.folder / "expts" / run / LAST))["training_history"]


@pytest.fixture
def work(tmp_path, corpora, capsys, monkeypatch):
    return Workspace(tmp_path, corpora, capsys, monkeypatch)


@pytest.fixture(scope="module")
def earlier_runs(tmp_path_factory, corpora):
    """expts/ holding one finished 1-epoch run of each script (runs "R"),
    made once; each test gets its own copy."""
    folder = tmp_path_factory.mktemp("earlier")
    previous = os.getcwd()
    os.chdir(folder)
    try:
        write_yaml(folder / "asr.yaml", speech_config(corpora["speech"]))
        write_yaml(folder / "lm.yaml", text_config(corpora["text"]))
        write_yaml(folder / "plan.yaml", plan())
        train_asr.main(["--config", "asr.yaml", "--run-name", "asr", "--threads", "2"])
        train_lm.main(["--config", "lm.yaml", "--run-name", "lm", "--threads", "2"])
        progressive_asr.main(["--config", "plan.yaml", "--run-name", "plan", "--threads", "2", "--epochs", "1"])
    finally:
        os.chdir(previous)
    return folder / "expts"


def snapshot(folder):
    """Every file under `folder` with the digest of its bytes."""
    files = {}
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return files


@pytest.fixture
def earlier(work, earlier_runs):
    shutil.copytree(earlier_runs, work.folder / "expts")
    return snapshot(work.folder / "expts")


# ---------------------------------------------------------------------------
# Mistakes found before the work

# (script, run name, extra arguments, config changes, words of the error)
def corpus_copy(name, change):
    """A setup: data.root of the `name` config ("asr" or "lm") becomes a copy
    of its corpus, changed by change(root)."""
    def setup(work, monkeypatch):
        root = work.folder / f"{name}-corpus"
        shutil.copytree(work.configs[name]["data"]["root"], root)
        change(root)
        work.configs[name]["data"]["root"] = str(root)
    return setup


def removed(*parts):
    return lambda root: shutil.rmtree(root.joinpath(*parts))


def emptied(*parts):
    def change(root):
        for part in parts:
            for path in (root / part).glob("*.npy"):
                path.unlink()
    return change


def one_file_less(part):
    return lambda root: sorted((root / part).glob("*.npy"))[-1].unlink()


def demo_corpus_missing(work, monkeypatch):
    monkeypatch.setattr(common, "DEMO_CORPUS", str(work.folder / "examples" / "data"))
    work.configs["asr"]["data"]["root"] = common.DEMO_CORPUS


def unwritable(*parts, error=errno.EROFS):
    """A setup: files cannot be made in the folder expts/<parts> (as root,
    permission bits would not stop the session)."""
    def setup(work, monkeypatch):
        folder = str(work.folder.joinpath("expts", *parts))
        real = os.open

        def refusing(path, flags, *args, **kwargs):
            if (isinstance(path, str) and os.path.dirname(os.path.abspath(path)) == folder
                    and flags & (os.O_WRONLY | os.O_RDWR | os.O_CREAT)):
                raise OSError(error, os.strerror(error), path)
            return real(path, flags, *args, **kwargs)
        monkeypatch.setattr(os, "open", refusing)
    return setup


def a_file_at(*parts):
    def setup(work, monkeypatch):
        path = work.folder.joinpath("expts", *parts)
        if path.is_dir():
            shutil.rmtree(path)
        path.write_text("in the way\n")
    return setup


def damaged(run):
    def setup(work, monkeypatch):
        (work.folder / "expts" / run / LAST).write_bytes(b"PK\x03\x04 not a checkpoint")
    return setup


def no_cuda(work, monkeypatch):
    monkeypatch.setattr(common.torch.cuda, "is_available", lambda: False)


SPEECH = "data.root in asr.yaml"

MISTAKES = [
    ("asr", "asr", [], {}, ["expts/asr already holds the checkpoints of an earlier run",
                            "add --resume", "another --run-name", "--overwrite", "expts/asr.old-"]),
    ("lm", "lm", ["--epochs", "2"], {}, ["expts/lm already holds the checkpoints", "--resume"]),
    ("plan", "plan", [], {}, ["expts/plan already holds the checkpoints", "--overwrite"]),
    ("asr", "new", [], {"asr": {"data.norm": "globalmvn"}},
     ["config error in asr.yaml: data.norm is 'globalmvn'; expected one of 'global_mvn', 'cepstral', 'none'"]),
    ("asr", "new", [], {"asr": {"data.norm": DELETE}}, ["config error in asr.yaml: data.norm is missing"]),
    ("asr", "new", [], {"asr": {"data.num_feats": DELETE, "data.num_fets": 8}},
     ["config error in asr.yaml: data has an unknown key 'num_fets' (did you mean 'num_feats'?)"]),
    ("asr", "new", [], {"asr": {"training": DELETE, "trainig": {"gradient_accumulation_steps": 1}}},
     ["config error in asr.yaml: training is missing (did you mean 'trainig'?)"]),
    ("asr", "new", [], {"asr": {"loss.ctc_weight": DELETE, "loss.ctc_wieght": 0.3}},
     ["config error in asr.yaml: loss has an unknown key 'ctc_wieght' (did you mean 'ctc_weight'?)"]),
    ("asr", "new", [], {"asr": {"training.label_smoothing": 0.1}},
     ["training has an unknown key 'label_smoothing' (the speech trainer reads its label smoothing from "
      "loss.label_smoothing)"]),
    ("asr", "new", [], {"asr": {"training.gradient_accumulation_steps": 0}},
     ["training.gradient_accumulation_steps is 0; expected an integer of at least 1"]),
    ("asr", "new", [], {"asr": {"training.gradient_accumulation_steps": 1.5}},
     ["training.gradient_accumulation_steps is 1.5; expected an integer of at least 1"]),
    ("asr", "new", [], {"asr": {"training.use_wandb": "no"}}, ["training.use_wandb is 'no'; expected true or false"]),
    ("asr", "new", [], {"asr": {"loss": DELETE}}, ["config error in asr.yaml: loss is missing"]),
    ("asr", "new", [], {"asr": {"optimizer.name": "adamx"}},
     ["optimizer.name is 'adamx'; expected one of 'sgd', 'adam', 'adamw'"]),
    ("asr", "new", [], {"asr": {"optimizer.adamw.eps": "1e-9"}},
     ["optimizer.adamw.eps is '1e-9' (YAML reads a number such as 1e-5 as text: write 1.0e-5)"]),
    ("asr", "new", [], {"asr": {"scheduler.name": "step"}},
     ["scheduler.name is 'step'; expected one of 'reduce_lr', 'cosine', 'cosine_warm'"]),
    ("asr", "new", [], {"asr": {"scheduler.name": "reduce_lr", "scheduler.reduce_lr": {}}},
     ["config error in asr.yaml: scheduler.warmup.enabled is true with scheduler.name 'reduce_lr', which adapts "
      "the rate to the dev metric and takes no warm-up: set scheduler.warmup.enabled to false, or choose "
      "'cosine' or 'cosine_warm'"]),
    ("asr", "new", [], {"asr": {"scheduler.cosine.T_mx": 6}},
     ["scheduler.cosine has an unknown key 'T_mx' (did you mean 'T_max'?)"]),
    ("asr", "new", [], {"asr": {"model.d_modle": 16}},
     ["model has an unknown key 'd_modle' (did you mean 'd_model'?)"]),
    ("asr", "new", [], {"asr": {"model.num_heads": 3}},
     ["the model section does not build the model (EncoderDecoderTransformer): embed_dim must be divisible"]),
    ("asr", "new", [], {"asr": {"epochs": DELETE}}, ["config error in asr.yaml: epochs is missing"]),
    ("asr", "new", [], {"asr": {"data.specaug_conf.apply_time_mask": DELETE, "data.specaug": True}},
     ["data.specaug_conf.apply_time_mask is missing"]),
    ("asr", "asr", ["--resume"], {"asr": {"model.d_model": 24}},
     ["error: cannot resume from expts/asr/checkpoints/checkpoint-last-epoch-model.pth: the model of asr.yaml "
      "does not restore from it: the checkpoint's model state does not fit this model (82 mismatches): "
      "source_embedding.blstm.blstm1.weight_ih_l0: saved (32, 8), model (48, 8); ",
      "; … and 77 more (not restored either: optimizer, scheduler). Resume with the config the run was trained "
      "with (such as expts/asr/config.yaml), or start a new run (another --run-name)\n"], {"after": "trainer"}),
    ("lm", "lm", ["--resume"], {"lm": {"model.num_layers": 2}},
     ["the model of lm.yaml does not restore from it", "dec_layers.1.self_attn.mha.in_proj_weight: not in the "
                                                       "checkpoint, model (48, 16)"], {"after": "trainer"}),
    ("asr", "none", ["--resume"], {}, ["nothing to resume: expts/none/checkpoints/checkpoint-last-epoch-model.pth "
                                       "does not exist"]),
    ("asr", "asr", ["--config", "expts/asr/config.yaml", "--overwrite"], {},
     ["error: --config expts/asr/config.yaml is this run's own copy, which --overwrite moves aside with the run: "
      "give the config file the run was made with (or a copy elsewhere)\n"]),
    ("lm", "new", [], {"lm": {"training.label_smothing": 0.1}},
     ["training has an unknown key 'label_smothing' (did you mean 'label_smoothing'?)"]),
    ("lm", "new", [], {"lm": {"data.root": DELETE}}, ["config error in lm.yaml: data.root is missing"]),
    ("plan", "new", [], {"plan": {"stages.0.encoder_frezee": [True], "stages.0.encoder_freeze": DELETE}},
     ["config error in plan.yaml: stages[0] has an unknown key 'encoder_frezee' (did you mean 'encoder_freeze'?)"]),
    ("plan", "new", [], {"plan": {"stages.1.decoder_active_layers": [0, 2]}},
     ["stages[1].decoder_active_layers holds 2; the model has 2 decoder layers"]),
    ("plan", "new", [], {"plan": {"stages.1.encoder_freeze": [True]}},
     ["stages[1].encoder_freeze holds 1 flags for the 2 layers of stages[1].encoder_active_layers"]),
    ("plan", "new", [], {"plan": {"full_epochs": -1}}, ["full_epochs is -1; expected an integer of at least 0"]),
    ("plan", "new", [], {"plan": {"base": "nothere.yaml"}}, ["base is 'nothere.yaml'"]),
    ("plan", "new", [], {"asr": {"data.NUM_WORKERS": DELETE}},
     ["config error in asr.yaml: data.NUM_WORKERS is missing"]),
    ("plan", "plan", ["--resume"], {"asr": {"model.d_ff": 48}},
     ["does not fit the model of plan.yaml", "enc_layers.0.ffn.ffn.0.weight is (32, 16) in the checkpoint and "
                                             "(48, 16) in the model"]),
    ("lm", "lm", ["--resume"], {}, ["error: cannot resume from expts/lm/checkpoints/checkpoint-last-epoch-model.pth: "
                                    "Failed to load checkpoint file: "], {"after": "trainer", "setup": damaged("lm")}),
    ("plan", "plan", ["--resume"], {}, ["error: cannot resume from expts/plan/checkpoints/checkpoint-last-epoch-"
                                        "model.pth: Failed to load checkpoint file: "], {"setup": damaged("plan")}),
    # The corpus
    ("asr", "new", [], {"asr": {"data.root": "/no/such/corpus"}},
     ["error: the corpus folder /no/such/corpus (data.root in asr.yaml) does not exist\n"], {"after": "data"}),
    ("asr", "new", [], {}, ["(data.root in asr.yaml) does not exist: make the demo corpus with `make demo` in "
                            f"{ROOT}, or with `/usr/bin/python3 {ROOT}/examples/make_demo_data.py --root ",
                            "/examples/data`\n"], {"after": "data", "setup": demo_corpus_missing}),
    ("asr", "new", [], {}, ["(data.root in asr.yaml) has no speech partition dev-clean: ",
                            "asr-corpus/dev-clean/fbank is not a folder\n"],
     {"after": "data", "setup": corpus_copy("asr", removed("dev-clean"))}),
    ("asr", "new", [], {}, ["has no speech partition train-clean-100: ", "train-clean-100/text is not a folder"],
     {"after": "data", "setup": corpus_copy("asr", removed("train-clean-100", "text"))}),
    ("asr", "new", [], {}, ["error: the speech partition train-clean-100 of ", "asr-corpus is empty: ",
                            "asr-corpus/train-clean-100/fbank holds no .npy files\n"],
     {"after": "data", "setup": corpus_copy("asr", emptied("train-clean-100/fbank", "train-clean-100/text"))}),
    ("asr", "new", [], {}, ["error: the speech partition dev-clean of ", "dev-clean/text holds no .npy files"],
     {"after": "data", "setup": corpus_copy("asr", emptied("dev-clean/text"))}),
    ("asr", "new", [], {}, ["error: the speech partition test-clean of ", "test-clean/fbank holds no .npy files"],
     {"after": "data", "setup": corpus_copy("asr", emptied("test-clean/fbank"))}),
    ("asr", "new", [], {}, ["error: the partition dev-clean of ", "asr-corpus holds 7 feature files (fbank/) and 6 "
                            "transcript files (text/): each utterance needs both, paired in sorted order\n"],
     {"after": "data", "setup": corpus_copy("asr", one_file_less("dev-clean/text"))}),
    ("asr", "new", [], {"asr": {"data.subset_size": 0.01}},
     ["error: the speech partition train-clean-100 of ", " keeps none of its 12 files with data.subset_size 0.01 "
                                                         "in asr.yaml\n"]),
    ("lm", "new", [], {}, ["(data.root in lm.yaml) has no text partition dev: ", "lm-corpus/dev is not a folder\n"],
     {"after": "data", "setup": corpus_copy("lm", removed("dev"))}),
    ("lm", "new", [], {}, ["error: the text partition train of ", "lm-corpus/train holds no .npy files\n"],
     {"after": "data", "setup": corpus_copy("lm", emptied("train"))}),
    ("plan", "new", [], {}, ["has no speech partition dev-clean"],
     {"after": "data", "setup": corpus_copy("asr", removed("dev-clean"))}),
    # The folders the run writes
    ("asr", "asr", ["--resume"], {},
     ["error: cannot write into expts/asr/checkpoints (Read-only file system: expts/asr/checkpoints/.write-probe-",
      "); make it writable, or run from a folder you can write to\n"],
     {"after": "data", "setup": unwritable("asr", "checkpoints")}),
    ("lm", "new", [], {}, ["error: cannot write into expts (Permission denied: expts/.new.lock); make it writable, "
                           "or run from a folder you can write to\n"],
     {"setup": unwritable(error=errno.EACCES)}),
    ("asr", "new", [], {}, ["error: cannot make expts/new: expts/new is a file, where a folder must be; move it "
                            "away\n"], {"setup": a_file_at("new")}),
    ("asr", "asr", ["--resume"], {}, ["error: cannot make expts/asr: expts/asr/text is a file, where a folder must "
                                      "be; move it away\n"], {"after": "trainer", "setup": a_file_at("asr", "text")}),
    # The command line
    ("asr", "new", ["--device", "cuda"], {},
     ["error: --device cuda: this PyTorch finds no CUDA device on this machine; give --device cpu, or leave "
      "--device out\n"], {"setup": no_cuda}),
    ("lm", "new", ["--device", "gpu"], {},
     ["error: --device 'gpu' is not a device the trainers use: give 'cpu' or 'cuda' (or leave --device out: cuda "
      "when available, else cpu)\n"]),
    ("asr", "new", ["--epochs", "0"], {},
     ["error: --epochs 0: a fresh run of no epochs has nothing to train; give --epochs 1 or more\n"]),
    ("lm", "new", [], {"lm": {"epochs": 0}},
     ["error: epochs is 0 in lm.yaml: a fresh run of no epochs has nothing to train; give --epochs 1 or more\n"]),
    ("plan", "plan", ["--epochs", "0", "--overwrite"], {}, ["error: --epochs 0: a fresh run of no epochs"]),
    # A resume whose optimizer or scheduler state does not restore into this run's
    ("asr", "asr", ["--resume"], {"asr": {"optimizer.name": "sgd",
                                          "optimizer.sgd": {"momentum": 0.9, "nesterov": False, "dampening": 0}}},
     ["error: cannot resume from expts/asr/checkpoints/checkpoint-last-epoch-model.pth: the optimizer of asr.yaml "
      "does not restore from it: ", ". Resume with the config the run was trained with (such as "
                                    "expts/asr/config.yaml), or start a new run (another --run-name)\n"],
     {"after": "trainer"}),
    ("asr", "asr", ["--resume"], {"asr": {"scheduler.name": "cosine_warm", "scheduler.cosine_warm": {"T_0": 2}}},
     ["error: cannot resume from expts/asr/checkpoints/checkpoint-last-epoch-model.pth: the scheduler of asr.yaml "
      "does not restore from it: ", ". Resume with the config the run was trained with"], {"after": "trainer"}),
]


@pytest.mark.parametrize("mistake", MISTAKES, ids=[f"{i}-{m[0]}" for i, m in enumerate(MISTAKES)])
def test_mistakes_are_refused_before_the_work_and_change_no_file(work, earlier, monkeypatch, mistake):
    script, run, extra, changes, words, *options = mistake
    options = options[0] if options else {}
    if "setup" in options:
        options["setup"](work, monkeypatch)
        earlier = snapshot(work.folder / "expts")
    for config, settings in changes.items():
        for dotted, value in settings.items():
            set_in(work.configs[config], dotted, value)
    work.write()
    new_before = os.path.lexists(work.folder / "expts" / "new")
    code, out, err = work.script(script, "--run-name", run, *extra)
    assert code == options.get("code", 2), err
    for w in words:
        assert w in err
    assert len([line for line in err.splitlines() if line.startswith(("error:", "config error"))]) == 1
    assert "Traceback" not in err
    after = options.get("after", "config")
    if after == "config":  # before the datasets are loaded
        assert "Loading data for" not in out and "Loading transcripts" not in out
    if after in ("config", "data"):  # before the trainer is made
        assert "Using device" not in out
    # Before the first training batch.
    assert "[Training" not in err and "Metrics (Epoch" not in out
    assert snapshot(work.folder / "expts") == earlier
    assert os.path.lexists(work.folder / "expts" / "new") == new_before


@pytest.mark.parametrize("script,changes,words", [
    ("asr", {"asr": {"model.max_len": 5}}, "(24 frames, 12 after time reduction) does not fit the model's "
                                           "max_len 5: set model.max_len to at least 12 in asr.yaml"),
    ("plan", {"plan": {"stages.0.data_subset": 0.05}},
     "stages[0].data_subset 0.05 keeps no utterance of the 12 of the training partition"),
])
def test_mistakes_that_need_the_data_are_refused_before_the_trainer(work, earlier, script, changes, words):
    for config, settings in changes.items():
        for dotted, value in settings.items():
            set_in(work.configs[config], dotted, value)
    work.write()
    code, out, err = work.script(script, "--run-name", "new")
    assert code == 2 and words in err and "Traceback" not in err
    assert "Loading data for" in out and "Using device" not in out
    assert snapshot(work.folder / "expts") == earlier


def test_arguments_that_contradict_each_other_are_refused(work):
    code, _, err = work.script("asr", "--resume", "--overwrite")
    assert code == 2 and "not allowed with argument" in err
    code, _, err = work.script("asr", "--run-name", "../elsewhere")
    assert code == 2 and "give a plain folder name" in err
    assert not os.path.exists(work.folder / "expts")


def refusal(*args, **kwargs):
    raise ValueError("refused")


def interrupt(*args, **kwargs):
    raise KeyboardInterrupt


@pytest.mark.parametrize("place,fault", [
    ("attach_optimisation", refusal),          # set-up, after the trainer made the folder
    ("attach_optimisation", interrupt),
    ("ASRTrainer.train", refusal),             # a refusal before the first epoch
    ("ASRTrainer.train", interrupt),
])
def test_a_session_that_fails_before_it_saved_anything_leaves_no_run_folder(work, monkeypatch, place, fault):
    if place == "ASRTrainer.train":
        monkeypatch.setattr(train_asr.ASRTrainer, "train", fault)
    else:
        monkeypatch.setattr(train_asr, place, fault)
    if fault is interrupt:
        code, out, err = work.script("asr", "--run-name", "new")
        assert code == 130
        assert "Interrupted before the first checkpoint: nothing was saved yet. Start again with:" in err
    else:
        with pytest.raises(ValueError, match="refused"):
            work.script("asr", "--run-name", "new")
    assert not os.path.exists(work.folder / "expts")


def test_a_session_that_fails_after_a_checkpoint_keeps_its_folder(work, monkeypatch):
    monkeypatch.setattr(train_asr.ASRTrainer, "evaluate", refusal)
    with pytest.raises(ValueError, match="refused"):
        work.script("asr", "--run-name", "new")
    assert os.path.exists(work.folder / "expts" / "new" / LAST)


def test_a_failed_setup_after_overwrite_puts_the_earlier_run_back(work, earlier, monkeypatch):
    monkeypatch.setattr(train_asr, "attach_optimisation", refusal)
    with pytest.raises(ValueError, match="refused"):
        work.script("asr", "--run-name", "asr", "--overwrite")
    assert snapshot(work.folder / "expts") == earlier


def test_a_failed_setup_keeps_a_folder_that_was_there(work, earlier, monkeypatch):
    monkeypatch.setattr(train_asr, "attach_optimisation", refusal)
    with pytest.raises(ValueError, match="refused"):
        work.script("asr", "--run-name", "asr", "--resume")
    assert os.path.exists(work.folder / "expts" / "asr" / BEST)
    assert snapshot(work.folder / "expts" / "asr" / "checkpoints") == {
        k[len("asr/checkpoints/"):]: v for k, v in earlier.items() if k.startswith("asr/checkpoints/")}


# ---------------------------------------------------------------------------
# One session at a time, and a full disk

HOLD = ("import sys, time; sys.path.insert(0, sys.argv[1]); import run_lock; "
        "lock = run_lock.RunLock(sys.argv[2], sys.argv[3]); assert lock.acquire(); print('held', flush=True); "
        "time.sleep(300)")


def test_a_run_folder_belongs_to_one_session_at_a_time(work, earlier):
    expts = work.folder / "expts"
    holder = subprocess.Popen([PYTHON, "-c", HOLD, EXAMPLES, str(expts), "asr"], stdout=subprocess.PIPE, text=True,
                              env=child_env())
    try:
        assert holder.stdout.readline() == "held\n"
        held = snapshot(expts)
        for extra in ([], ["--overwrite"], ["--resume"]):
            code, out, err = work.script("asr", "--run-name", "asr", *extra)
            assert code == 2
            assert err == (f"error: expts/asr is in use by another session of this run (process {holder.pid}): "
                           "wait for it to end, or choose another --run-name\n")
            assert "Loading data for" not in out
            assert snapshot(expts) == held
        # Another run name is another folder.
        assert work.script("lm", "--run-name", "other")[0] == 0
    finally:
        holder.kill()
        holder.wait()
    # A killed session leaves nothing that blocks the next.
    code, out, err = work.script("asr", "--run-name", "asr", "--epochs", "2", "--resume")
    assert code == 0, err
    assert [h["epoch"] for h in work.history("asr") if "train" in h] == [0, 1]
    assert not os.path.lexists(expts / ".asr.lock")


def test_the_demo_replaces_its_own_earlier_runs_and_nothing_else(work, earlier):
    import run_lock

    expts = work.folder / "expts"
    for name in ("demo-asr", "demo-lm", "demo-asr.old-20260101-000000", "mine"):
        (expts / name / "checkpoints").mkdir(parents=True)
        (expts / name / LAST).write_bytes(b"earlier")
    holder = subprocess.Popen([PYTHON, "-c", HOLD, EXAMPLES, str(expts), "demo-lm"], stdout=subprocess.PIPE,
                              text=True, env=child_env())
    try:
        assert holder.stdout.readline() == "held\n"
        refused = run_lock.remove_runs(["demo-asr", "demo-lm"], str(expts))
    finally:
        holder.kill()
        holder.wait()
    assert refused == [f"error: {expts / 'demo-lm'} is in use by a session (process {holder.pid}): it was not "
                       "removed; wait for the session to end"]
    assert sorted(os.listdir(expts)) == [".demo-lm.lock", "asr", "demo-asr.old-20260101-000000", "demo-lm", "lm",
                                         "mine", "plan"]
    # The demo's recipe: the removal of the runs it trains, which then start fresh.
    with open(os.path.join(ROOT, "Makefile")) as f:
        recipe = f.read().split("\ndemo:", 1)[1].split("\n\n", 1)[0]
    assert "--overwrite" not in recipe
    assert "examples/run_lock.py --remove demo-asr demo-lm" in recipe
    assert "train_asr.py --run-name demo-asr" in recipe and "train_lm.py --run-name demo-lm" in recipe


def test_a_full_disk_during_a_save_says_what_was_saved_last(work, monkeypatch):
    real, calls = os.fsync, []

    def fsync(fd):
        calls.append(fd)
        if len(calls) == 3:  # epoch 0 wrote the last and the best checkpoint; epoch 1's last one fails
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return real(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    code, out, err = work.script("asr", "--run-name", "new", "--epochs", "3")
    assert code == 1
    assert "Traceback" not in err
    lines = [line for line in err.splitlines() if line.startswith("error:")]
    assert lines == [
        "error: cannot save expts/new/checkpoints/checkpoint-last-epoch-model.pth (the disk is full). Last saved: "
        "expts/new/checkpoints/checkpoint-last-epoch-model.pth (epoch 0), which is intact. Once that is mended, go "
        f"on with: {PYTHON} {shlex.quote(sys.argv[0])} --config asr.yaml --run-name new --epochs 3 --threads 2 "
        "--resume"]
    checkpoints = work.folder / "expts" / "new" / "checkpoints"
    assert sorted(os.listdir(checkpoints)) == ["checkpoint-best-metric-model.pth", "checkpoint-last-epoch-model.pth"]
    assert read_checkpoint(str(checkpoints / "checkpoint-last-epoch-model.pth"))["epoch"] == 0
    monkeypatch.setattr(os, "fsync", real)
    code, out, err = work.script("asr", "--run-name", "new", "--epochs", "3", "--resume")
    assert code == 0, err
    assert [h["epoch"] for h in work.history("new") if "train" in h] == [0, 1, 2]


# ---------------------------------------------------------------------------
# --overwrite and --resume

def test_overwrite_moves_the_earlier_run_aside_untouched(work, earlier):
    # A file of the earlier run that the new run does not write.
    (work.folder / "expts" / "asr" / "attn" / "earlier.png").write_bytes(b"earlier")
    before = {k[len("asr/"):]: v for k, v in snapshot(work.folder / "expts").items() if k.startswith("asr/")}
    code, out, err = work.script("asr", "--run-name", "asr", "--overwrite")
    assert code == 0, err
    aside = [name for name in os.listdir(work.folder / "expts") if name.startswith("asr.old-")]
    assert len(aside) == 1
    assert f"Moved the earlier run expts/asr aside to expts/{aside[0]}" in out
    assert snapshot(work.folder / "expts" / aside[0]) == before
    assert not os.path.exists(work.folder / "expts" / "asr" / "attn" / "earlier.png")
    assert os.path.exists(work.folder / "expts" / "asr" / BEST)


@pytest.mark.parametrize("script", ["asr", "lm"])
def test_resume_with_the_runs_own_config(work, script):
    assert work.script(script, "--run-name", "r")[0] == 0
    copy = work.folder / "expts" / "r" / "config.yaml"
    before = copy.read_bytes()
    code, out, err = work.script(script, "--run-name", "r", "--config", "expts/r/config.yaml", "--epochs", "2",
                                 "--resume")
    assert code == 0, err
    assert "Successfully loaded: model, optimizer, scheduler, scaler, training_state" in out
    assert [h["epoch"] for h in work.history("r") if "train" in h] == [0, 1]
    assert copy.read_bytes() == before


@pytest.mark.parametrize("script", ["asr", "lm"])
def test_resume_trains_the_epochs_still_missing_to_the_total(work, script):
    code, out, err = work.script(script, "--run-name", "r", "--epochs", "2")
    assert code == 0, err
    code, out, err = work.script(script, "--run-name", "r", "--epochs", "3", "--resume")
    assert code == 0, err
    assert ("Resuming from expts/r/checkpoints/checkpoint-last-epoch-model.pth after 2 epochs: "
            "1 of 3 epochs remain") in out
    assert [h["epoch"] for h in work.history("r") if "train" in h] == [0, 1, 2]
    # A resume at the total trains nothing more.
    code, out, err = work.script(script, "--run-name", "r", "--epochs", "3", "--resume")
    assert code == 0 and "after 3 epochs: 0 of 3 epochs remain" in out
    assert [h["epoch"] for h in work.history("r") if "train" in h] == [0, 1, 2]


def test_resume_draws_the_batches_an_uninterrupted_run_draws(work, monkeypatch):
    orders = {}
    original = common.LengthBucketBatchSampler.batches

    def recording(run):
        def batches(self):
            drawn = original(self)
            if self.shuffle:
                orders.setdefault(run, []).append(drawn)
            return drawn
        monkeypatch.setattr(common.LengthBucketBatchSampler, "batches", batches)

    recording("whole")
    assert work.script("asr", "--run-name", "whole", "--epochs", "3")[0] == 0
    recording("first")
    assert work.script("asr", "--run-name", "parts", "--epochs", "1")[0] == 0
    recording("second")
    assert work.script("asr", "--run-name", "parts", "--epochs", "3", "--resume")[0] == 0
    # Drawn: one pass for the data-loader report, then one per epoch (the
    # resumed session skips the passes of the epochs already trained).
    assert len(orders["whole"]) == 4
    assert orders["first"] == orders["whole"][:2]
    assert orders["second"] == orders["whole"]


@pytest.mark.parametrize("first,where,banners", [
    (1, "(stage 1 of 2: one)", ["Starting Stage: one", "Starting Stage: two"]),
    (2, "(stage 2 of 2: two)", ["Starting Stage: one", "Starting Stage: two"]),
    (3, "(stage 2 of 2: two)", ["Starting Stage: two"]),
    (5, "(full training)", []),
])
def test_progressive_resume_goes_on_in_the_stage_it_stopped_in(work, first, where, banners):
    code, out, err = work.script("plan", "--run-name", "p", "--epochs", str(first))
    assert code == 0, err
    code, out, err = work.script("plan", "--run-name", "p", "--resume")
    assert code == 0, err
    assert f"after {first} epochs {where}: {6 - first} of 6 epochs remain" in out
    # The checkpoint's stage is configured before the load (its banner), then
    # the schedule goes on; a stage is not configured twice in a row.
    assert [line.strip() for line in out.splitlines() if "Starting Stage" in line] == banners
    assert "Checkpoint loaded from epoch" in out and "Failed to load" not in out
    assert out.count("=== Transitioning to Full Training ===") == 1
    record = read_checkpoint(str(work.folder / "expts" / "p" / LAST))
    trained = [h for h in record["training_history"] if "train" in h]
    assert [h["epoch"] for h in trained] == [0, 1, 2, 3, 4, 5]
    # The best value of full training counts every full-training epoch, those
    # before the interruption included.
    assert record["best_metric"] == min(h["val"]["cer"] for h in trained if h["epoch"] >= 4)


def test_progressive_epochs_count_the_stages_too(work):
    code, out, err = work.script("plan", "--run-name", "p", "--epochs", "3")
    assert code == 0, err
    assert [h["epoch"] for h in work.history("p") if "train" in h] == [0, 1, 2]
    assert "Starting Stage: two" in out and "Transitioning" not in out
    code, out, err = work.script("plan", "--run-name", "q", "--epochs", "7")
    assert code == 0, err
    assert [h["epoch"] for h in work.history("q") if "train" in h] == list(range(7))


def test_help_says_what_epochs_counts(capsys):
    for module in (train_asr, train_lm, progressive_asr):
        with pytest.raises(SystemExit):
            module.main(["--help"])
        text = " ".join(capsys.readouterr().out.split())
        assert "the TOTAL number of epochs of the run" in text and "--overwrite" in text
        assert "--resume" in text and "not restored" in text.lower()
        assert ("restores the model's weights, the optimizer's and the scheduler's states, the epoch count, the "
                "history and the best value") in text
        assert "A checkpoint any of these does not restore from" in text and "is refused before anything" in text
        assert "belongs to one session at a time" in text


# ---------------------------------------------------------------------------
# Runs in a process of their own

def child_env(**extra):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **extra)
    env.pop("PYTHONPATH", None)
    env.update(extra)
    return env


def default_sigint():
    # A parent that ignores SIGINT (a test runner's worker) would pass that on.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.mark.parametrize("script,file,run", [("asr", "train_asr.py", "k"), ("plan", "progressive_asr.py", "k"),
                                              ("lm", "train_lm.py", "k")])
def test_ctrl_c_says_what_was_saved_and_how_to_go_on(work, script, file, run):
    config = {"asr": "asr.yaml", "lm": "lm.yaml", "plan": "plan.yaml"}[script]
    command = [PYTHON, os.path.join(EXAMPLES, file), "--config", config, "--run-name", run, "--epochs", "500",
               "--threads", "2"]
    child = subprocess.Popen(command, cwd=work.folder, env=child_env(PYTHONFAULTHANDLER="1"),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=default_sigint)
    checkpoint = work.folder / "expts" / run / LAST
    deadline = time.monotonic() + 120  # a safety net only
    try:
        while not checkpoint.exists() and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert checkpoint.exists(), "no checkpoint was written"
        child.send_signal(signal.SIGINT)
        try:
            out, err = child.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            # Where it went on (or got stuck): every thread's Python stack.
            child.send_signal(signal.SIGABRT)
            out, err = child.communicate(timeout=30)
            pytest.fail("the run did not stop at Ctrl-C; its last output:\n" + err[-6000:])
    finally:
        child.kill()
    assert child.returncode == 130, err
    assert "Traceback" not in err
    lines = [line for line in err.splitlines() if line.startswith("Interrupted")]
    assert len(lines) == 1
    epoch = read_checkpoint(str(checkpoint))["epoch"]
    assert lines[0] == (f"Interrupted. Last saved: expts/{run}/checkpoints/checkpoint-last-epoch-model.pth "
                        f"(epoch {epoch}). Go on with: {PYTHON} {os.path.join(EXAMPLES, file)} --config {config} "
                        f"--run-name {run} --epochs 500 --threads 2 --resume")


def test_more_ctrl_c_as_the_run_ends_change_nothing(work):
    """Sent again and again once the first has been said: while the session
    and then Python wind up (Python's finalisation puts the default
    disposition of a handled signal back)."""
    command = [PYTHON, os.path.join(EXAMPLES, "train_lm.py"), "--config", "lm.yaml", "--run-name", "k", "--epochs",
               "500", "--threads", "2"]
    child = subprocess.Popen(command, cwd=work.folder, env=child_env(), stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, preexec_fn=default_sigint)
    checkpoint = work.folder / "expts" / "k" / LAST
    deadline = time.monotonic() + 120  # a safety net only
    try:
        while not checkpoint.exists() and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        child.send_signal(signal.SIGINT)
        said = []
        for line in child.stderr:
            if line.startswith("Interrupted"):
                said.append(line)
                break
        while child.poll() is None and time.monotonic() < deadline:
            child.send_signal(signal.SIGINT)
            time.sleep(0.002)
        said += [line for line in child.stderr if line.startswith("Interrupted")]
    finally:
        child.kill()
    assert child.returncode == 130 and len(said) == 1


class Finalised:
    def __del__(self):
        _thread.interrupt_main()
        for _ in range(1000):  # the interrupt is handled in here
            pass


def interrupt_in_a_finaliser():
    Finalised()


def interrupt_swallowed():
    try:
        signal.raise_signal(signal.SIGINT)
    except KeyboardInterrupt:
        pass


def interrupt_replaced():
    try:
        signal.raise_signal(signal.SIGINT)
    except KeyboardInterrupt:
        raise AttributeError("'Line2D' object has no attribute 'eventson'")


class Items(list):
    def collate_fn(self, batch):
        return batch


# How Python or a library can lose a Ctrl-C. A signal arriving during a long
# compiled step is handled at the next Python line, which can be a progress
# bar's __del__ (where Python only reports it); matplotlib's clean-up after
# an interrupt can raise an error of its own in its place. The session ends
# at the next batch its loaders draw.
@pytest.mark.parametrize("lose", [interrupt_in_a_finaliser, interrupt_swallowed, interrupt_replaced])
def test_a_lost_ctrl_c_still_ends_the_session(work, lose):
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    args = common.parse_args("test", "asr.yaml", "k", ["--config", "asr.yaml"])
    drawn = []
    hook = sys.unraisablehook
    try:
        with pytest.raises(SystemExit) as stop, common.Run(args):
            lose()
            for loader in (common.loader(Items(range(100)), 1, False),
                           common.bucketed_loader(Items(range(100)), [1] * 100, 1)):
                for batch in loader:
                    drawn.append(batch)
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
        assert sys.unraisablehook is hook
    finally:
        signal.signal(signal.SIGINT, previous)
    assert stop.value.code == 130 and not drawn
    err = work.capsys.readouterr().err
    assert err == ("\rInterrupted before the first checkpoint: nothing was saved yet. Start again with: "
                   f"{common.command_line().split(' ')[0]} {shlex.quote(sys.argv[0])} --config asr.yaml --run-name k\n")


@pytest.mark.parametrize("delay", [0.0, 0.1, 0.3, 0.6])
def test_ctrl_c_while_the_modules_load(work, delay):
    """Sent once common.py has taken Ctrl-C over (its import of fcntl, which
    -X importtime reports as it completes), `delay` seconds later."""
    command = [PYTHON, "-X", "importtime", os.path.join(EXAMPLES, "train_asr.py"), "--config", "asr.yaml",
               "--run-name", "s", "--threads", "2"]
    child = subprocess.Popen(command, cwd=work.folder, env=child_env(), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, preexec_fn=default_sigint)
    try:
        for line in child.stderr:
            if line.split("|")[-1].strip() == "fcntl":
                break
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == 130, err[-3000:]
    assert "Traceback" not in err and "Error" not in err
    lines = [line for line in err.splitlines() if line.startswith("Interrupted")]
    started = (f"Interrupted while starting: nothing was changed. Run again with: {PYTHON} "
               f"{os.path.join(EXAMPLES, 'train_asr.py')} --config asr.yaml --run-name s --threads 2")
    assert lines == [started] or (delay > 0 and len(lines) == 1
                                  and lines[0].startswith("Interrupted before the first checkpoint"))
    assert not os.path.exists(work.folder / "expts")


def test_repeated_ctrl_c_does_not_cut_the_trainers_cleanup_short(work, monkeypatch):
    finished = []

    def cleanup(self):
        for _ in range(3):
            signal.raise_signal(signal.SIGINT)
        finished.append(True)

    def train(self, *args, **kwargs):
        signal.raise_signal(signal.SIGINT)

    monkeypatch.setattr(train_asr.ASRTrainer, "cleanup", cleanup)
    monkeypatch.setattr(train_asr.ASRTrainer, "train", train)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        code, out, err = work.script("asr", "--run-name", "new")
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    finally:
        signal.signal(signal.SIGINT, previous)
    assert code == 130 and finished == [True]
    assert "Traceback" not in err
    assert "Interrupted before the first checkpoint: nothing was saved yet." in err


def test_a_ctrl_c_as_the_session_ends_changes_nothing(work, monkeypatch):
    # A Ctrl-C handled once the session's exit has begun: the error that ends
    # the session stays. Handled in the exit's own frame, before its first
    # statement has switched to the ending, it changes nothing either.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    args = common.parse_args("test", "asr.yaml", "k", ["--config", "asr.yaml"])
    settle = common.Run._settle_save

    def tripping(self):
        _thread.interrupt_main()
        for _ in range(1000):  # the interrupt is handled in here
            pass
        settle(self)

    try:
        with pytest.raises(RuntimeError, match="the session's own error"), common.Run(args):
            monkeypatch.setattr(common.Run, "_settle_save", tripping)
            assert common.on_ctrl_c(signal.SIGINT, SimpleNamespace(f_code=common.Run.__exit__.__code__)) is None
            raise RuntimeError("the session's own error")
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    finally:
        signal.signal(signal.SIGINT, previous)
    assert "Interrupted" not in work.capsys.readouterr().err


def mirror(source, target, skip_built):
    """A copy of the tree `source` made of symbolic links to its files;
    `skip_built` leaves the compiled modules out."""
    for base, folders, names in os.walk(source):
        folders[:] = [f for f in folders if f != "__pycache__"]
        place = os.path.join(target, os.path.relpath(base, source))
        os.makedirs(place, exist_ok=True)
        for name in names:
            if skip_built and name.endswith(".so"):
                continue
            os.symlink(os.path.join(base, name), os.path.join(place, name))


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """An unbuilt copy of the checkout's sources (no compiled module) and, in
    a folder of its own, the built package as an installation holds it."""
    folder = tmp_path_factory.mktemp("installed")
    for package in ("tessarin", "nimbrel"):
        mirror(os.path.join(ROOT, package), folder / "site" / package, skip_built=False)
        mirror(os.path.join(ROOT, package), folder / "checkout" / package, skip_built=True)
    mirror(EXAMPLES, folder / "checkout" / "examples", skip_built=True)
    return folder


IMPORTED_FROM = ("import sys; sys.path.insert(0, sys.argv[1]); import common; "
                 "import tessarin.trainers.fenwold as f; print(f.__file__)")


@pytest.mark.parametrize("built_checkout,site,found", [
    (False, True, "site"),       # an installed package, a checkout without built modules
    (True, True, "checkout"),    # a developer's in-place build wins
    (True, False, "checkout"),
    (False, False, None),        # nothing to import: a clear error
])
def test_the_examples_import_the_toolkit_that_is_there(installed, tmp_path, built_checkout, site, found):
    checkout = installed / "checkout" if not built_checkout else tmp_path / "built"
    if built_checkout:
        mirror(os.path.join(ROOT, "tessarin"), checkout / "tessarin", skip_built=False)
        mirror(EXAMPLES, checkout / "examples", skip_built=True)
    env = child_env(**({"PYTHONPATH": str(installed / "site")} if site else {}))
    result = subprocess.run([PYTHON, "-c", IMPORTED_FROM, str(checkout / "examples")], cwd=tmp_path, env=env,
                            capture_output=True, text=True)
    if found is None:
        assert result.returncode != 0
        assert "the tessarin toolkit's compiled modules cannot be imported" in result.stderr
        assert "Traceback" not in result.stderr
    else:
        assert result.returncode == 0, result.stderr
        where = installed / "site" if found == "site" else checkout
        assert result.stdout.strip().startswith(str(where))


def test_an_example_runs_against_an_installed_package(installed, work):
    """The checkout's unbuilt tessarin/ no longer hides the installed one."""
    script = installed / "checkout" / "examples" / "train_asr.py"
    result = subprocess.run([PYTHON, str(script), "--config", "asr.yaml", "--run-name", "installed",
                             "--threads", "2"], cwd=work.folder, capture_output=True, text=True,
                            env=child_env(PYTHONPATH=str(installed / "site")))
    assert result.returncode == 0, result.stderr[-3000:]
    assert "Final dev character error rate" in result.stdout
    assert os.path.exists(work.folder / "expts" / "installed" / LAST)
