"""The checkpoint reader and loader under crafted files.

Every case is loaded by a child process that runs under a memory limit, and
the test waits for it with a time limit: a file that makes the reader hang,
overflow the C stack or build huge tensors fails the case instead of the test
run. One child per pytest worker serves many cases (it is started again after
a case that kills it). A case gives the file, and what the load must print and
raise, and which parts of the trainer must be as they were."""
import collections
import inspect
import io
import json
import os
import pickle
import re
import select
import struct
import subprocess
import sys
import textwrap
import warnings
import zipfile

import pytest
import torch

from tessarin.model import DecoderOnlyTransformer

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "tests", "data")
TIME_LIMIT = 60          # seconds a case may take (all take well under one)
MEMORY_HEADROOM = 512    # MiB the child may allocate beyond what it holds when it starts

CHILD = textwrap.dedent("""
    import contextlib, io, json, os, resource, sys, warnings
    sys.path.insert(0, ROOT)
    import torch
    torch.set_num_threads(1)
    from tessarin.model import DecoderOnlyTransformer
    from tessarin.trainers import fenwold
    fenwold.summary = lambda model, **kwargs: ""

    class Trainer(fenwold.BaseTrainer):
        def _train_epoch(self, dataloader): pass
        def _validate_epoch(self, dataloader): pass
        def train(self, train_dataloader, val_dataloader, epochs): pass
        def evaluate(self, dataloader): pass

    def build(scheduler):
        torch.manual_seed(0)
        model = DecoderOnlyTransformer(num_classes=12, d_model=8, num_heads=2, d_ff=16, num_layers=1,
                                       dropout=0.0, max_len=8)
        with contextlib.redirect_stdout(io.StringIO()):
            trainer = Trainer(model, None, {"training": {}, "data": {}}, "run", "run.yaml", "cpu")
        trainer.optimizer = torch.optim.AdamW(trainer.model.parameters(), lr=1e-3)
        lr = torch.optim.lr_scheduler
        if scheduler == "plateau":
            trainer.scheduler = lr.ReduceLROnPlateau(trainer.optimizer, patience=0)
        elif scheduler:
            trainer.scheduler = lr.SequentialLR(
                trainer.optimizer,
                [lr.LinearLR(trainer.optimizer, start_factor=0.1, total_iters=2),
                 lr.CosineAnnealingLR(trainer.optimizer, T_max=5)],
                milestones=[2])
        return trainer

    def plain(value):
        if isinstance(value, torch.Tensor):
            return ["tensor", str(value.dtype), list(value.shape), value.detach().double().flatten().tolist()]
        if isinstance(value, dict):
            return [[plain(k), plain(v)] for k, v in value.items()]
        if isinstance(value, (list, tuple)):
            return [plain(v) for v in value]
        return repr(value)

    def fingerprint(trainer):
        return {
            "model": plain(trainer.model.state_dict()),
            "optimizer": plain(trainer.optimizer.state_dict()),
            "scheduler": plain(trainer.scheduler.state_dict()) if trainer.scheduler else None,
            "training": plain([trainer.current_epoch, trainer.best_metric, trainer.training_history]),
        }

    def probes(trainer):
        params = list(trainer.model.parameters())
        held = [p for group in trainer.optimizer.param_groups for p in group["params"]]
        spans = sorted((t.data_ptr(), t.data_ptr() + t.numel() * t.element_size())
                       for state in trainer.optimizer.state.values() for t in state.values()
                       if isinstance(t, torch.Tensor) and t.dim() > 0)
        before = [p.detach().clone() for p in params]
        trainer.optimizer.zero_grad(set_to_none=True)
        ids = torch.randint(0, 12, (2, 4))
        trainer.model(ids, torch.tensor([4, 3]))[0].sum().backward()
        trainer.optimizer.step()
        return {
            "params_in_optimizer": len(held) == len(params) and all(a is b for a, b in zip(held, params)),
            "dtypes": sorted({str(p.dtype) for p in params}),
            "state_memory_apart": all(a[1] <= b[0] for a, b in zip(spans, spans[1:])),
            "step_moves_every_parameter": all(not torch.equal(a, p) for a, p in zip(before, params)),
        }

    os.chdir(sys.argv[1])
    with open("run.yaml", "w") as f:
        f.write("training:\\n  use_wandb: false\\n")
    build(True)
    size = int(next(line for line in open("/proc/self/status") if line.startswith("VmSize")).split()[1]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (size + HEADROOM * 2**20, resource.RLIM_INFINITY))
    answer = os.fdopen(os.dup(1), "w")
    for request in sys.stdin:
        request = json.loads(request)
        reply = {"error": None, "out": "", "warnings": []}
        out = io.StringIO()
        with warnings.catch_warnings(record=True) as caught, contextlib.redirect_stdout(out):
            warnings.simplefilter("always")
            trainer = build(request["scheduler"])
            before = fingerprint(trainer)
            try:
                if request["call"] == "read":
                    record = fenwold.read_checkpoint(request["path"])
                    reply["keys"] = list(record)
                    if request.get("values"):
                        reply["record"] = exact(record)
                else:
                    trainer.load_checkpoint(request["path"])
            except Exception as e:
                reply["error"] = [type(e).__name__, str(e)]
            after = fingerprint(trainer)
            reply["changed"] = sorted(k for k in before if before[k] != after[k])
            if request.get("probe"):
                reply["probes"] = probes(trainer)
        reply["out"] = out.getvalue()
        reply["warnings"] = [str(w.message) for w in caught]
        answer.write(json.dumps(reply) + "\\n")
        answer.flush()
""")


def exact(value):
    """`value` as plain data for comparing a read record: each tensor's element
    type, shape, conjugate and negative bits, and the values it shows."""
    if isinstance(value, torch.Tensor):
        shown = value.detach().resolve_conj().resolve_neg()
        if shown.is_complex():
            shown = torch.view_as_real(shown)
        return ["tensor", str(value.dtype), list(value.shape), [value.is_conj(), value.is_neg()],
                shown.double().flatten().tolist()]
    if isinstance(value, dict):
        return [[exact(k), exact(v)] for k, v in value.items()]
    if isinstance(value, (list, tuple)):
        return [exact(v) for v in value]
    return repr(value)


