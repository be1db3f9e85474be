"""Pieces shared by the example training scripts: what Ctrl-C does, where
the toolkit is imported from, the command line, the session in its run folder
(one session at a time; fresh, resumed or overwritten), the corpus checks and
the resume. The configuration's checks are in config_check.py."""
import os
import signal
import sys
import threading

# ---------------------------------------------------------------------------
# Ctrl-C
#
# One handler serves the whole process, by phase:
# - "starting" (the modules load, nothing is made yet): it says so in one line
#   and ends the process at once, status 130; raising there would surface as
#   whatever error the module being initialised makes of it.
# - "running" (inside a session): it raises KeyboardInterrupt once. One that
#   is lost (raised inside a finaliser, where Python only reports it, or
#   caught by a library) ends the session at the next batch of the session's
#   loaders (`stop_if_interrupted`) or at the session's end; any error after a
#   Ctrl-C is taken as the interrupt.
# - "ending" (the session's exit: the tracking run's finish, the last line,
#   and on to the process's end): ignored, so nothing there is cut short.


class Interrupts:
    phase = "starting"
    seen = False       # a Ctrl-C came while running
    raised = False     # its KeyboardInterrupt was raised


INTERRUPTS = Interrupts()


def started_as_example():
    """The process runs one of the example scripts (not a test importing this module)."""
    path = getattr(sys.modules.get("__main__"), "__file__", None)
    return path is not None and os.path.dirname(os.path.abspath(path)) == os.path.dirname(os.path.abspath(__file__))


def command_line():
    import shlex

    return " ".join(shlex.quote(w) for w in [sys.executable] + sys.argv)


def on_ctrl_c(signum, frame):
    state = INTERRUPTS
    if state.phase == "starting":
        try:
            sys.stdout.flush()
        except Exception:
            pass
        os.write(2, f"Interrupted while starting: nothing was changed. Run again with: {command_line()}\n".encode())
        os._exit(130)
    # The session's exit has begun when its own frame runs (before its first
    # statement switches to "ending").
    if state.phase != "running" or (frame is not None and frame.f_code is Run.__exit__.__code__):
        return
    state.seen = True
    if not state.raised:
        state.raised = True
        raise KeyboardInterrupt


def stop_if_interrupted():
    """Ends the session with a Ctrl-C that a library caught and dropped."""
    if INTERRUPTS.seen and INTERRUPTS.phase == "running":
        raise KeyboardInterrupt


def in_main_thread():
    return threading.current_thread() is threading.main_thread()


if started_as_example() and in_main_thread() and signal.getsignal(signal.SIGINT) is signal.default_int_handler:
    import atexit

    signal.signal(signal.SIGINT, on_ctrl_c)
    # Python's finalisation puts back the default disposition of a signal it
    # handled (a Ctrl-C then would kill the process), but leaves an ignored one.
    atexit.register(signal.signal, signal.SIGINT, signal.SIG_IGN)

import argparse  # noqa: E402
import errno  # noqa: E402
import importlib.machinery  # noqa: E402
import importlib.util  # noqa: E402
import shlex  # noqa: E402
import shutil  # noqa: E402
import time  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAST_CHECKPOINT = "checkpoint-last-epoch-model.pth"
# The corpus examples/make_demo_data.py writes, which the shipped configs name.
DEMO_CORPUS = os.path.join(ROOT, "examples", "data")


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
from run_lock import RunLock, plain_run_name  # noqa: E402


class RunError(Exception):
    """A failure of the machine or its file system during the work (a full
    disk, say), said in one "error: ..." line with exit status 1."""


# ---------------------------------------------------------------------------
# The model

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
A run folder expts/<run-name> belongs to one session at a time: a second
session on it (fresh, --overwrite or --resume) is refused while the first runs.

