"""Pieces shared by the example training scripts: where the toolkit is
imported from, the command line, the run folder (fresh, resumed or
overwritten), the checks of a checkpoint before a resume, and what Ctrl-C
prints. The configuration's checks are in config_check.py."""
import argparse
import importlib.machinery
import importlib.util
import os
import shlex
import shutil
import signal
import sys
import threading
import time
import _thread

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAST_CHECKPOINT = "checkpoint-last-epoch-model.pth"
INTERRUPT_REPEAT = 0.2  # seconds


# ---------------------------------------------------------------------------
# Where the toolkit comes from

def checkout_is_built(root):
    """`root` holds the toolkit's compiled modules, built for this interpreter."""
    folder = os.path.join(root, "tessarin", "trainers")
    return any(os.path.exists(os.path.join(folder, "fenwold" + suffix))
               for suffix in importlib.machinery.EXTENSION_SUFFIXES)


def toolkit_importable():
    """The compiled modules can be imported from the current path. (Importing
    the package alone proves nothing: its model classes load lazily.)"""
    try:
        return importlib.util.find_spec("tessarin.trainers.fenwold") is not None
    except ImportError:
        return False


def use_toolkit(root=ROOT):
    """Puts the checkout at `root` first on the import path when it holds built
    modules (a developer's in-place build wins over an installed package);
    otherwise the toolkit must be importable as it is (an installed package,
    or the examples copied elsewhere)."""
    if checkout_is_built(root):
        if root in sys.path:
            sys.path.remove(root)
        sys.path.insert(0, root)
        return
    if not toolkit_importable():
        raise SystemExit("error: the tessarin toolkit's compiled modules cannot be imported: build them "
                         f"in the checkout ({root}: make build) or install the package (README.md, Set-up)")


use_toolkit()

import torch  # noqa: E402

from batching import LengthBucketBatchSampler  # noqa: E402
from config_check import ConfigError, SetupError  # noqa: E402


# ---------------------------------------------------------------------------
# The configuration

def build_model(model_class, config, config_file, **given):
    """The model of the config's model section; a keyword value the model
    refuses is reported as a config mistake."""
    try:
        return model_class(**given, **config["model"])
    except (TypeError, ValueError, AssertionError) as error:
        raise ConfigError(f"config error in {config_file}: the model section does not build the model "
                          f"({model_class.__name__}): {error}") from error


# ---------------------------------------------------------------------------
# The command line

EPOCHS_HELP = ("the TOTAL number of epochs of the run, epochs of earlier sessions included "
               "(default: the config's `epochs`): --epochs 6 --resume after 2 trains 4 more")
RESUME_NOTES = """\
A fresh run refuses a run folder expts/<run-name> that already holds
checkpoints: go on with it (--resume), choose another --run-name, or start
anew with --overwrite, which first moves the earlier folder aside to
expts/<run-name>.old-<date>-<time> (nothing is deleted).

--resume loads expts/<run-name>/checkpoints/checkpoint-last-epoch-model.pth
(weights, optimizer, scheduler, history, best value) and trains the epochs
still missing to --epochs, with its batches in the order an uninterrupted run
would have drawn them. Not restored: the random draws of dropout and
SpecAugment, which the checkpoint does not hold. A checkpoint whose weights do
not fit the config's model is refused before anything is trained.

Ctrl-C stops the run and prints the last checkpoint and the command that
goes on from it (exit status 130)."""


def parse_args(description, default_config, default_run, argv=None, epochs_help=EPOCHS_HELP,
               notes=RESUME_NOTES):
    parser = argparse.ArgumentParser(description=description, epilog=notes,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--config", default=os.path.join(os.path.dirname(__file__), "configs", default_config),
                        help="YAML run configuration")
    parser.add_argument("--run-name", default=default_run, help="experiment folder name under ./expts")
    parser.add_argument("--epochs", type=int, default=None, help=epochs_help)
    start = parser.add_mutually_exclusive_group()
    start.add_argument("--resume", action="store_true",
                       help="go on with the run in expts/<run-name> from its checkpoint-last-epoch-model.pth")
    start.add_argument("--overwrite", action="store_true",
                       help="start anew over an earlier run of this name, after moving its folder aside "
                            "to expts/<run-name>.old-<date>-<time>")
    parser.add_argument("--device", default=None, help="'cpu' or 'cuda' (default: cuda when available)")
    parser.add_argument("--threads", type=int, default=0, help="CPU threads for PyTorch (default: all)")
    args = parser.parse_args(argv)
    name = args.run_name
    if not name or name in (".", "..") or os.sep in name or (os.altsep and os.altsep in name):
        parser.error(f"--run-name {name!r}: give a plain folder name (the run's folder is expts/<run-name>)")
    if args.epochs is not None and args.epochs < 0:
        parser.error(f"--epochs {args.epochs}: give 0 or more")
    return args