class Reader:
    """The child that loads the cases' files, started on first use and again
    after a case that ended it."""

    def __init__(self, folder):
        self.folder, self.proc = folder, None

    def start(self):
        code = f"ROOT = {ROOT!r}\nHEADROOM = {MEMORY_HEADROOM}\n" + inspect.getsource(exact) + CHILD
        env = dict(os.environ, MALLOC_ARENA_MAX="2", OMP_NUM_THREADS="1")
        self.proc = subprocess.Popen([sys.executable, "-c", code, str(self.folder)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)

    def ask(self, **request):
        if self.proc is None or self.proc.poll() is not None:
            self.start()
        self.proc.stdin.write((json.dumps(request) + "\n").encode())
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], TIME_LIMIT)
        line = self.proc.stdout.readline() if ready else b""
        if not line:
            self.stop()
            pytest.fail(f"the load did not answer within {TIME_LIMIT} s (or the child died): "
                        f"{self.proc.stderr.read().decode()[-2000:]}")
        return json.loads(line)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait()


@pytest.fixture(scope="module")
def reader(tmp_path_factory):
    child = Reader(tmp_path_factory.mktemp("reader"))
    yield child
    child.stop()


# --- writing checkpoints -------------------------------------------------------------


def lm(d_model=8):
    return DecoderOnlyTransformer(num_classes=12, d_model=d_model, num_heads=2, d_ff=16, num_layers=1,
                                  dropout=0.0, max_len=8)


def genuine_record(d_model=8):
    """The record save_checkpoint writes for the child's trainer after one
    AdamW step under a warm-up/cosine SequentialLR (epoch 2 finished)."""
    torch.manual_seed(1)
    model = lm(d_model)
    optimizer = torch.optim.AdamW(model.parameters(), lr=1e-3)
    lr = torch.optim.lr_scheduler
    scheduler = lr.SequentialLR(optimizer, [lr.LinearLR(optimizer, start_factor=0.1, total_iters=2),
                                            lr.CosineAnnealingLR(optimizer, T_max=5)], milestones=[2])
    model(torch.randint(0, 12, (2, 4)), torch.tensor([4, 3]))[0].sum().backward()
    optimizer.step()
    scheduler.step()
    return {"epoch": 2, "model_state_dict": model.state_dict(), "optimizer_state_dict": optimizer.state_dict(),
            "scheduler_state_dict": scheduler.state_dict(), "scaler_state_dict": {}, "best_metric": 0.75,
            "training_history": [{"epoch": 2, "train": {"loss": 1.5}, "val": {"loss": 0.75}, "lr": 1e-3}],
            "config": {"training": {"use_wandb": False}}}


class Storage:
    """A storage record of a crafted archive: `data` under data/<key>, named in
    the pickle by the persistent id ("storage", dtype, key, "cpu", numel)
    unless `pid` gives another."""

    def __init__(self, key="0", data=b"\0" * 24, numel=None, cls=torch.FloatStorage, pid=None):
        self.key, self.data, self.cls = key, data, cls
        self.numel = len(data) // 4 if numel is None else numel
        self.pid = pid if pid is not None else ("storage", cls, key, "cpu", self.numel)


class View:
    """A tensor over a crafted storage, pickled as torch.save pickles one."""

    def __init__(self, storage, offset=0, size=(6,), stride=(1,)):
        self.args = (storage, offset, size, stride, False, collections.OrderedDict())

    def __reduce__(self):
        return torch._utils._rebuild_tensor_v2, self.args


def pickled(record, storages=()):
    """data.pkl for `record`, each Storage in it written as its persistent id."""
    class Pickler(pickle.Pickler):
        def persistent_id(self, obj):
            return obj.pid if isinstance(obj, Storage) else None

    buffer = io.BytesIO()
    Pickler(buffer, protocol=2).dump(record)
    return buffer.getvalue()


def write_archive(path, entries, deflate=()):
    """A zip archive of `entries` ((name, bytes) under archive/), stored unless
    named in `deflate`. A name may come twice."""
    with warnings.catch_warnings(), zipfile.ZipFile(path, "w") as archive:
        warnings.simplefilter("ignore")  # zipfile's warning on a duplicate name
        for name, data in entries:
            method = zipfile.ZIP_DEFLATED if name in deflate else zipfile.ZIP_STORED
            archive.writestr(zipfile.ZipInfo("archive/" + name), data, compress_type=method)
    return path


def crafted(path, record, storages=(), pickle_bytes=None, byteorder=b"little", version=b"3\n", extra=(),
            deflate=()):
    """A checkpoint archive as torch.save lays it out, with crafted content."""
    entries = [("data.pkl", pickle_bytes if pickle_bytes is not None else pickled(record, storages))]
    if byteorder is not None:
        entries.append(("byteorder", byteorder))
    entries += [("data/" + s.key, s.data) for s in storages]
    if version is not None:
        entries.append(("version", version))
    return write_archive(path, entries + list(extra), deflate)


def text_file(path):
    with open(path, "w") as f:
        f.write("not a checkpoint")
    return path


def saved(path, record):
    torch.save(record, path)
    return path


def nested(depth):
    """A list `depth` levels deep whose every level holds the level below
    twice: a few hundred bytes pickled, 2**depth paths."""
    value = [0]
    for _ in range(depth):
        value = [value, value]
    return value


def edit_record(change):
    def build(path):
        record = genuine_record()
        change(record)
        return saved(path, record)
    return build


# --- the cases ---------------------------------------------------------------------------

COMPONENTS = ["model", "optimizer", "scheduler", "training"]


def like(text, pattern):
    """`text` matches `pattern`, where "*" stands for any text (and nothing else is special)."""
    return re.fullmatch(".*".join(map(re.escape, pattern.split("*"))), text, re.DOTALL) is not None


def file_refused(build, message):
    """The file is refused as a whole: the loader's one error, nothing printed,
    nothing changed."""
    return dict(build=build, error=("RuntimeError", "Failed to load checkpoint file: " + message), lines=[],
                changed=[])