A fresh run refuses a run folder that already holds checkpoints: go on with
it (--resume), choose another --run-name, or start anew with --overwrite,
which first moves the earlier folder aside to
expts/<run-name>.old-<date>-<time> (nothing is deleted).

--resume loads expts/<run-name>/checkpoints/checkpoint-last-epoch-model.pth
and restores the model's weights, the optimizer's and the scheduler's states,
the epoch count, the history and the best value, then trains the epochs still
missing to --epochs, with its batches in the order an uninterrupted run would
have drawn them. A checkpoint any of these does not restore from (a config
with another model, optimizer or scheduler than the run's) is refused before
anything is trained; --config expts/<run-name>/config.yaml resumes with the
run's own settings. Not restored: the random draws of dropout and
SpecAugment, which the checkpoint does not hold.

Ctrl-C stops the run and prints the last checkpoint and the command that
goes on from it (exit status 130)."""

DEVICES = ("cpu", "cuda")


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
    if not plain_run_name(name):
        parser.error(f"--run-name {name!r}: give a plain folder name (the run's folder is expts/<run-name>)")
    if args.epochs is not None and args.epochs < 0:
        parser.error(f"--epochs {args.epochs}: give 0 or more")
    return args


def total_epochs(args, config):
    return args.epochs if args.epochs is not None else config["epochs"]


def check_device(device):
    """Refuses a device the trainers cannot use, before anything is loaded."""
    if device is None:
        return
    if device not in DEVICES:
        raise SetupError(f"--device {device!r} is not a device the trainers use: give 'cpu' or 'cuda' "
                         "(or leave --device out: cuda when available, else cpu)")
    if device == "cuda" and not torch.cuda.is_available():
        raise SetupError("--device cuda: this PyTorch finds no CUDA device on this machine; give --device cpu, "
                         "or leave --device out")


# ---------------------------------------------------------------------------
# One session at a time in a run folder

def file_id(path):
    """What tells one file from its replacement (os.replace gives a new inode)."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino, st.st_mtime_ns)


def cannot_write(shown, error):
    """The one line for a folder of the run that cannot be made or written."""
    where = os.path.relpath(error.filename) if isinstance(error.filename, str) else None
    if isinstance(error, (FileExistsError, NotADirectoryError)) and where and not os.path.isdir(error.filename):
        # A file stands where a folder must be.
        in_the_way = where
        while os.path.dirname(in_the_way) and not os.path.isfile(in_the_way):
            in_the_way = os.path.dirname(in_the_way)
        if os.path.isfile(in_the_way):
            return SetupError(f"cannot make {shown}: {in_the_way} is a file, where a folder must be; move it away")
    reason = error.strerror or str(error)
    return SetupError(f"cannot write into {shown} ({reason}{': ' + where if where else ''}); make it writable, "
                      "or run from a folder you can write to")


def check_writable(folder, shown):
    """Creates and removes a file in `folder` (when it exists)."""
    if not os.path.isdir(folder):
        return
    probe = os.path.join(folder, f".write-probe-{os.getpid()}")
    try:
        fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.close(fd)
        os.unlink(probe)
    except OSError as error:
        raise cannot_write(shown, error) from error


# ---------------------------------------------------------------------------
# The session

class Run:
    """One session of an example script in its run folder expts/<run-name>.

    Used as a context manager around the whole session. It holds the run
    folder's lock from claim() to its end, and ends every session in one of
    these ways: normally; a SetupError as one "error: ..." line and status 2;
    a RunError as one line and status 1; Ctrl-C as one line saying what was
    saved last and how to go on (status 130); or an error of the toolkit with
    its traceback. A session that ends by an error before it saved a
    checkpoint puts the run folder back as it found it. It calls the
    trainer's cleanup() (the tracking run's finish) as it ends.
    """

    def __init__(self, args):
        self.args = args
        self.expts = os.path.join(os.getcwd(), "expts")
        self.folder = os.path.join(self.expts, args.run_name)
        self.shown_folder = os.path.join("expts", args.run_name)
        self.last_checkpoint = os.path.join(self.folder, "checkpoints", LAST_CHECKPOINT)
        self.shown_last = os.path.join(self.shown_folder, "checkpoints", LAST_CHECKPOINT)
        self.trainer = None
        self.lock = RunLock(self.expts, args.run_name)
        self.saved_epoch = None     # the epoch the last checkpoint holds, once known
        self.saves = 0              # checkpoints this session wrote
        self._pending = None        # (epoch, file id before) of a save under way
        self._made_expts = False
        self._folder_existed = None
        self._aside = None
        self._earlier_files = {}    # files the trainer's construction rewrites: path -> (bytes, times)

    # --- before any work

    def saved_checkpoints(self):
        folder = os.path.join(self.folder, "checkpoints")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def claim(self, total):
        """Takes the run folder's lock, then refuses what cannot run in it: a
        fresh run over an earlier run's checkpoints, a resume with nothing to
        resume, a fresh run of no epochs, a device the trainers cannot use."""
        check_device(self.args.device)
        if not self.args.resume and total == 0:
            where = "--epochs 0" if self.args.epochs is not None else f"epochs is 0 in {self.args.config}"
            raise SetupError(f"{where}: a fresh run of no epochs has nothing to train; give --epochs 1 or more")
        self._take_lock()
        if os.path.lexists(self.folder) and not os.path.isdir(self.folder):
            raise SetupError(f"cannot make {self.shown_folder}: {self.shown_folder} is a file, where a folder must "
                             "be; move it away")
        copy = os.path.join(self.folder, "config.yaml")
        if (self.args.overwrite and os.path.exists(copy) and os.path.exists(self.args.config)
                and os.path.samefile(self.args.config, copy)):
            raise SetupError(f"--config {self.args.config} is this run's own copy, which --overwrite moves aside "
                             "with the run: give the config file the run was made with (or a copy elsewhere)")
        if self.args.resume:
            if not os.path.exists(self.last_checkpoint):
                raise SetupError(f"nothing to resume: {self.shown_last} does not exist "
                                 "(start the run without --resume)")
            return
        saved = self.saved_checkpoints()
        if saved and not self.args.overwrite:
            listed = ", ".join(saved[:3]) + (f" and {len(saved) - 3} more" if len(saved) > 3 else "")
            raise SetupError(
                f"{self.shown_folder} already holds the checkpoints of an earlier run ({listed}), which this "
                "fresh run would overwrite. Go on with that run: add --resume; keep it and start another: "
                f"choose another --run-name; or start anew with --overwrite, which first moves "
                f"{self.shown_folder} aside to {self.shown_folder}.old-<date>-<time>")

    def _take_lock(self):
        try:
            if not os.path.isdir(self.expts):
                try:
                    os.mkdir(self.expts)
                    self._made_expts = True
                except FileExistsError:
                    pass  # made meanwhile by a session of another run
            taken = self.lock.acquire()
        except OSError as error:
            raise cannot_write("expts", error) from error
        if not taken:
            pid = self.lock.holder()
            by = f" (process {pid})" if pid else ""
            raise SetupError(f"{self.shown_folder} is in use by another session of this run{by}: wait for it to "
                             "end, or choose another --run-name")

    def make_trainer(self, build):
        """build() constructs the trainer, which makes or reuses the run folder;
        with --overwrite an earlier folder is first moved aside."""
        self._folder_existed = os.path.lexists(self.folder)
        if self._folder_existed and not self.args.overwrite:
            for folder in (self.folder, os.path.join(self.folder, "checkpoints")):
                check_writable(folder, os.path.relpath(folder, os.path.dirname(self.expts)))
            for name in ("config.yaml", "model_arch.txt"):
                path = os.path.join(self.folder, name)
                if os.path.isfile(path):
                    st = os.stat(path)
                    with open(path, "rb") as f:
                        self._earlier_files[path] = (f.read(), (st.st_atime_ns, st.st_mtime_ns))
        if self.args.overwrite and self._folder_existed:
            stamp = time.strftime("%Y%m%d-%H%M%S")
            aside, n = f"{self.folder}.old-{stamp}", 1
            while os.path.lexists(aside):
                aside, n = f"{self.folder}.old-{stamp}-{n}", n + 1
            self._aside = aside  # before the move: a Ctrl-C right after it still puts the run back
            os.rename(self.folder, aside)
            print(f"Moved the earlier run {self.shown_folder} aside to "
                  f"{os.path.join('expts', os.path.basename(aside))}", flush=True)
        try:
            trainer = build()
        except OSError as error:
            if error.filename is None:
                raise
            raise cannot_write(self.shown_folder, error) from error
        self.trainer = trainer
        check_writable(str(trainer.checkpoint_dir), os.path.join(self.shown_folder, "checkpoints"))
        self._watch_saves(trainer)
        return trainer

    def _watch_saves(self, trainer):
        """Wraps the trainer's save_checkpoint: the session knows which epoch
        the last checkpoint holds, and says a failed save in one line."""
        save = trainer.save_checkpoint

        def save_checkpoint(filename):
            path = os.path.join(str(trainer.checkpoint_dir), filename)
            last = filename == LAST_CHECKPOINT
            if last:
                self._pending = (trainer.current_epoch, file_id(path))
            try:
                save(filename)
            except OSError as error:
                self._settle_save()
                raise RunError(self._save_failed(path, error)) from error
            self._settle_save()

        trainer.save_checkpoint = save_checkpoint

    def _settle_save(self):
        """Records a save under way once its file has been replaced."""
        if self._pending is None:
            return
        epoch, before = self._pending
        if file_id(self.last_checkpoint) != before:
            self.saved_epoch, self.saves = epoch, self.saves + 1
        self._pending = None

    def _save_failed(self, path, error):
        shown = os.path.relpath(path, os.path.dirname(self.expts))
        reason = "the disk is full" if error.errno == errno.ENOSPC else (error.strerror or str(error))
        if self.saved_epoch is None:
            return (f"cannot save {shown} ({reason}): nothing of this run was saved yet. "
                    f"Once that is mended, start again with: {self.command(resume=False)}")
        return (f"cannot save {shown} ({reason}). Last saved: {self.shown_last} (epoch {self.saved_epoch}), "
                f"which is intact. Once that is mended, go on with: {self.command(resume=True)}")

    # --- resuming

    def resume(self, trainer):
        """Loads the last checkpoint (its one read) and refuses to go on when
        any state the run uses did not restore into this run's model,
        optimizer, scheduler or training state."""
        try:
            status, errors = load_checkpoint(trainer, self.last_checkpoint)
        except RuntimeError as error:  # a file that is no checkpoint, or of which nothing loads
            raise SetupError(f"cannot resume from {self.shown_last}: {one_line(error)}") from error
        wanted = ["model", "optimizer"] + (["scheduler"] if trainer.scheduler is not None else []) + ["training_state"]
        failed = [c for c in wanted if status.get(c) is not True]
        if failed:
            first = failed[0]
            reason = one_line(errors.get(first) or ("the checkpoint holds no scheduler state" if first == "scheduler"
                                                    else "it did not load"))
            others = f" (not restored either: {', '.join(failed[1:])})" if failed[1:] else ""
            what = {"model": "the model", "optimizer": "the optimizer", "scheduler": "the scheduler",
                    "training_state": "the training state"}[first]
            raise SetupError(f"cannot resume from {self.shown_last}: {what} of {self.args.config} does not restore "
                             f"from it: {reason}{others}. Resume with the config the run was trained with "
                             f"(such as {self.shown_folder}/config.yaml), or start a new run (another --run-name)")
        self.saved_epoch = trainer.current_epoch - 1
        return trainer.current_epoch

    # --- the end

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
        if self.saves == 0 and not (self.args.resume and os.path.exists(self.last_checkpoint)):
            return ("Interrupted before the first checkpoint: nothing was saved yet. "
                    f"Start again with: {self.command(resume=False)}")
        which = f" (epoch {self.saved_epoch})" if self.saved_epoch is not None else ""
        return f"Interrupted. Last saved: {self.shown_last}{which}. Go on with: {self.command(resume=True)}"

    def _undo_setup(self):
        """What a session that saved nothing made of the run folder goes:
        a folder it made, the earlier folder put back from aside, the files
        the trainer's construction rewrote given back their bytes."""
        if self._folder_existed is None or self.saves:
            return
        moved = self._aside is not None and os.path.lexists(self._aside)
        if moved or not self._folder_existed:
            shutil.rmtree(self.folder, ignore_errors=True)
        if moved:
            os.rename(self._aside, self.folder)
            print(f"Put the earlier run back in {self.shown_folder}", file=sys.stderr)
        for path, (data, times) in self._earlier_files.items():
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, ns=times)

    def __enter__(self):
        self._sigint_before = self._hook_before = None
        if in_main_thread() and signal.getsignal(signal.SIGINT) in (signal.default_int_handler, on_ctrl_c):
            self._sigint_before = signal.signal(signal.SIGINT, on_ctrl_c)
            self._hook_before = sys.unraisablehook
            sys.unraisablehook = self._on_unraisable
            INTERRUPTS.seen = INTERRUPTS.raised = False
            INTERRUPTS.phase = "running"
        return self

    def _on_unraisable(self, unraisable):
        """Drops the report of a Ctrl-C lost in a finaliser (the session ends
        at its next batch) and, after a Ctrl-C, tqdm's complaint about a bar
        whose constructor it cut short."""
        kind = unraisable.exc_type
        if kind is not None and issubclass(kind, KeyboardInterrupt):
            return
        if (INTERRUPTS.seen and isinstance(unraisable.exc_value, AttributeError)
                and getattr(unraisable.object, "__qualname__", "") == "tqdm.__del__"):
            return
        self._hook_before(unraisable)

    def __exit__(self, kind, error, traceback):
        INTERRUPTS.phase = "ending"
        interrupted = INTERRUPTS.seen or (kind is not None and issubclass(kind, KeyboardInterrupt))
        try:
            return self._end(kind, error, interrupted)
        finally:
            self.lock.release()
            if self._made_expts:
                try:
                    os.rmdir(self.expts)  # only when empty: a session that made nothing else
                except OSError:
                    pass
            # A script's own handler and hook stay, in the "ending" phase, to
            # the end of the process (finalisers run then too); a caller's are
            # put back.
            if self._sigint_before is signal.default_int_handler:
                sys.unraisablehook = self._hook_before
                signal.signal(signal.SIGINT, signal.default_int_handler)

    def _end(self, kind, error, interrupted):
        self._settle_save()
        if self.trainer is not None:
            try:
                self.trainer.cleanup()
            except Exception as failure:
                if kind is None and not interrupted:
                    raise
                # The session's own ending stays what is reported.
                print(f"warning: trainer.cleanup() failed: {failure!r}", file=sys.stderr)
        if kind is None and not interrupted:
            return False
        self._undo_setup()
        if interrupted:
            say_after_progress_bars(self.interrupted())
            raise SystemExit(130)
        if issubclass(kind, RunError):
            say_after_progress_bars(f"error: {error}")
            raise SystemExit(1)
        if issubclass(kind, SetupError):
            sys.stdout.flush()
            text = str(error)
            print(text if text.startswith("config error") else f"error: {text}", file=sys.stderr, flush=True)
            raise SystemExit(2)
        return False


