"""The checks of the example scripts' configuration files: one table per
section saying each key's kind, range, whether it is required and the default
the toolkit uses when it is absent, walked by one function (`check`).

A mistake is a ConfigError naming the file, the dotted key and what was
expected; a key the scripts do not know is refused too, since a misspelt
optional key would otherwise be ignored and its default used.

Whether a key is required or read at all can depend on an earlier value:
a key may set a fact when its value is true (`sets`), and a later key name
it in `required` or `read` ("specaug", or "!param_groups" for its absence).
The caller adds facts of its own ("progressive", "text", "epochs").
"""
import difflib
import inspect
import os

import yaml

ABSENT = object()


class SetupError(Exception):
    """A mistake in the command line, the configuration or the run folder,
    found before any work: the scripts print it as one line and exit with
    status 2."""


class ConfigError(SetupError, ValueError):
    """A configuration that the scripts or the toolkit cannot run."""


def did_you_mean(word, candidates):
    close = difflib.get_close_matches(str(word), [c for c in candidates if isinstance(c, str)], n=1)
    return f" (did you mean {close[0]!r}?)" if close else ""


def shown(value, limit=60):
    text = repr(value)
    return text if len(text) <= limit else text[:limit - 3] + "..."


def looks_like_a_number(value):
    if not isinstance(value, str):
        return False
    try:
        float(value)
    except ValueError:
        return False
    return True


def fail(file, text):
    raise ConfigError(f"config error in {file}: {text}")


def expected(file, value, name, what):
    note = " (YAML reads a number such as 1e-5 as text: write 1.0e-5)" if looks_like_a_number(value) else ""
    fail(file, f"{name} is {shown(value)}{note}; expected {what}")


# ---------------------------------------------------------------------------
# Kinds of value: each tests a value and says what it expects

def plain_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and value == value


class Kind:
    what = "a value"

    def ok(self, value):
        return True


class Anything(Kind):
    pass


class Integer(Kind):
    def __init__(self, minimum=None):
        self.minimum = minimum
        self.what = "an integer" + (f" of at least {minimum}" if minimum is not None else "")

    def ok(self, value):
        return (isinstance(value, int) and not isinstance(value, bool)
                and (self.minimum is None or value >= self.minimum))


class Number(Kind):
    """An int or float within [low, high] (above: strictly greater than low;
    below: strictly less than high)."""

    def __init__(self, low=None, high=None, above=False, below=False):
        self.low, self.high, self.above, self.below = low, high, above, below
        if low is not None and high is not None:
            self.what = f"a number {'above' if above else 'from'} {low} {'and at most' if above else 'to'} {high}"
        elif low is not None:
            self.what = f"a number {'above' if above else 'of at least'} {low}"
        else:
            self.what = "a number"

    def ok(self, value):
        if not plain_number(value):
            return False
        if self.low is not None and not (value > self.low if self.above else value >= self.low):
            return False
        return self.high is None or (value < self.high if self.below else value <= self.high)


class Flag(Kind):
    what = "true or false"

    def ok(self, value):
        return isinstance(value, bool)


class Text(Kind):
    what = "a non-empty text"

    def ok(self, value):
        return isinstance(value, str) and bool(value)


class AnyText(Kind):
    what = "a text"

    def ok(self, value):
        return isinstance(value, str)


class TextOrNull(Kind):
    what = "a text or null"

    def ok(self, value):
        return value is None or isinstance(value, str)


class Choice(Kind):
    """One of `options`; with `fold`, in any letter case."""

    def __init__(self, *options, fold=False):
        self.options, self.fold = options, fold
        self.what = "one of " + ", ".join(repr(o) for o in options)

    def key(self, value):
        return value.lower() if self.fold and isinstance(value, str) else value

    def ok(self, value):
        return self.key(value) in self.options