def set_metadata(entry):
    def change(record):
        state = record["model_state_dict"]
        state._metadata[""] = dict(state._metadata[""], **entry)
        state["target_embedding.weight"] = state["target_embedding.weight"].half()
    return change


def drop_key(change, key="final_linear.bias"):
    def both(record):
        change(record)
        del record["model_state_dict"][key]
    return both


def in_optimizer_state(**tensors):
    def change(record):
        record["optimizer_state_dict"]["state"][0].update(tensors)
    return change


def one_tensor_twice(record):
    # exp_avg and exp_avg_sq pickled as one tensor: a step would update each through the other.
    moments = torch.zeros(12, 8)
    record["optimizer_state_dict"]["state"][0].update(exp_avg=moments, exp_avg_sq=moments)


def in_scheduler_state(change):
    def edit(record):
        change(record["scheduler_state_dict"])
    return edit


def plateau_mode(mode):
    def change(record):
        optimizer = torch.optim.AdamW([torch.nn.Parameter(torch.zeros(1))])
        record["scheduler_state_dict"] = dict(torch.optim.lr_scheduler.ReduceLROnPlateau(optimizer).state_dict(),
                                              mode=mode)
    return change


def only_epoch(path):
    return saved(path, {"epoch": 99})


def history_tensor(record):
    record["training_history"] = [{"epoch": torch.tensor([2, 2]), "train": {"loss": 1.0}}]


def fifo(path):
    os.mkfifo(path)
    return path


def deep_tuple_key(path):
    # {(((1,),),...): 2}, three million tuples deep.
    return crafted(path, None, pickle_bytes=b"\x80\x02}K\x01" + b"\x85" * 3_000_000 + b"K\x02s.")


def shared_tuple_key(path):
    # A tuple 40 levels deep, each level holding the one below twice, as a key.
    return crafted(path, None, pickle_bytes=b"\x80\x02}K\x01" + b"2\x86" * 40 + b"K\x02s.")


def colliding_keys(path):
    # 200,000 distinct integers of one hash value as keys (each insertion would
    # compare with every earlier key).
    p = 2**61 - 1
    body = b"".join(b"\x8a\x0c" + (k * p).to_bytes(12, "little", signed=True) + b"N" for k in range(1, 200_001))
    return crafted(path, None, pickle_bytes=b"\x80\x02}(" + body + b"u.")


def stride0_float64(path):
    # 2**27 float64 elements over one 8-byte record.
    storage = Storage(data=b"\0" * 8, cls=torch.DoubleStorage, numel=1)
    return crafted(path, {"epoch": 1, "training_history": [View(storage, 0, (2**27,), (0,))]}, [storage])


def overlapping_records(path):
    # data/1 is a second name for the bytes of data/0.
    a, b = Storage("0"), Storage("1")
    record = {"epoch": 1, "training_history": [View(a), View(b)]}
    crafted(path, record, [a, b])
    blob = bytearray(open(path, "rb").read())
    first = next(i for i in zipfile.ZipFile(path).infolist() if i.filename == "archive/data/0").header_offset
    at = blob.rindex(b"archive/data/1") - 46   # the directory's entry for data/1
    assert blob[at:at + 4] == b"PK\x01\x02"
    blob[at + 42:at + 46] = struct.pack("<I", first)
    open(path, "wb").write(bytes(blob))
    return path


def local_header_deflated(path):
    # The directory says stored, the record's own header says deflated.
    storage = Storage()
    crafted(path, {"epoch": 1, "training_history": [View(storage)]}, [storage])
    blob = bytearray(open(path, "rb").read())
    info = next(i for i in zipfile.ZipFile(path).infolist() if i.filename == "archive/data/0")
    blob[info.header_offset + 8:info.header_offset + 10] = struct.pack("<H", 8)
    open(path, "wb").write(bytes(blob))
    return path


def pid_case(pid, data=b"\0" * 24, key="0"):
    def build(path):
        storage = Storage(key=key, data=data, pid=pid)
        return crafted(path, {"epoch": 1, "training_history": [View(storage)]}, [storage])
    return build


def nul_keys(path):
    # 60 persistent ids that all name data/0 before the NUL.
    storage = Storage(data=b"\0" * 4096)
    views = []
    for i in range(60):
        s = Storage(key="0", data=storage.data, pid=("storage", torch.FloatStorage, f"0\x00{i}", "cpu", 1024))
        views.append(View(s, 0, (1024,), (1,)))
    return crafted(path, {"epoch": 1, "training_history": views}, [storage])


def two_dtypes(path):
    a = Storage()
    b = Storage(pid=("storage", torch.DoubleStorage, "0", "cpu", 3))
    return crafted(path, {"epoch": 1, "training_history": [View(a), View(b, 0, (3,), (1,))]}, [a])


def byteorder(data):
    def build(path):
        return crafted(path, {"epoch": 1}, byteorder=data)
    return build


def mismatched_model(path):
    return saved(path, genuine_record(d_model=16))


def many_unexpected(path):
    storage = Storage(data=b"\0" * 4)
    state = collections.OrderedDict((f"extra.{i}", View(storage, 0, (1,), (1,))) for i in range(20_000))
    return crafted(path, {"model_state_dict": state}, [storage])


class Rebuilt:
    """A tensor record calling `function` with `args` as they are given."""

    def __init__(self, function, *args):
        self.function, self.args = function, args

    def __reduce__(self):
        return self.function, self.args


HOOKS = collections.OrderedDict()
Z = torch.tensor([1 + 2j, 3 - 4j])
SIX_FLOATS = torch.arange(6.0)


def one_tensor(*args, storage=None, function=torch._utils._rebuild_tensor_v2):
    """A checkpoint whose history holds one tensor rebuilt over `storage` (six
    float32 values unless given) with the further arguments `args`."""
    storage = storage or Storage(data=SIX_FLOATS.numpy().tobytes())

    def build(path):
        return crafted(path, {"epoch": 1, "training_history": [Rebuilt(function, storage, *args)]}, [storage])
    return build


def one_parameter(*args):
    storage = Storage(data=SIX_FLOATS.numpy().tobytes())
    view = View(storage)
    return lambda path: crafted(path, {"epoch": 1, "training_history": [
        Rebuilt(torch._utils._rebuild_parameter, view, *args)]}, [storage])