def total_epochs(args, config):
    return args.epochs if args.epochs is not None else config["epochs"]


# ---------------------------------------------------------------------------
# The run folder and one session in it

def checkpoint_epoch(record):
    epoch = record.get("epoch") if isinstance(record, dict) else None
    return epoch if isinstance(epoch, int) and not isinstance(epoch, bool) and epoch >= 0 else None


def read_checkpoint_record(path, shown_path):
    """(epoch, names and shapes of the model state) of the checkpoint in `path`."""
    from tessarin.trainers.fenwold import read_checkpoint

    try:
        record = read_checkpoint(str(path))
    except RuntimeError as error:
        raise SetupError(f"cannot resume from {shown_path}: {error}") from error
    if checkpoint_epoch(record) is None or not isinstance(record.get("model_state_dict"), dict):
        raise SetupError(f"cannot resume from {shown_path}: it holds no epoch number or no model state")
    return checkpoint_epoch(record), state_shapes(record["model_state_dict"])


class Run:
    """One session of an example script in its run folder expts/<run-name>.

    Used as a context manager around the whole session: a SetupError becomes
    one "error: ..." line and exit status 2, Ctrl-C one line saying what was
    saved last and how to go on (exit status 130), and a session that ends by
    an error before it saved anything (set-up, or a refusal before the first
    epoch) removes what it made of the run folder.
    """

    def __init__(self, args):
        self.args = args
        self.expts = os.path.join(os.getcwd(), "expts")
        self.folder = os.path.join(self.expts, args.run_name)
        self.shown_folder = os.path.join("expts", args.run_name)
        self.last_checkpoint = os.path.join(self.folder, "checkpoints", LAST_CHECKPOINT)
        self.shown_last = os.path.join(self.shown_folder, "checkpoints", LAST_CHECKPOINT)
        # What a resume starts from: the checkpoint's epoch, and the names and
        # shapes of its model state.
        self.saved_epoch = None
        self.saved_shapes = None
        self.trainer = None
        self._state_before = None  # (expts existed, run folder existed), taken when the trainer is made
        self._aside = None

    # --- before any work

    def saved_checkpoints(self):
        folder = os.path.join(self.folder, "checkpoints")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def check(self):
        """Refuses a fresh run over an earlier run's checkpoints and, for a
        resume, reads the checkpoint it starts from (saved_epoch, saved_shapes)."""
        copy = os.path.join(self.folder, "config.yaml")
        if os.path.exists(copy) and os.path.exists(self.args.config) and os.path.samefile(self.args.config, copy):
            raise SetupError(f"--config {self.args.config} is this run's own copy, which the trainer replaces "
                             "when it starts: give the config file the run was made with (or a copy elsewhere)")
        if self.args.resume:
            if not os.path.exists(self.last_checkpoint):
                raise SetupError(f"nothing to resume: {self.shown_last} does not exist "
                                 "(start the run without --resume)")
            self.saved_epoch, self.saved_shapes = read_checkpoint_record(self.last_checkpoint, self.shown_last)
            return
        saved = self.saved_checkpoints()
        if saved and not self.args.overwrite:
            listed = ", ".join(saved[:3]) + (f" and {len(saved) - 3} more" if len(saved) > 3 else "")
            raise SetupError(
                f"{self.shown_folder} already holds the checkpoints of an earlier run ({listed}), which this "
                "fresh run would overwrite. Go on with that run: add --resume; keep it and start another: "
                f"choose another --run-name; or start anew with --overwrite, which first moves "
                f"{self.shown_folder} aside to {self.shown_folder}.old-<date>-<time>")

    def make_trainer(self, build):
        """build() constructs the trainer, which makes or reuses the run folder;
        with --overwrite an earlier folder is first moved aside."""
        self._state_before = (os.path.isdir(self.expts), os.path.lexists(self.folder))
        if self.args.overwrite and self._state_before[1]:
            stamp = time.strftime("%Y%m%d-%H%M%S")
            aside, n = f"{self.folder}.old-{stamp}", 1
            while os.path.lexists(aside):
                aside, n = f"{self.folder}.old-{stamp}-{n}", n + 1
            os.rename(self.folder, aside)
            self._aside = aside
            print(f"Moved the earlier run {self.shown_folder} aside to "
                  f"{os.path.join('expts', os.path.basename(aside))}", flush=True)
        self.trainer = build()
        return self.trainer

    def _nothing_saved(self):
        return not self.saved_checkpoints() and not getattr(self.trainer, "training_history", None)

    def _undo_setup(self):
        if self._state_before is None or not self._nothing_saved():
            return
        expts_existed, folder_existed = self._state_before
        if self._aside is not None or not folder_existed:
            shutil.rmtree(self.folder, ignore_errors=True)
        if self._aside is not None:
            os.rename(self._aside, self.folder)
            print(f"Put the earlier run back in {self.shown_folder}", file=sys.stderr)
        elif not expts_existed:
            try:
                os.rmdir(self.expts)
            except OSError:
                pass

    # --- Ctrl-C

    def command(self, resume):
        """The command line of this session, as a resume (or a fresh start)."""
        a = self.args
        words = [sys.executable, sys.argv[0], "--config", a.config, "--run-name", a.run_name]
        if a.epochs is not None:
            words += ["--epochs", str(a.epochs)]
        if a.device is not None:
            words += ["--device", a.device]
        if a.threads:
            words += ["--threads", str(a.threads)]
        if resume:
            words.append("--resume")
        elif a.overwrite:
            words.append("--overwrite")
        return " ".join(shlex.quote(w) for w in words)

    def interrupted(self):
        """The line Ctrl-C prints."""
        if not os.path.exists(self.last_checkpoint):
            return ("Interrupted before the first checkpoint: nothing was saved yet. "
                    f"Start again with: {self.command(resume=False)}")
        try:
            from tessarin.trainers.fenwold import read_checkpoint

            epoch = checkpoint_epoch(read_checkpoint(self.last_checkpoint))
        except Exception:
            epoch = None
        which = f"epoch {epoch}" if epoch is not None else "epoch unknown"
        return (f"Interrupted. Last saved: {self.shown_last} ({which}). "
                f"Go on with: {self.command(resume=True)}")

    def __enter__(self):
        self._interrupted = None  # an Event, made by the first Ctrl-C
        self._repeat_lock = threading.Lock()
        self._sigint_before = None
        if in_main_thread() and signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            self._sigint_before = signal.signal(signal.SIGINT, self._on_ctrl_c)
            self._hook_before = sys.unraisablehook
            sys.unraisablehook = quiet_lost_interrupts(sys.unraisablehook)
        return self

    def _on_ctrl_c(self, signum, frame):
        """Ctrl-C raises KeyboardInterrupt, and raises it again every
        INTERRUPT_REPEAT seconds until the session ends: Python can lose one.
        Raised inside a finaliser (tqdm's __del__, run when the compiled
        trainer drops a bar) it is only reported, and library code cleaning up
        after it can replace or swallow it (matplotlib's tick set-up does).
        Once the session is ending (in __exit__), a Ctrl-C changes nothing."""
        if ending(frame):
            return
        if self._interrupted is None:
            done, lock = threading.Event(), self._repeat_lock
            self._interrupted = done

            def again():
                while not done.wait(INTERRUPT_REPEAT):
                    with lock:
                        if not done.is_set():
                            _thread.interrupt_main()

            threading.Thread(target=again, name="ctrl-c-again", daemon=True).start()
        raise KeyboardInterrupt

    def __exit__(self, kind, error, traceback):
        # The end of the session is not itself interrupted: a Ctrl-C now
        # neither cuts a clean-up short nor the line that says what was saved.
        restore = signal.getsignal(signal.SIGINT) if in_main_thread() else None
        if restore is not None:  # None: a handler Python did not install, left alone
            if self._sigint_before is not None:
                restore = self._sigint_before
            signal.signal(signal.SIGINT, signal.SIG_IGN)
        interrupted = self._interrupted is not None
        if interrupted:
            with self._repeat_lock:
                self._interrupted.set()
        if self._sigint_before is not None:
            sys.unraisablehook = self._hook_before
        try:
            return self._end(kind, error, interrupted)
        finally:
            if restore is not None:
                signal.signal(signal.SIGINT, restore)

    def _end(self, kind, error, interrupted):
        if kind is None:
            return False
        self._undo_setup()
        # After a Ctrl-C, whatever ends the session is the interrupt (or what
        # a library's clean-up made of it).
        if interrupted or issubclass(kind, KeyboardInterrupt):
            close_progress_bars()
            sys.unraisablehook = quiet_cut_progress_bars(sys.unraisablehook)
            sys.stdout.flush()
            print(self.interrupted(), file=sys.stderr, flush=True)
            raise SystemExit(130)
        if issubclass(kind, SetupError):
            sys.stdout.flush()
            text = str(error)
            print(text if text.startswith("config error") else f"error: {text}", file=sys.stderr, flush=True)
            raise SystemExit(2)
        return False


