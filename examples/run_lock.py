"""One session at a time in a run folder: the lock the example scripts hold
on expts/<run-name> for a whole session, and the demo's removal of its own
earlier runs under that lock.

    /usr/bin/python3 examples/run_lock.py --remove demo-asr demo-lm

removes expts/demo-asr and expts/demo-lm (those that exist), each while
holding its lock; a run a session is using is refused and left as it is.
"""
import argparse
import fcntl
import os
import shutil
import sys


def plain_run_name(name):
    """`name` names one folder under expts/ (no separator, not "." or "..")."""
    return bool(name) and name not in (".", "..") and os.sep not in name and not (os.altsep and os.altsep in name)


class RunLock:
    """An advisory lock (flock) on expts/.<run-name>.lock, held by the process:
    a killed session's lock goes with it. The file lies beside the run folder,
    so --overwrite's move aside leaves it in place. Its holder removes it
    when done; a session that opened the file just before that finds it
    replaced or gone, and opens it anew."""

    def __init__(self, expts, name):
        self.path = os.path.join(expts, f".{name}.lock")
        self.fd = None

    def acquire(self):
        """True when taken; False while another process holds it."""
        while True:
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(fd)
                return False
            try:
                mine = os.path.samestat(os.fstat(fd), os.stat(self.path))
            except FileNotFoundError:
                mine = False
            if mine:
                break
            os.close(fd)
        os.ftruncate(fd, 0)
        os.write(fd, f"{os.getpid()}\n".encode())
        self.fd = fd
        return True

    def holder(self):
        """The process id written by the holder, or None."""
        try:
            with open(self.path) as f:
                text = f.read().strip()
        except OSError:
            return None
        return int(text) if text.isdigit() else None

    def release(self):
        if self.fd is None:
            return
        try:
            os.unlink(self.path)
        except OSError:
            pass
        os.close(self.fd)
        self.fd = None


def remove_runs(names, expts="expts"):
    """Removes the run folders expts/<name>, each under its lock; returns the
    lines of the refusals (runs in use), empty when all went."""
    refused = []
    for name in names:
        folder = os.path.join(expts, name)
        if not os.path.lexists(folder):
            continue
        lock = RunLock(expts, name)
        if not lock.acquire():
            pid = lock.holder()
            refused.append(f"error: {folder} is in use by a session{f' (process {pid})' if pid else ''}: "
                           "it was not removed; wait for the session to end")
            continue
        try:
            shutil.rmtree(folder)
            print(f"Removed the earlier run {folder}")
        finally:
            lock.release()
    return refused


def main(argv=None):
    parser = argparse.ArgumentParser(description="Removes earlier runs under expts/, each under its run lock.")
    parser.add_argument("--remove", nargs="+", metavar="RUN_NAME", required=True, help="run names to remove")
    args = parser.parse_args(argv)
    for name in args.remove:
        if not plain_run_name(name):
            parser.error(f"{name!r}: give a plain run name")
    refused = remove_runs(args.remove)
    for line in refused:
        print(line, file=sys.stderr)
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main())