def with_metadata(metadata, storage=None, size=(6,)):
    return one_tensor(0, size, (1,), False, HOOKS, metadata, storage=storage)


COMPLEX = Storage(data=Z.numpy().tobytes(), cls=torch.ComplexFloatStorage, numel=2)
BOOLS = Storage(data=b"\1" * 6, cls=torch.BoolStorage, numel=6)
LONGS = Storage(data=b"\0" * 48, cls=torch.LongStorage, numel=6)

# The conjugate and negative views torch.save writes bits for (PyTorch 2), or
# writes as the values below them (PyTorch 1.13, whose torch.load reads them so).
VIEWS = [Z.conj(), torch._neg_view(Z), torch._neg_view(Z.conj()), torch._neg_view(SIX_FLOATS)]
WRITES_BITS = hasattr(torch._utils, "get_tensor_metadata")


def ordered_dict_call(arguments, protocol=2):
    """A pickle calling OrderedDict with the pickled `arguments` (opcodes that
    leave one tuple on the stack), named by GLOBAL or, in protocol 4, by
    STACK_GLOBAL."""
    if protocol == 2:
        callable_ = b"\x80\x02ccollections\nOrderedDict\n"
    else:
        callable_ = b"\x80\x04\x8c\x0bcollections\x8c\x0bOrderedDict\x93"
    return lambda path: crafted(path, None, pickle_bytes=callable_ + arguments + b"R.")


# A tuple nested 40 levels deep, each holding the one below twice: 2**40 steps to hash.
SHARED_TUPLE = b"K\x01" + b"2\x86" * 40


def file_read(build, record):
    """The file is read whole, as `record` (each tensor's values and bits)."""
    return dict(build=build, call="read", record=exact(record), lines=[], changed=[])


# Six floats, viewed as a column (6, 1) and a row (1, 6): column.add(row) makes (6, 6).
COLUMN = Storage(data=b"\0" * 24)


def items_on_a_tensor(opcode):
    """A pickle that puts a tensor (1, 6) into another (6, 1) with SETITEM
    (tensor[key] = value) or ADDITEMS (tensor.add(item))."""
    def build(path):
        column = View(COLUMN, size=(6, 1), stride=(1, 1))
        row = View(COLUMN, size=(1, 6), stride=(6, 1))
        body = lambda value: pickled(value, [COLUMN])[2:-1]  # no protocol header, no STOP
        if opcode == b"s":
            items = body(0) + body(row) + b"s"
        else:
            items = b"(" + body(row) + opcode
        return crafted(path, None, storages=[COLUMN], pickle_bytes=b"\x80\x02" + body(column) + items + b".")
    return build