def say_after_progress_bars(line):
    """Prints `line` on a line of its own on standard error, where a
    progress bar may have been cut short mid-line (an interrupt can stop a
    bar's own clean-up): from the line's start, cleared on a terminal."""
    close_progress_bars()
    sys.stdout.flush()
    start = "\r\033[K" if sys.stderr.isatty() else "\r"
    print(start + line, file=sys.stderr, flush=True)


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

def one_line(text):
    """A multi-line message as one line: its lines joined by "; " (by a
    space after a line that ends in a colon)."""
    out = ""
    for line in (line.strip() for line in str(text).splitlines()):
        if line:
            out += ("" if not out else " " if out.endswith(":") else "; ") + line
    return out


def load_checkpoint(trainer, path):
    """trainer.load_checkpoint(path), and what it restored: (component ->
    restored, component -> why not)."""
    trainer.load_checkpoint(str(path))
    return dict(trainer.load_status), dict(trainer.load_errors)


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
    done = run.resume(trainer)
    remaining = announce_resume(done, total, run.shown_last)
    skip_passes(train_loader, done)
    return remaining


def skip_passes(loader, passes):
    """Advances a length-bucketed loader's batch order by `passes` epochs, so
    a resumed run draws the batches an uninterrupted one would have drawn."""
    sampler = getattr(loader, "batch_sampler", None)
    sampler = getattr(sampler, "sampler", sampler)
    if isinstance(sampler, LengthBucketBatchSampler) and sampler.shuffle:
        for _ in range(passes):
            sampler.batches()