def in_main_thread():
    return threading.current_thread() is threading.main_thread()


def ending(frame):
    """`frame` runs inside Run.__exit__ (a Ctrl-C handled before __exit__ has
    switched Ctrl-C off would otherwise escape it)."""
    while frame is not None:
        if frame.f_code is Run.__exit__.__code__:
            return True
        frame = frame.f_back
    return False


def quiet_lost_interrupts(previous):
    """An unraisable-exception hook that drops the report of a Ctrl-C raised
    inside a finaliser (the session raises it again), and passes everything
    else on."""
    def hook(unraisable):
        if unraisable.exc_type is not None and issubclass(unraisable.exc_type, KeyboardInterrupt):
            return
        previous(unraisable)
    return hook


def quiet_cut_progress_bars(previous):
    """An unraisable-exception hook that drops what tqdm's destructor raises
    for a bar whose constructor the interrupt cut short (it lacks the
    attributes its destructor reads), and passes everything else on."""
    def hook(unraisable):
        if (isinstance(unraisable.exc_value, AttributeError)
                and getattr(unraisable.object, "__qualname__", "") == "tqdm.__del__"):
            return
        previous(unraisable)
    return hook


def close_progress_bars():
    """Clears the progress bars an interrupt left on the screen."""
    try:
        from tqdm import tqdm
    except ImportError:
        return
    for bar in list(getattr(tqdm, "_instances", ())):
        try:
            bar.close()
        except Exception:
            pass