class ListOf(Kind):
    """A list whose every item passes `item`; `length`: exactly that many."""

    def __init__(self, item, what, length=None):
        self.item, self.what, self.length = item, what, length

    def ok(self, value):
        return (isinstance(value, (list, tuple) if self.length else list)
                and (self.length is None or len(value) == self.length)
                and all(self.item.ok(v) for v in value))


class Key:
    """One key of a section.

    kind      a Kind, a Section, or SectionList
    required  True, or the name of a fact that makes it required
    read      False: the key is known but its value is not read; or the
              name of a fact without which it is not read (then not checked)
    allowed   the name of a fact without which the key is unknown; `hint`
              then says where the setting belongs
    default   the toolkit's value when the key is absent
    say       a session that leaves the key out is told "<say> is used",
              the default put in for {}
    sets      the fact this key sets when its value is true
    chooses   the key names which block of the section is read (`block`)
    null_ok   null counts as absent
    """

    def __init__(self, kind, required=False, read=True, allowed=None, hint=None, default=ABSENT, say=None,
                 sets=None, chooses=False, block=False, null_ok=False):
        self.kind, self.required, self.read, self.allowed, self.hint = kind, required, read, allowed, hint
        self.default, self.say, self.sets = default, say, sets
        self.chooses, self.block, self.null_ok = chooses, block, null_ok


class Section(Kind):
    """A mapping of settings. `open`: keys outside the table are allowed.
    `rules`: functions (values, where, file, facts) for what spans keys."""

    what = "a mapping of settings"

    def __init__(self, keys, open=False, rules=()):
        self.keys, self.open, self.rules = keys, open, rules

    def ok(self, value):
        return isinstance(value, dict)


class SectionList(Kind):
    """A list of sections of one table, named where[0], where[1], ..."""

    def __init__(self, section, what):
        self.section, self.what = section, what

    def ok(self, value):
        return isinstance(value, list)


def holds(condition, facts):
    """A key's condition: True/False, or a fact name ("!name": its absence)."""
    if isinstance(condition, bool):
        return condition
    if condition.startswith("!"):
        return condition[1:] not in facts
    return condition in facts


def dotted(where, key):
    return f"{where}.{key}" if where else str(key)


# ---------------------------------------------------------------------------
# The walk

def check(values, section, file, facts=(), where="", notes=None):
    """Checks `values` against the table `section`; returns the notes of the
    defaults it said (a list of lines), the first mistake a ConfigError."""
    notes = [] if notes is None else notes
    facts = set(facts)
    if not section.ok(values):
        expected(file, values, where, section.what)
    known = [k for k, key in section.keys.items() if key.allowed is None or holds(key.allowed, facts)]
    if not section.open:
        for name in values:
            if name not in known:
                key = section.keys.get(name)
                extra = (key.hint if key is not None and key.hint else None) or did_you_mean(name, known)
                fail(file, f"{where or 'the file'} has an unknown key {name!r}{extra}; its keys are "
                     + ", ".join(repr(k) for k in known))
    chosen = None
    for name in known:
        key = section.keys[name]
        full = dotted(where, name)
        value = values.get(name, ABSENT)
        if key.null_ok and value is None:
            value = ABSENT
        if key.block:
            if name != chosen:
                continue
        elif not holds(key.read, facts):
            continue
        if value is ABSENT:
            if key.block or holds(key.required, facts):
                fail(file, f"{full} is missing{did_you_mean(name, values)}")
            if key.say:
                notes.append(f"note: {full} is not set in {file}: " + key.say.format(key.default) + " is used")
            continue
        check_value(value, key.kind, full, file, facts, notes)
        if key.chooses:
            chosen = key.kind.key(value)
        if key.sets and (value or value == {}):  # a section sets its fact by being there
            facts.add(key.sets)
    for rule in section.rules:
        rule(values, where, file, facts)
    return notes