# ---------------------------------------------------------------------------
# Data and optimisation

def set_threads(n):
    """n > 0 threads, else one per core this process may run on."""
    torch.set_num_threads(n if n > 0 else len(os.sched_getaffinity(0)))


class CheckedBatches:
    """A batch sampler's batches, each drawn after a look at Ctrl-C: the
    loaders are where a session's work comes back to Python most often."""

    def __init__(self, sampler):
        self.sampler = sampler

    def __iter__(self):
        for batch in self.sampler:
            stop_if_interrupted()
            yield batch

    def __len__(self):
        return len(self.sampler)


def loader(dataset, batch_size, shuffle, workers=0):
    sampler = torch.utils.data.BatchSampler(
        torch.utils.data.RandomSampler(dataset) if shuffle else torch.utils.data.SequentialSampler(dataset),
        batch_size, drop_last=False)
    return torch.utils.data.DataLoader(dataset, batch_sampler=CheckedBatches(sampler),
                                       collate_fn=dataset.collate_fn, num_workers=workers)


def bucketed_loader(dataset, lengths, batch_size, shuffle=True, workers=0, seed=0):
    """Loader whose batches hold items of similar length (little padding); with
    `shuffle` the batches come in a new random order at every epoch, else in
    ascending length."""
    sampler = LengthBucketBatchSampler(lengths, batch_size, shuffle=shuffle, seed=seed)
    return torch.utils.data.DataLoader(dataset, batch_sampler=CheckedBatches(sampler),
                                       collate_fn=dataset.collate_fn, num_workers=workers)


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