# ---------------------------------------------------------------------------
# Resuming

def state_shapes(state):
    return {name: tuple(value.shape) if hasattr(value, "shape") else None for name, value in state.items()}


def check_checkpoint_fits(saved, model_shapes, checkpoint, config_file, limit=5):
    """Refuses a checkpoint whose model state (names and shapes) does not fit
    the model's: the first differing entries (in the checkpoint's order, then
    the model's entries it lacks), with their shapes."""
    differences = []
    for name, shape in saved.items():
        if name not in model_shapes:
            differences.append(f"{name} {shape} is in the checkpoint, not in the model")
        elif shape != model_shapes[name]:
            differences.append(f"{name} is {shape} in the checkpoint and {model_shapes[name]} in the model")
    differences += [f"{name} {shape} is in the model, not in the checkpoint"
                    for name, shape in model_shapes.items() if name not in saved]
    if not differences:
        return
    listed = "; ".join(differences[:limit])
    more = f"; and {len(differences) - limit} more" if len(differences) > limit else ""
    raise SetupError(f"the checkpoint {checkpoint} does not fit the model of {config_file} "
                     f"({len(differences)} entries differ): {listed}{more}. Resume with the config the run "
                     "was trained with, or start a new run (another --run-name)")


def announce_resume(done, total, shown_checkpoint, where=""):
    remaining = max(total - done, 0)
    print(f"Resuming from {shown_checkpoint} after {done} epochs{where}: {remaining} of {total} epochs remain",
          flush=True)
    return remaining