def check_value(value, kind, name, file, facts, notes):
    if isinstance(kind, Section):
        check(value, kind, file, facts, name, notes)
    elif isinstance(kind, SectionList):
        if not kind.ok(value):
            expected(file, value, name, kind.what)
        for i, item in enumerate(value):
            check(item, kind.section, file, facts, f"{name}[{i}]", notes)
    elif isinstance(kind, Choice):
        if not kind.ok(value):
            fail(file, f"{name} is {shown(value)}; expected {kind.what}")
    elif not kind.ok(value):
        expected(file, value, name, kind.what)


# ---------------------------------------------------------------------------
# The run configuration's sections

ANY = Anything()
COUNT = Integer(0)
SHARE = Number(0, 1)

SPECAUG = Section({
    "apply_freq_mask": Key(Flag(), required="specaug", sets="freq_mask"),
    "freq_mask_width_range": Key(COUNT, required=True),
    "num_freq_mask": Key(COUNT, required="freq_mask"),
    "apply_time_mask": Key(Flag(), required="specaug", sets="time_mask"),
    "time_mask_width_range": Key(COUNT, required=True),
    "num_time_mask": Key(COUNT, required="time_mask"),
})

SPEECH_DATA = Section({
    "root": Key(Text(), required=True),
    "subset_size": Key(Number()),
    "subset": Key(Number()),
    "norm": Key(Choice("global_mvn", "cepstral", "none"), required=True),
    "num_feats": Key(Integer(1), required=True),
    "batch_size": Key(Integer(1), required=True),
    "NUM_WORKERS": Key(COUNT, required="progressive"),  # the progressive trainer's own loader reads it
    "specaug": Key(Flag(), required=True, sets="specaug"),
    "specaug_conf": Key(SPECAUG, required=True),
})

TEXT_FILES = Section({
    "root": Key(Text(), required=True),
    "subset_size": Key(Number()),
    "subset": Key(Number()),
})

TEXT_DATA = Section({
    # The text dataset reads its files' settings from data.dataset alone when it is there.
    "dataset": Key(TEXT_FILES, sets="dataset"),
    "root": Key(Text(), required="!dataset", read="!dataset"),
    "subset_size": Key(Number(), read="!dataset"),
    "subset": Key(Number(), read="!dataset"),
    "batch_size": Key(Integer(1), required=True),
    "NUM_WORKERS": Key(COUNT),
})

TRAINING = Section({
    "gradient_accumulation_steps": Key(Integer(1), required=True),
    "use_wandb": Key(Flag(), default=False),
    "wandb_project": Key(TextOrNull(), default="default-project"),
    "wandb_run_id": Key(TextOrNull(), default=None),
    "label_smoothing": Key(SHARE, allowed="text",
                           hint=" (the speech trainer reads its label smoothing from loss.label_smoothing)"),
})

LOSS = Section({
    "label_smoothing": Key(SHARE, required="progressive"),  # the stages set it; full training reads it here
    "ctc_weight": Key(Number()),
})


def layer_decay(rate_required):
    return Section({
        "enabled": Key(Flag(), sets="decay"),
        "decay_rate": Key(Number(0, above=True), required="decay" if rate_required else False),
    })


PARAM_GROUP = Section({
    "name": Key(ANY, required=True),
    "patterns": Key(ListOf(AnyText(), "a list of texts"), required=True),
    "lr": Key(Number(0)),
    "layer_decay": Key(layer_decay(rate_required=False)),
})

BETAS = ListOf(Number(0, 1, below=True), "two numbers from 0 up to (not including) 1", length=2)

ADAM = Section({
    "betas": Key(BETAS, required=True),
    "eps": Key(Number(0), required=True),
    "amsgrad": Key(Flag(), required=True),
})