CASES = {
    # Genuine checkpoints of both platforms.
    "genuine-1.13": dict(build=lambda path: os.path.join(DATA, "checkpoint-torch1.13.pth"), probe=True,
                         lines=["Checkpoint loaded from epoch 2",
                                "Successfully loaded: model, optimizer, scheduler, scaler, training_state"],
                         changed=COMPONENTS, probes=dict(params_in_optimizer=True, dtypes=["torch.float32"])),
    "genuine-2.6": dict(build=lambda path: os.path.join(DATA, "checkpoint-torch2.6.pth"),
                        lines=["Checkpoint loaded from epoch 2",
                               "Successfully loaded: model, optimizer, scheduler, scaler, training_state"],
                        changed=COMPONENTS),
    # Pickle protocol 4 names globals by STACK_GLOBAL.
    "genuine-protocol-4": dict(build=lambda path: torch.save(genuine_record(), path, pickle_protocol=4) or path,
                               lines=["Checkpoint loaded from epoch 2",
                                      "Successfully loaded: model, optimizer, scheduler, scaler, training_state"],
                               changed=COMPONENTS),
    # Conjugate and negative views saved by this PyTorch read back as its torch.load reads them.
    "conj-neg-views": file_read(lambda path: saved(path, {"training_history": VIEWS}),
                                {"training_history": VIEWS if WRITES_BITS else [Z, Z, Z, SIX_FLOATS]}),
    # The tensor metadata PyTorch 2 writes: its conj and neg bits, booleans, conj only on complex tensors.
    "tensor-metadata-conj-neg": file_read(with_metadata({"conj": True, "neg": True}, COMPLEX, (2,)),
                                          {"epoch": 1, "training_history": [torch._neg_view(Z.conj())]}),
    "tensor-metadata-false": file_read(with_metadata({"conj": False, "neg": False}),
                                       {"epoch": 1, "training_history": [SIX_FLOATS]}),
    "tensor-metadata-nested-list": file_refused(
        with_metadata({"conj": nested(60)}),
        "the conj flag of a tensor in the checkpoint is [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[0], "
        "[0]], [[0], [0]…, not True or False"),
    "tensor-metadata-list": file_refused(with_metadata(nested(60)), "the metadata of a tensor in the checkpoint is "
                                         "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[0], [0]], "
                                         "[[0], [0]…, not a mapping of its conj and neg flags"),
    "tensor-metadata-other-key": file_refused(with_metadata({"conj": False, "strict": True}),
                                              "the metadata of a tensor in the checkpoint holds 'strict'; it may hold "
                                              "only the conj and neg flags"),
    "tensor-metadata-flag-int": file_refused(with_metadata({"neg": 1}), "the neg flag of a tensor in the checkpoint "
                                                                       "is 1, not True or False"),
    "tensor-metadata-conj-float": file_refused(with_metadata({"conj": True}),
                                               "a tensor of float32 elements in the checkpoint is marked conjugate; "
                                               "only a complex tensor can be"),
    "tensor-metadata-neg-bool": file_refused(with_metadata({"neg": True}, BOOLS),
                                             "a tensor of bool elements in the checkpoint is marked negative; a bool "
                                             "tensor cannot be"),
    # The other rebuild arguments, as torch.save writes them.
    "tensor-100000-dimensions": file_refused(one_tensor(0, (1,) * 100_000, (1,) * 100_000, False, HOOKS),
                                             "a tensor in the checkpoint has 100000 dimensions, more than the 5000 a "
                                             "checkpoint's tensor may have"),
    "tensor-offset-2**63": file_refused(one_tensor(2**63, (6,), (1,), False, HOOKS),
                                        "tensor of size (6,), stride (1,) and offset <int too large to show> does not "
                                        "fit its storage of 6 elements"),
    "tensor-stride-2**62": file_refused(one_tensor(0, (6,), (2**62,), False, HOOKS),
                                        "tensor of size (6,), stride (4611686018427387904,) and offset 0 does not fit "
                                        "its storage of 6 elements"),
    "tensor-size-list": file_refused(one_tensor(0, [6], (1,), False, HOOKS),
                                     "the size of a tensor in the checkpoint is [6], not a tuple of integers"),
    "tensor-stride-text": file_refused(one_tensor(0, (6,), ("1",), False, HOOKS),
                                       "the stride of a tensor in the checkpoint is ('1',), not a tuple of integers"),
    "tensor-offset-text": file_refused(one_tensor("0", (6,), (1,), False, HOOKS),
                                       "the storage offset of a tensor in the checkpoint is '0', not an integer"),
    "tensor-stride-longer": file_refused(one_tensor(0, (6,), (1, 1), False, HOOKS),
                                         "a tensor in the checkpoint has size (6,) and stride (1, 1), of different "
                                         "lengths"),
    "tensor-hooks-list": file_refused(one_tensor(0, (6,), (1,), False, [1]),
                                      "the backward hooks of a tensor in the checkpoint are [1], not a mapping"),
    "tensor-requires-grad-list": file_refused(one_tensor(0, (6,), (1,), [True], HOOKS),
                                              "the requires_grad of a tensor in the checkpoint is [True], not True "
                                              "or False"),
    "tensor-int64-requires-grad": file_refused(one_tensor(0, (6,), (1,), True, HOOKS, storage=LONGS),
                                               "a tensor of int64 elements in the checkpoint requires gradients; only "
                                               "floating point and complex tensors can"),
    "tensor-five-arguments": file_refused(one_tensor(0, (6,), (1,), False),
                                          "malformed tensor record in checkpoint: 5 arguments to rebuild a tensor, "
                                          "not 6 or 7"),
    "parameter-hooks-list": file_refused(one_parameter(False, [1]),
                                         "the backward hooks of a parameter in the checkpoint are [1], not a mapping"),
    "parameter-requires-grad-text": file_refused(one_parameter("yes", HOOKS),
                                                 "the requires_grad of a parameter in the checkpoint is 'yes', not "
                                                 "True or False"),
    # Items go only into the mappings and sets the pickle made.
    "setitem-on-a-tensor": file_refused(items_on_a_tensor(b"s"), "the checkpoint's pickle sets items of a value that "
                                                                 "is not a mapping"),
    "additems-on-a-tensor": file_refused(items_on_a_tensor(b"\x90"), "the checkpoint's pickle adds items to a value "
                                                                      "that is not a set"),
    # OrderedDict(pairs) hashes each pair's first item.
    "ordered-dict-list": file_refused(ordered_dict_call(b"]\x85"),
                                      "the checkpoint's pickle calls OrderedDict with a list in its arguments, whose "
                                      "items would become mapping keys unchecked"),
    "ordered-dict-pair-list": file_refused(ordered_dict_call(b"]" + SHARED_TUPLE + b"aK\x01a\x85\x85"),
                                           "the checkpoint's pickle calls OrderedDict with a list in its arguments, "
                                           "whose items would become mapping keys unchecked"),
    "ordered-dict-pair-list-protocol-4": file_refused(
        ordered_dict_call(b"]" + SHARED_TUPLE + b"aK\x01a\x85\x85", protocol=4),
        "the checkpoint's pickle calls OrderedDict with a list in its arguments, whose items would become mapping "
        "keys unchecked"),
    "ordered-dict-big-int": file_refused(ordered_dict_call(b"\x8a\x09" + b"\1" * 9 + b"K\x01\x86\x85\x85"),
                                         "the checkpoint's pickle calls OrderedDict with an integer of 8 bytes or more "
                                         "in its arguments, a mapping key that could take too long to hash"),
    "ordered-dict-deep": file_refused(ordered_dict_call(b"K\x01" + b"\x85" * 150 + b"K\x01\x86\x85\x85"),
                                      "the checkpoint's pickle calls OrderedDict with arguments nested 153 tuples deep, "
                                      "too deep to hash as mapping keys"),
    "ordered-dict-shared-tuple": file_refused(ordered_dict_call(SHARED_TUPLE + b"K\x01\x86\x85\x85"),
                                              "the checkpoint's pickle calls OrderedDict with arguments of more than "
                                              "10000 values, too many to hash as mapping keys"),
    # The version record PyTorch's reader reads (.data/version before version, names in any case).
    "version-abc": file_refused(lambda path: crafted(path, {"epoch": 1}, version=b"abc"),
                                "not a checkpoint: its version record holds b'abc', not a format version"),
    "version-empty": file_refused(lambda path: crafted(path, {"epoch": 1}, version=b""),
                                  "not a checkpoint: its version record holds b'', not a format version"),
    "version-negative": file_refused(lambda path: crafted(path, {"epoch": 1}, version=b"-1\n"),
                                     "not a checkpoint: its version record holds b'-1\\n', not a format version"),
    "version-trailing-text": file_refused(lambda path: crafted(path, {"epoch": 1}, version=b"3abc"),
                                          "not a checkpoint: its version record holds b'3abc', not a format version"),
    "version-20-digits": file_refused(lambda path: crafted(path, {"epoch": 1}, version=b"18446744073709551616\n"),
                                      "checkpoint of format version 18446744073709551616; this PyTorch reads format "
                                      "versions 1 to 10"),
    "version-11": file_refused(lambda path: crafted(path, {"epoch": 1}, version=b"11\n"),
                               "checkpoint of format version 11; this PyTorch reads format versions 1 to 10"),
    "version-10": file_read(lambda path: crafted(path, {"epoch": 1}, version=b"10\n"), {"epoch": 1}),
    "version-in-capitals": file_read(
        lambda path: crafted(path, {"epoch": 1}, version=None, extra=[(".DATA/VERSION", b"3\n")]), {"epoch": 1}),
    "version-in-capitals-abc": file_refused(
        lambda path: crafted(path, {"epoch": 1}, extra=[(".DATA/VERSION", b"abc")]),
        "not a checkpoint: its version record holds b'abc', not a format version"),
    "version-in-capitals-1MB": file_refused(
        lambda path: crafted(path, {"epoch": 1}, extra=[(".DATA/VERSION", b"3" * 1_000_000)]),
        "not a checkpoint: its version record holds 1000000 bytes"),
    "byteorder-in-capitals": file_refused(
        lambda path: crafted(path, {"epoch": 1}, byteorder=None, extra=[("BYTEORDER", b"big")]),
        "checkpoint written with big-endian byte order"),
    # Files refused as a whole.
    "list-record": file_refused(lambda path: saved(path, [1, 2]), "the checkpoint holds a list, not a mapping"),
    "text-file": file_refused(text_file,
                              "not a checkpoint: the file does not end in a zip archive's directory"),
    "fifo": file_refused(fifo, "{path} is not a regular file"),
    "device": file_refused(lambda path: "/dev/null", "/dev/null is not a regular file"),
    "no-version": file_refused(lambda path: crafted(path, {"epoch": 1}, version=None),
                               "not a checkpoint: the archive has no version record"),
    "deflated": file_refused(
        lambda path: crafted(path, {"epoch": 1}, [Storage(data=b"\0" * 900_000)], deflate={"data/0"}),
        "record archive/data/0 is compressed; a checkpoint holds its records stored, as torch.save writes them"),
    "deflated-local-header": file_refused(
        local_header_deflated,
        "record archive/data/0 is compressed; a checkpoint holds its records stored, as torch.save writes them"),
    "record-twice": file_refused(
        lambda path: crafted(path, {"epoch": 1}, extra=[("data.pkl", pickled({"epoch": 2}))]),
        "not a checkpoint: the archive holds record archive/data.pkl twice"),
    "record-twice-in-another-case": file_refused(
        lambda path: crafted(path, {"epoch": 1}, extra=[("DATA.PKL", pickled({"epoch": 2}))]),
        "not a checkpoint: the archive holds record archive/DATA.PKL twice"),
    "records-overlap": file_refused(overlapping_records, "not a checkpoint: record archive/data/* overlaps another record"),
    "key-letter": file_refused(pid_case(("storage", torch.FloatStorage, "A", "cpu", 6), key="a"),
                               "unsupported persistent id in checkpoint: ('storage', torch.float32, 'A', 'cpu', 6)"),
    "key-nul": file_refused(nul_keys,
                            "unsupported persistent id in checkpoint: ('storage', torch.float32, '0\\x000', 'cpu', 1024)"),
    "key-two-dtypes": file_refused(two_dtypes, "storage 0 is named twice, with different element types or sizes"),
    "key-missing-record": file_refused(pid_case(("storage", torch.FloatStorage, "7", "cpu", 6)),
                                       "storage 7 has no record in the checkpoint"),
    "pid-short": file_refused(pid_case(("storage", torch.FloatStorage, "0")),
                              "unsupported persistent id in checkpoint: ('storage', torch.float32, '0')"),
    "pid-nested": file_refused(pid_case(("storage", torch.FloatStorage, "0", "cpu", nested(40))),
                               "unsupported persistent id in checkpoint: ('storage', torch.float32, '0', 'cpu', "
                               "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[*…"),
    "byteorder-bom": file_refused(byteorder(b"\xff\xfe\x00little"),
                                  "checkpoint with an unknown byte order b'\\xff\\xfe\\x00little'"),
    "byteorder-nul": file_refused(byteorder(b"little\x00junk"),
                                  "checkpoint with an unknown byte order b'little\\x00junk'"),
    "byteorder-20MB": file_refused(byteorder(b"l" * 20_000_000),
                                   "checkpoint with a byte order record of 20000000 bytes"),
    "byteorder-big": file_refused(byteorder(b"big"), "checkpoint written with big-endian byte order"),
    "stride-0-float64": file_refused(stride0_float64, "tensor of size (134217728,) and stride (0,) shows 134217728 "
                                                      "elements, more than its storage of 1 holds"),
    "expanded-exp_avg": file_refused(edit_record(in_optimizer_state(exp_avg=torch.zeros(1).expand(12, 8))),
                                     "tensor of size (12, 8) and stride (0, 0) shows 96 elements, more than its "
                                     "storage of 1 holds"),
    "tuple-key-deep": file_refused(deep_tuple_key, "the checkpoint's pickle builds a mapping key that would take too "
                                                   "long to hash (a huge integer, or a tuple nested too deep or too large)"),
    "tuple-key-shared": file_refused(shared_tuple_key, "the checkpoint's pickle builds a mapping key that would take "
                                                       "too long to hash (*"),
    "colliding-int-keys": file_refused(colliding_keys, "the checkpoint's pickle builds a mapping key that would take "
                                                       "too long to hash (*"),
    "memo-index-huge": file_refused(lambda path: crafted(path, None, pickle_bytes=b"\x80\x02K\x01r\xff\xff\xff\x7f."),
                                    "the checkpoint's pickle is malformed: a memo index lies beyond the pickle"),
    "string-claims-1TB": file_refused(
        lambda path: crafted(path, None, pickle_bytes=b"\x80\x04\x8d" + (2**40).to_bytes(8, "little") + b"x."),
        "the checkpoint's pickle is malformed: it is truncated"),
    "global-long-name": file_refused(
        lambda path: crafted(path, None, pickle_bytes=b"\x80\x02c" + b"m" * 1_000_000 + b"\nx\n."),
        "refused to load 'mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm….x: "
        "a checkpoint may hold only tensors and plain data"),
    # A model state that does not fit: named in a few lines; optimizer and scheduler not loaded over it.
    "model-mismatch": dict(build=mismatched_model, lines=[
        "Warning: Failed to load model state: the checkpoint's model state does not fit this model (16 mismatches):",
        "    target_embedding.weight: saved (12, 16), model (12, 8)",
        "    positional_encoding.pe: saved (1, 8, 16), model (1, 8, 8)",
        "    dec_layers.0.self_attn.mha.in_proj_weight: saved (48, 16), model (24, 8)",
        "    dec_layers.0.self_attn.mha.in_proj_bias: saved (48,), model (24,)",
        "    dec_layers.0.self_attn.mha.out_proj.weight: saved (16, 16), model (8, 8)",
        "    … and 11 more",
        "Warning: Failed to load optimizer state: the model state did not load",
        "Warning: Failed to load scheduler state: the model state did not load",
        "Checkpoint loaded from epoch 2", "Successfully loaded: scaler, training_state",
        "Failed to load: model, optimizer, scheduler"], changed=["training"]),
    "model-20000-unexpected": dict(build=many_unexpected, lines=[
        "Warning: Failed to load model state: the checkpoint's model state does not fit this model (20018 mismatches):",
        "    target_embedding.weight: not in the checkpoint, model (12, 8)", "    *", "    *", "    *", "    *",
        "    … and 20013 more",
        "Warning: Failed to load optimizer state: the model state did not load",
        "Warning: Failed to load scaler state: 'scaler_state_dict'",
        "Warning: Failed to load training state: 'epoch'"],
        error=("RuntimeError", "Failed to load any checkpoint components"), changed=[]),
    # PyTorch 2's assign mode would replace the model's parameters with the file's tensors.
    "assign-mode": dict(build=edit_record(set_metadata({"assign_to_params_buffers": True})), probe=True, lines=[
        "Warning: Failed to load model state: the model state's metadata of module '' holds "
        "'assign_to_params_buffers'; a checkpoint's module metadata holds only versions",
        "Warning: Failed to load optimizer state: the model state did not load",
        "Warning: Failed to load scheduler state: the model state did not load",
        "Checkpoint loaded from epoch 2", "Successfully loaded: scaler, training_state",
        "Failed to load: model, optimizer, scheduler"], changed=["training"],
        probes=dict(params_in_optimizer=True, dtypes=["torch.float32"], step_moves_every_parameter=True)),
    "assign-mode-key-missing": dict(build=edit_record(drop_key(set_metadata({"assign_to_params_buffers": True}))),
                                    probe=True, lines=["Warning: Failed to load model state: the model state's "
                                                       "metadata of module '' holds 'assign_to_params_buffers'*",
                                                       "*", "*", "*", "*", "*"],
                                    changed=["training"], probes=dict(params_in_optimizer=True,
                                                                      dtypes=["torch.float32"])),
    "metadata-other-key": dict(build=edit_record(set_metadata({"strict": False})), lines=[
        "Warning: Failed to load model state: the model state's metadata of module '' holds 'strict'; *",
        "*", "*", "*", "*", "*"], changed=["training"]),
    # A weight stored in another element type is copied into the model's own parameter.
    "float16-weight": dict(build=edit_record(set_metadata({})), probe=True, lines=[
        "Checkpoint loaded from epoch 2",
        "Successfully loaded: model, optimizer, scheduler, scaler, training_state"], changed=COMPONENTS,
        probes=dict(params_in_optimizer=True, dtypes=["torch.float32"], step_moves_every_parameter=True)),
    # Optimizer state: the parameter's shape, elements of its own.
    "exp_avg-overlapping": dict(
        build=edit_record(in_optimizer_state(exp_avg=torch.zeros(200).as_strided((12, 8), (1, 1)))), lines=[
            "Warning: Failed to load optimizer state: the optimizer state's 'exp_avg' of parameter 0 is a view "
            "that shows some elements more than once", "Checkpoint loaded from epoch 2",
            "Successfully loaded: model, scheduler, scaler, training_state", "Failed to load: optimizer"],
        changed=["model", "scheduler", "training"]),
    "exp_avg-transposed-shape": dict(build=edit_record(in_optimizer_state(exp_avg=torch.zeros(8, 12))), lines=[
        "Warning: Failed to load optimizer state: the optimizer state's 'exp_avg' of parameter 0 has size (8, 12), "
        "its parameter (12, 8)", "*", "*", "Failed to load: optimizer"], changed=["model", "scheduler", "training"]),
    "exp_avg-shares-memory": dict(build=edit_record(one_tensor_twice), probe=True, lines=[
        "Checkpoint loaded from epoch 2",
        "Successfully loaded: model, optimizer, scheduler, scaler, training_state"], changed=COMPONENTS,
        probes=dict(state_memory_apart=True, step_moves_every_parameter=True)),
    "state-of-unknown-parameter": dict(
        build=edit_record(lambda r: r["optimizer_state_dict"]["state"].update({999: {}})), lines=[
            "Warning: Failed to load optimizer state: the optimizer state holds state for parameter 999, which no "
            "parameter group holds", "*", "*", "Failed to load: optimizer"], changed=["model", "scheduler", "training"]),
    # A restore refused by its checks, or failing inside load_state_dict after
    # them, leaves the optimizer or scheduler as it was.
    "step-none": dict(
        build=edit_record(lambda r: r["optimizer_state_dict"]["state"][0].update(step=None)), lines=[
            "Warning: Failed to load optimizer state: the optimizer state's 'step' of parameter 0 is a NoneType, "
            "not a tensor as this AdamW's step keeps it", "*", "*", "Failed to load: optimizer"],
        changed=["model", "scheduler", "training"]),
    "plateau-mode-unknown": dict(build=edit_record(plateau_mode("sideways")), scheduler="plateau", lines=[
        "Warning: Failed to load scheduler state: mode sideways is unknown!", "*", "*", "Failed to load: scheduler"],
        changed=["model", "optimizer", "training"]),
    "group-lr-text": dict(
        build=edit_record(lambda r: r["optimizer_state_dict"]["param_groups"][0].update(lr="0.1")), lines=[
            "Warning: Failed to load optimizer state: the optimizer state's param_groups[0]'s lr is a str, not a "
            "number as in this optimizer's own group", "*", "*", "Failed to load: optimizer"],
        changed=["model", "scheduler", "training"]),
    # Scheduler state: the scheduler's own keys, of plain values like its own.
    "inner-scheduler-5": dict(build=edit_record(in_scheduler_state(lambda s: s["_schedulers"].__setitem__(1, 5))),
                              lines=["Warning: Failed to load scheduler state: the scheduler state's _schedulers[1] "
                                     "is an int, not a mapping as in this scheduler's own state", "*", "*",
                                     "Failed to load: scheduler"], changed=["model", "optimizer", "training"]),
    "scheduler-tensor": dict(build=edit_record(lambda r: r.update(scheduler_state_dict=torch.zeros(2))), lines=[
        "Warning: Failed to load scheduler state: the scheduler state is a Tensor, not a mapping as in this "
        "scheduler's own state", "*", "*", "Failed to load: scheduler"], changed=["model", "optimizer", "training"]),
    "scheduler-step-class": dict(
        build=edit_record(in_scheduler_state(lambda s: s.update(step=collections.OrderedDict))), lines=[
            "Warning: Failed to load scheduler state: the scheduler state has a key 'step' that this scheduler's "
            "own state does not have", "*", "*", "Failed to load: scheduler"],
        changed=["model", "optimizer", "training"]),
    "scheduler-epoch-text": dict(build=edit_record(in_scheduler_state(lambda s: s.update(last_epoch="3"))), lines=[
        "Warning: Failed to load scheduler state: the scheduler state's last_epoch is a str, not a number as in "
        "this scheduler's own state", "*", "*", "Failed to load: scheduler"],
        changed=["model", "optimizer", "training"]),
    "scaler-list": dict(build=edit_record(lambda r: r.update(scaler_state_dict=[1])), lines=[
        "Warning: Failed to load scaler state: the scaler state is a list, not a mapping", "*", "*",
        "Failed to load: scaler"], changed=COMPONENTS),
    # Training state: all three values checked before any is set.
    "only-epoch": dict(build=only_epoch, error=("RuntimeError", "Failed to load any checkpoint components"), lines=[
        "Warning: Failed to load model state: 'model_state_dict'",
        "Warning: Failed to load optimizer state: the model state did not load",
        "Warning: Failed to load scaler state: 'scaler_state_dict'",
        "Warning: Failed to load training state: 'best_metric'"], changed=[]),
    "history-tensor": dict(build=edit_record(history_tensor), lines=[
        "Warning: Failed to load training state: training_history[0]['epoch'] is a Tensor; it may hold only plain "
        "values (numbers, strings, lists and mappings)", "Checkpoint loaded from epoch 2",
        "Successfully loaded: model, optimizer, scheduler, scaler", "Failed to load: training_state"],
        changed=["model", "optimizer", "scheduler"]),
    "epoch-nested": dict(build=edit_record(lambda r: r.update(epoch=nested(40))), lines=[
        "Warning: Failed to load training state: epoch is a list, not an integer",
        "Checkpoint loaded from epoch [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[0], [0]], [[0], [0]]], [[[0], [0]], [[0…",
        "Successfully loaded: model, optimizer, scheduler, scaler", "Failed to load: training_state"],
        changed=["model", "optimizer", "scheduler"]),
    "history-nested": dict(build=edit_record(lambda r: r["training_history"][0].update(val=nested(40))), lines=[
        "Warning: Failed to load training state: training_history is nested more than 32 levels deep", "*", "*",
        "Failed to load: training_state"], changed=["model", "optimizer", "scheduler"]),
    "history-wide": dict(build=edit_record(lambda r: r["training_history"][0].update(val=[[0] * 1000] * 2000)), lines=[
        "Warning: Failed to load training state: training_history holds more than 1000000 values", "*", "*",
        "Failed to load: training_state"], changed=["model", "optimizer", "scheduler"]),
    "epoch-bool": dict(build=edit_record(lambda r: r.update(epoch=True)), lines=[
        "Warning: Failed to load training state: epoch is a bool, not an integer", "Checkpoint loaded from epoch True",
        "*", "*"], changed=["model", "optimizer", "scheduler"]),
    "epoch-huge": dict(build=edit_record(lambda r: r.update(epoch=10**30)), lines=[
        "Warning: Failed to load training state: epoch <int too large to show> is not an epoch index",
        "Checkpoint loaded from epoch <int too large to show>", "*", "*"],
        changed=["model", "optimizer", "scheduler"]),
    "best-metric-text": dict(build=edit_record(lambda r: r.update(best_metric="0.5")), lines=[
        "Warning: Failed to load training state: best_metric is a str, not a number", "*", "*", "*"],
        changed=["model", "optimizer", "scheduler"]),
}