def epochs_to_train(run, trainer, train_loader, total):
    """The epochs this session trains: `total` for a fresh run; after a
    resume from the last checkpoint, those still missing, with the loader's
    batch order advanced past the epochs done."""
    if not run.args.resume:
        return total
    trainer.load_checkpoint(run.last_checkpoint)
    remaining = announce_resume(trainer.current_epoch, total, run.shown_last)
    skip_passes(train_loader, trainer.current_epoch)
    return remaining


def skip_passes(loader, passes):
    """Advances a length-bucketed loader's batch order by `passes` epochs, so
    a resumed run draws the batches an uninterrupted one would have drawn."""
    sampler = getattr(loader, "batch_sampler", None)
    if isinstance(sampler, LengthBucketBatchSampler) and sampler.shuffle:
        for _ in range(passes):
            sampler.batches()


# ---------------------------------------------------------------------------
# Data and optimisation

def set_threads(n):
    """n > 0 threads, else one per core this process may run on."""
    torch.set_num_threads(n if n > 0 else len(os.sched_getaffinity(0)))


def loader(dataset, batch_size, shuffle, workers=0):
    return torch.utils.data.DataLoader(dataset, batch_size=batch_size, shuffle=shuffle,
                                       collate_fn=dataset.collate_fn, num_workers=workers)


def bucketed_loader(dataset, lengths, batch_size, shuffle=True, workers=0, seed=0):
    """Loader whose batches hold items of similar length (little padding); with
    `shuffle` the batches come in a new random order at every epoch, else in
    ascending length."""
    sampler = LengthBucketBatchSampler(lengths, batch_size, shuffle=shuffle, seed=seed)
    return torch.utils.data.DataLoader(dataset, batch_sampler=sampler, collate_fn=dataset.collate_fn,
                                       num_workers=workers)


def speech_lengths(dataset):
    return [feats.shape[1] for feats in dataset.feats]


def text_lengths(dataset):
    return [len(ids) for ids in dataset.transcripts_shifted]


def check_max_len(model, datasets, config_file):
    """Fails before training when an item is longer than the model's positional
    table: the speech model needs room for the longest transcript and for the
    longest utterance after the front-end's time reduction, the language model
    for the longest text."""
    needs = []
    for dataset in datasets:
        needs.append((dataset.text_max_len, f"the longest text of {dataset.partition} ({dataset.text_max_len} ids)"))
        if hasattr(dataset, "feat_max_len") and hasattr(model, "source_embedding"):
            frames = int(model.source_embedding.calculate_downsampled_length(
                torch.tensor([dataset.feat_max_len]))[0])
            needs.append((frames, f"the longest utterance of {dataset.partition} "
                                  f"({dataset.feat_max_len} frames, {frames} after time reduction)"))
    longest, what = max(needs, key=lambda need: need[0])
    if longest > model.max_len:
        raise ConfigError(f"{what} does not fit the model's max_len {model.max_len}: "
                          f"set model.max_len to at least {longest} in {config_file}")


def speech_data(config, tokenizer, partitions=("train-clean-100", "dev-clean", "test-clean")):
    """The speech datasets and loaders of the given partitions, in order; the
    first is the training partition, whose statistics normalise the others."""
    from tessarin.data.junnet import ASRDataset

    data = config["data"]
    first, *others = partitions
    train_set = ASRDataset(first, data, tokenizer, True)
    stats = (train_set.global_mean, train_set.global_std) if data["norm"] == "global_mvn" else None
    sets = [train_set] + [ASRDataset(p, data, tokenizer, False, stats) for p in others]
    # Validation recognises only the first batches of its loader, so the other
    # partitions keep the dataset's order: a length-sorted loader would put the
    # shortest utterances first.
    loaders = [bucketed_loader(train_set, speech_lengths(train_set), data["batch_size"],
                               workers=data.get("NUM_WORKERS", 0))]
    loaders += [loader(s, data["batch_size"], False) for s in sets[1:]]
    return loaders


def attach_optimisation(trainer, model, config, train_loader):
    """Optimizer and scheduler from the config's `optimizer` and `scheduler` sections."""
    from tessarin.utils import create_scheduler, kelvane

    trainer.optimizer = kelvane(model, config["optimizer"])
    trainer.scheduler = create_scheduler(trainer.optimizer, config["scheduler"], train_loader,
                                         config["training"]["gradient_accumulation_steps"])