OPTIMIZER = Section({
    "name": Key(Choice("sgd", "adam", "adamw", fold=True), required=True, chooses=True),
    "lr": Key(Number(0), required=True),
    "weight_decay": Key(Number(0), required=True),
    "param_groups": Key(SectionList(PARAM_GROUP, "a list of groups"), null_ok=True, sets="param_groups"),
    # The optimizer factory reads the top-level decay only without parameter groups.
    "layer_decay": Key(layer_decay(rate_required=True), null_ok=True, read="!param_groups"),
    "sgd": Key(Section({
        "momentum": Key(Number(0), required=True),
        "nesterov": Key(Flag(), required=True),
        "dampening": Key(Number(), required=True),
    }), block=True),
    "adam": Key(ADAM, block=True),
    "adamw": Key(ADAM, block=True),
})

# Defaults and units as the scheduler factory has them. Its epoch counts are
# said when left out: a default period of 60 epochs silently outlasting a
# 10-epoch run is not what the config's author meant.
EPOCH_DEFAULT = "the scheduler's default of {} epochs"

REDUCE_LR = Section({
    "mode": Key(Choice("min", "max"), default="min"),
    "factor": Key(Number(0, 1, above=True), default=0.1),
    "patience": Key(COUNT, default=10),
    "threshold": Key(Number(0), default=0.0001),
    "threshold_mode": Key(Choice("rel", "abs"), default="rel"),
    "cooldown": Key(COUNT, default=0),
    "min_lr": Key(Number(0), default=1e-05),
    "eps": Key(Number(0), default=1e-08),
})

COSINE = Section({
    "T_max": Key(Integer(1), default=60, say=EPOCH_DEFAULT),
    "eta_min": Key(Number(0), default=0.0001),
    "last_epoch": Key(Integer(-1), default=-1),
})

COSINE_WARM = Section({
    "T_0": Key(Integer(1), default=10, say=EPOCH_DEFAULT),
    "T_mult": Key(Integer(1), default=2),
    "eta_min": Key(Number(0), default=0.0001),
    "last_epoch": Key(Integer(-1), default=-1),
})

WARMUP = Section({
    "enabled": Key(Flag(), default=False, sets="warmup"),
    "epochs": Key(Integer(1), default=5, say=EPOCH_DEFAULT, read="warmup"),
    "start_factor": Key(Number(0, 1, above=True), default=0.1, read="warmup"),
    "end_factor": Key(Number(0, 1), default=1.0, read="warmup"),
})


def no_warmup_on_plateau(values, where, file, facts):
    name = values.get("name")
    warmup = values.get("warmup")
    if isinstance(name, str) and name.lower() == "reduce_lr" and isinstance(warmup, dict) \
            and warmup.get("enabled") is True:
        fail(file, "scheduler.warmup.enabled is true with scheduler.name 'reduce_lr', which adapts the "
                   "rate to the dev metric and takes no warm-up: set scheduler.warmup.enabled to false, or "
                   "choose 'cosine' or 'cosine_warm'")


SCHEDULER = Section({
    "name": Key(Choice("reduce_lr", "cosine", "cosine_warm", fold=True), required=True, chooses=True),
    "warmup": Key(WARMUP, null_ok=True),
    "reduce_lr": Key(REDUCE_LR, block=True),
    "cosine": Key(COSINE, block=True),
    "cosine_warm": Key(COSINE_WARM, block=True),
}, rules=[no_warmup_on_plateau])


def model_section(keywords):
    """The model section: the model constructor's keywords (those the script
    does not give itself)."""
    keys = {name: Key(ANY) for name in keywords}
    keys["max_len"] = Key(Integer(1))
    return Section(keys)


def run_config(kind, model_keywords=None, epochs_needed=False):
    """The table of a run configuration of kind "speech", "progressive" (the
    base of a progressive plan) or "text"."""
    keys = {"data": Key(TEXT_DATA if kind == "text" else SPEECH_DATA, required=True)}
    if model_keywords is not None:
        keys["model"] = Key(model_section(model_keywords), required=True)
    keys["training"] = Key(TRAINING, required=True)
    if kind != "text":
        keys["loss"] = Key(LOSS, required=True)
    keys["optimizer"] = Key(OPTIMIZER, required=True)
    keys["scheduler"] = Key(SCHEDULER, required=True)
    if kind != "progressive":
        keys["epochs"] = Key(COUNT, required=epochs_needed)
    return Section(keys, open=True)