# --- the corpus

def npy_count(folder):
    return sum(1 for name in os.listdir(folder) if name.endswith(".npy"))


def subset_setting(files):
    """(key, value) of the subset setting the datasets read: subset_size, else subset."""
    for key in ("subset_size", "subset"):
        if key in files:
            return key, files[key]
    return None, -1


def keeps_none(count, subset):
    """A subset setting keeps none of `count` files: by the datasets' rule
    only a fraction (above 0, at most 1) can, keeping int(count * subset)."""
    return 0 < subset <= 1 and int(count * subset) == 0


def check_corpus(files, partitions, config_file, kind, where="data"):
    """Refuses, before any file is read, a corpus folder or partition that is
    not there or keeps no file. `files`: the config's mapping that holds
    root and the subset setting; `partitions`: (name, sub-folders) pairs."""
    root = files["root"]
    shown_root = f"the corpus folder {root} ({where}.root in {config_file})"
    if not os.path.isdir(root):
        hint = ""
        if os.path.abspath(root) == os.path.abspath(DEMO_CORPUS):
            hint = (f": make the demo corpus with `make demo` in {ROOT}, or with `{sys.executable} "
                    f"{os.path.join(ROOT, 'examples', 'make_demo_data.py')} --root {DEMO_CORPUS}`")
        raise SetupError(f"{shown_root} does not exist{hint}")
    key, subset = subset_setting(files)
    for partition, folders in partitions:
        for sub in folders:
            folder = os.path.join(root, partition, *([sub] if sub else []))
            if not os.path.isdir(folder):
                raise SetupError(f"{shown_root} has no {kind} partition {partition}: {folder} is not a folder")
            count = npy_count(folder)
            if count == 0:
                raise SetupError(f"the {kind} partition {partition} of {root} is empty: {folder} holds no .npy "
                                 "files")
            if keeps_none(count, subset):
                raise SetupError(f"the {kind} partition {partition} of {root} keeps none of its {count} files with "
                                 f"{where}.{key} {subset} in {config_file}")