@pytest.mark.parametrize("name", list(CASES))
def test_crafted_checkpoint(reader, tmp_path, name):
    case = CASES[name]
    path = str(case["build"](str(tmp_path / "crafted.pth")))
    reply = reader.ask(path=path, scheduler=case.get("scheduler", True), call=case.get("call", "load"),
                       probe=case.get("probe", False), values="record" in case)
    expected_error = case.get("error")
    if expected_error is not None:
        kind, message = expected_error
        assert reply["error"] is not None and reply["error"][0] == kind
        assert like(reply["error"][1], message.replace("{path}", path)), reply["error"][1]
    else:
        assert reply["error"] is None, reply["error"]
    lines = reply["out"].splitlines()
    assert len(lines) == len(case["lines"]) and all(
        like(line, pattern) for line, pattern in zip(lines, case["lines"])), reply["out"]
    assert reply["changed"] == sorted(case["changed"])
    if "record" in case:
        assert reply["record"] == case["record"]
    for probe, value in case.get("probes", {}).items():
        assert reply["probes"][probe] == value, probe
    assert [w for w in reply["warnings"] if "epoch parameter" not in w] == []


# The reader that scripts call refuses the same files with the same error.
@pytest.mark.parametrize("name", ["list-record", "deflated", "key-nul", "byteorder-20MB", "tuple-key-deep",
                                  "tensor-metadata-nested-list", "version-abc"])
def test_read_checkpoint_refuses_crafted_files(reader, tmp_path, name):
    case = CASES[name]
    path = str(case["build"](str(tmp_path / "crafted.pth")))
    reply = reader.ask(path=path, scheduler=False, call="read")
    assert reply["error"] == list(case["error"]) and reply["changed"] == []