def check_run_config(config, file, kind, model_keywords=None, epochs_needed=False):
    """Checks a run configuration (see run_config); returns the notes of the
    defaults it said."""
    return check(config, run_config(kind, model_keywords, epochs_needed), file, facts={kind})


# ---------------------------------------------------------------------------
# The progressive plan

def freeze_fits_active(values, where, file, facts):
    for side in ("encoder", "decoder"):
        freeze, active = values.get(f"{side}_freeze"), values[f"{side}_active_layers"]
        if freeze and len(freeze) != len(active):
            fail(file, f"{where}.{side}_freeze holds {len(freeze)} flags for the {len(active)} layers "
                       f"of {where}.{side}_active_layers")


LAYERS = ListOf(Integer(), "a list of layer indices")
FLAGS = ListOf(Flag(), "a list of true/false flags")

STAGE = Section({
    "name": Key(ANY, required=True),
    "data_subset": Key(Number(0, 1, above=True), required=True),
    "epochs": Key(COUNT, required=True),
    "dropout": Key(SHARE, required=True),
    "label_smoothing": Key(SHARE, required=True),
    "encoder_active_layers": Key(LAYERS, required=True),
    "encoder_freeze": Key(FLAGS, null_ok=True),
    "decoder_active_layers": Key(LAYERS, required=True),
    "decoder_freeze": Key(FLAGS, null_ok=True),
}, rules=[freeze_fits_active])

PLAN = Section({
    "base": Key(Text(), required=True),
    "stages": Key(SectionList(STAGE, "a list of stages"), required=True),
    "full_epochs": Key(COUNT, required=True),
}, open=True)


# ---------------------------------------------------------------------------
# Reading a configuration file

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read_yaml(path):
    try:
        with open(path) as f:
            config = yaml.safe_load(f)
    except OSError as error:
        raise ConfigError(f"cannot read the config file {path}: {error.strerror or error}") from error
    except yaml.YAMLError as error:
        raise ConfigError(f"config error in {path}: not valid YAML: {error}") from error
    if not isinstance(config, dict):
        raise ConfigError(f"config error in {path}: the file holds {shown(config)}, not a mapping of sections")
    return config


def model_keywords(model_class, given):
    """The constructor keywords a config's model section may set."""
    return tuple(name for name in inspect.signature(model_class.__init__).parameters
                 if name not in ("self",) + tuple(given))


GIVEN_BY_THE_SCRIPT = {"text": ("num_classes",), "speech": ("input_dim", "num_classes"),
                       "progressive": ("input_dim", "num_classes")}


def check_config(config, path, kind, epochs_needed=False, model_class=None):
    """Checks a run configuration of kind "speech", "progressive" (the base of
    a progressive plan) or "text" before anything is built; prints what it
    says of the defaults used."""
    keywords = None if model_class is None else model_keywords(model_class, GIVEN_BY_THE_SCRIPT[kind])
    for note in check_run_config(config, path, kind, keywords, epochs_needed):
        print(note, flush=True)
    return config


def resolve_root(config):
    """A relative dataset root is taken from the repository root, so the
    scripts run from any folder."""
    data = config.get("data")
    if not isinstance(data, dict):
        return
    files = data["dataset"] if isinstance(data.get("dataset"), dict) else data
    root = files.get("root")
    if isinstance(root, str) and not os.path.isabs(root):
        files["root"] = os.path.join(ROOT, root)


def load_config(path, kind=None, epochs_needed=False, model_class=None):
    """The run configuration in `path`; with `kind` it is checked first (see
    check_config), every mistake a ConfigError naming the key and the file."""
    if kind is None:
        with open(path) as f:
            config = yaml.safe_load(f)
    else:
        config = check_config(read_yaml(path), path, kind, epochs_needed, model_class)
    resolve_root(config)
    return config