def built_partition(make, partition, root):
    """The dataset make() builds for `partition`, refused in one line when
    its feature and transcript files differ in number."""
    try:
        return make()
    except ValueError as error:
        if str(error) != "Number of feature and transcript files must match":
            raise
        folder = os.path.join(root, partition)
        raise SetupError(f"the partition {partition} of {root} holds {npy_count(os.path.join(folder, 'fbank'))} "
                         f"feature files (fbank/) and {npy_count(os.path.join(folder, 'text'))} transcript files "
                         "(text/): each utterance needs both, paired in sorted order") from error


def speech_data(config, tokenizer, config_file, partitions=("train-clean-100", "dev-clean", "test-clean")):
    """The speech loaders of the given partitions, in order; the first is the
    training partition, whose statistics normalise the others."""
    from tessarin.data.junnet import ASRDataset

    data = config["data"]
    root = data["root"]
    check_corpus(data, [(p, ("fbank",) if p == "test-clean" else ("fbank", "text")) for p in partitions],
                 config_file, "speech")
    first, *others = partitions
    train_set = built_partition(lambda: ASRDataset(first, data, tokenizer, True), first, root)
    stats = (train_set.global_mean, train_set.global_std) if data["norm"] == "global_mvn" else None
    sets = [train_set] + [built_partition(lambda p=p: ASRDataset(p, data, tokenizer, False, stats), p, root)
                          for p in others]
    # Validation recognises only the first batches of its loader, so the other
    # partitions keep the dataset's order: a length-sorted loader would put the
    # shortest utterances first.
    loaders = [bucketed_loader(train_set, speech_lengths(train_set), data["batch_size"],
                               workers=data.get("NUM_WORKERS", 0))]
    loaders += [loader(s, data["batch_size"], False) for s in sets[1:]]
    return loaders


def text_data(config, tokenizer, config_file, partitions=("train", "dev")):
    """The text datasets of the given partitions."""
    from tessarin.data.lorrimew import LMDataset

    data = config["data"]
    nested = isinstance(data.get("dataset"), dict)
    files = data["dataset"] if nested else data
    check_corpus(files, [(p, ("",)) for p in partitions], config_file, "text",
                 "data.dataset" if nested else "data")
    return [LMDataset(p, data, tokenizer) for p in partitions]


def attach_optimisation(trainer, model, config, train_loader):
    """Optimizer and scheduler from the config's `optimizer` and `scheduler` sections."""
    from tessarin.utils import create_scheduler, kelvane

    trainer.optimizer = kelvane(model, config["optimizer"])
    trainer.scheduler = create_scheduler(trainer.optimizer, config["scheduler"], train_loader,
                                         config["training"]["gradient_accumulation_steps"])
