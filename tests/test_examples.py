"""Pieces of the example scripts: the length-bucketed batch sampler, the
check of the longest item against the model's max_len, the configuration
checks, the checkpoint fit check and the progressive schedule. The scripts'
own runs are in test_example_runs.py."""
import os
import sys
from types import SimpleNamespace

import numpy as np
import pytest
import torch
import yaml

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
if EXAMPLES not in sys.path:
    sys.path.insert(0, EXAMPLES)

from batching import LengthBucketBatchSampler, padding_share  # noqa: E402
from common import check_max_len  # noqa: E402

from tessarin.model import DecoderOnlyTransformer, EncoderDecoderTransformer  # noqa: E402


def random_lengths(n, seed=0):
    return np.random.default_rng(seed).integers(1, 400, size=n).tolist()


@pytest.mark.parametrize("n,batch_size", [(1, 4), (10, 3), (12, 4), (100, 32), (5, 8)])
@pytest.mark.parametrize("shuffle", [True, False])
def test_every_item_once_per_pass_in_batches_of_the_size(n, batch_size, shuffle):
    sampler = LengthBucketBatchSampler(random_lengths(n), batch_size, shuffle=shuffle)
    for _ in range(3):
        batches = list(sampler)
        assert len(batches) == len(sampler) == -(-n // batch_size)
        assert sorted(i for b in batches for i in b) == list(range(n))
        sizes = sorted(len(b) for b in batches)
        assert all(s == batch_size for s in sizes[1:]) and 1 <= sizes[0] <= batch_size


@pytest.mark.parametrize("shuffle", [True, False])
def test_batches_are_consecutive_runs_of_the_sorted_lengths(shuffle):
    lengths = random_lengths(203, seed=3)
    batches = list(LengthBucketBatchSampler(lengths, 16, shuffle=shuffle))
    spans = sorted((min(lengths[i] for i in b), max(lengths[i] for i in b)) for b in batches)
    # No two batches overlap in length: the longest of one is at most the shortest of the next.
    assert all(hi <= next_lo for (_, hi), (next_lo, _) in zip(spans, spans[1:]))
    if not shuffle:
        assert [max(lengths[i] for i in b) for b in batches] == sorted(hi for _, hi in spans)


def test_shuffled_order_changes_every_pass_and_repeats_with_the_seed():
    lengths = random_lengths(300, seed=1)
    first, second = LengthBucketBatchSampler(lengths, 8, seed=5), LengthBucketBatchSampler(lengths, 8, seed=5)
    passes = [list(first) for _ in range(3)]
    assert passes == [list(second) for _ in range(3)]
    assert passes[0] != passes[1] != passes[2]
    assert list(LengthBucketBatchSampler(lengths, 8, seed=6)) != passes[0]


def test_sampler_leaves_the_global_generator_alone():
    torch.manual_seed(0)
    expected = torch.rand(3)
    torch.manual_seed(0)
    list(LengthBucketBatchSampler(random_lengths(50), 4))
    assert torch.equal(torch.rand(3), expected)


def test_bucketing_cuts_padding_against_random_batches():
    lengths = random_lengths(1000, seed=2)
    bucketed = padding_share(lengths, list(LengthBucketBatchSampler(lengths, 32)))
    order = np.random.default_rng(0).permutation(1000)
    random_batches = [order[i:i + 32].tolist() for i in range(0, 1000, 32)]
    assert bucketed < 0.05 < padding_share(lengths, random_batches)


def test_padding_share_counts_padded_positions():
    lengths = [2, 4, 3, 3]
    # Batch [0, 1] pads 2 of 8 positions, batch [2, 3] none of 6.
    assert padding_share(lengths, [[0, 1], [2, 3]]) == pytest.approx(2 / 14)
    assert padding_share(lengths, []) == 0.0


def test_loader_over_the_sampler_pads_each_batch_to_its_longest_item():
    lengths = [5, 1, 9, 2, 8, 3]
    data = [torch.ones(n) for n in lengths]
    sampler = LengthBucketBatchSampler(lengths, 2, shuffle=False)
    loader = torch.utils.data.DataLoader(data, batch_sampler=sampler,
                                         collate_fn=lambda b: torch.nn.utils.rnn.pad_sequence(b, True))
    assert [tuple(batch.shape) for batch in loader] == [(2, 2), (2, 5), (2, 9)]


@pytest.mark.parametrize("batch_size", [0, -1])
def test_sampler_refuses_empty_batches(batch_size):
    with pytest.raises(ValueError, match="batch_size"):
        LengthBucketBatchSampler([1, 2], batch_size)


def text_set(partition, text_max_len):
    return SimpleNamespace(partition=partition, text_max_len=text_max_len)


def speech_set(partition, text_max_len, feat_max_len):
    return SimpleNamespace(partition=partition, text_max_len=text_max_len, feat_max_len=feat_max_len)


@pytest.mark.parametrize("lengths,fits", [((64, 30), True), ((63, 64), True), ((65, 10), False), ((10, 347), False)])
def test_language_model_max_len_check(lengths, fits):
    model = DecoderOnlyTransformer(num_classes=10, d_model=8, num_heads=2, d_ff=16, num_layers=1, max_len=64)
    datasets = [text_set("train", lengths[0]), text_set("dev", lengths[1])]
    if fits:
        check_max_len(model, datasets, "lm.yaml")
        return
    longest = max(lengths)
    with pytest.raises(ValueError, match=rf"model\.max_len to at least {longest} in lm\.yaml") as err:
        check_max_len(model, datasets, "lm.yaml")
    assert f"({longest} ids)" in str(err.value)
    # The model itself refuses such a sequence only once training has started.
    with pytest.raises(Exception):
        model(torch.ones(1, longest, dtype=torch.long))


def frames_after_conv(frames, strides):
    """Unpadded kernel-3 convolutions, one per time stride."""
    for stride in strides:
        frames = (frames - 3) // stride + 1
    return frames


def small_speech_model(max_len):
    return EncoderDecoderTransformer(input_dim=20, num_classes=10, time_reduction=4, reduction_method="conv",
                                     d_model=8, num_heads=2, d_ff=16, num_encoder_layers=1,
                                     num_decoder_layers=1, max_len=max_len)


@pytest.mark.parametrize("extra_frames,fits", [(0, True), (1, False)])
def test_speech_model_max_len_check_counts_frames_after_time_reduction(extra_frames, fits):
    model = small_speech_model(50)
    # The most frames that still give 50 encoder frames with strides (2, 2).
    limit = max(t for t in range(1, 400) if frames_after_conv(t, (2, 2)) <= 50)
    datasets = [speech_set("train-clean-100", 20, limit + extra_frames), speech_set("dev-clean", 30, 100)]
    if fits:
        check_max_len(model, datasets, "asr.yaml")
    else:
        with pytest.raises(ValueError, match=r"train-clean-100 .*model\.max_len to at least 51 in asr\.yaml"):
            check_max_len(model, datasets, "asr.yaml")


def test_speech_model_max_len_check_also_counts_transcripts():
    datasets = [speech_set("train-clean-100", 20, 40), speech_set("dev-clean", 51, 40)]
    with pytest.raises(ValueError, match=r"longest text of dev-clean \(51 ids\).*at least 51"):
        check_max_len(small_speech_model(50), datasets, "asr.yaml")


# ---------------------------------------------------------------------------
# Configuration checks, the checkpoint fit check, the progressive schedule

import progressive_asr  # noqa: E402
from common import check_checkpoint_fits, keeps_none  # noqa: E402
from config_check import ConfigError, SetupError, check_config, load_config  # noqa: E402

CONFIGS = os.path.join(EXAMPLES, "configs")


# The datasets keep int(count * s) of a fraction s, s of a count above 1, all otherwise.
@pytest.mark.parametrize("subset,none", [(-1, False), (0, False), (0.01, True), (0.5, False), (1, False),
                                         (3, False), (float("inf"), False)])
def test_a_subset_setting_keeps_no_file_only_as_a_fraction_too_small(subset, none):
    assert keeps_none(12, subset) is none


@pytest.mark.parametrize("name,kind,model_class", [
    ("asr_demo.yaml", "speech", EncoderDecoderTransformer),
    ("lm_demo.yaml", "text", DecoderOnlyTransformer),
    ("lm_passages.yaml", "text", DecoderOnlyTransformer),
])
def test_the_shipped_configs_pass_the_checks(name, kind, model_class):
    config = load_config(os.path.join(CONFIGS, name), kind, epochs_needed=True, model_class=model_class)
    assert os.path.isabs(config["data"]["root"])


def test_the_shipped_plan_passes_the_checks():
    plan, base = progressive_asr.load_plan(os.path.join(CONFIGS, "progressive_demo.yaml"))
    config = load_config(base, "progressive", model_class=EncoderDecoderTransformer)
    model = EncoderDecoderTransformer(input_dim=8, num_classes=10, **dict(config["model"], d_model=8, d_ff=16))
    progressive_asr.check_stage_layers("progressive_demo.yaml", plan["stages"], model)


def speech_settings():
    with open(os.path.join(CONFIGS, "asr_demo.yaml")) as f:
        return yaml.safe_load(f)


def refusal(config, file, kind, model_class):
    """The checker's refusal of `config` without its "config error in FILE: " head, or None."""
    try:
        check_config(config, file, kind, model_class=model_class)
    except ConfigError as err:
        head = f"config error in {file}: "
        assert str(err).startswith(head)
        return str(err)[len(head):]
    return None


@pytest.mark.parametrize("section,key,value,words", [
    ("data", "batch_size", True, "data.batch_size is True; expected an integer of at least 1"),
    ("data", "num_feats", "80", "data.num_feats is '80'"),
    ("data", "specaug", "false", "data.specaug is 'false'; expected true or false"),
    ("loss", "label_smoothing", 1.5, "loss.label_smoothing is 1.5; expected a number from 0 to 1"),
    ("optimizer", "lr", float("nan"), "optimizer.lr is nan; expected a number of at least 0"),
    ("optimizer", "name", "AdamW", None),  # the factory takes the kind in any letter case
    ("scheduler", "name", "COSINE", None),
    ("data", "norm", "cepstral", None),
    ("data", "subset", 0.5, None),
])
def test_values_are_checked_by_kind(section, key, value, words):
    config = speech_settings()
    config[section][key] = value
    refused = refusal(config, "run.yaml", "speech", EncoderDecoderTransformer)
    assert refused == words if words is None else words in refused


def test_a_config_that_is_no_mapping_is_refused(tmp_path):
    (tmp_path / "run.yaml").write_text("- data\n- model\n")
    with pytest.raises(ConfigError, match=r"config error in .*run\.yaml: the file holds \['data', 'model'\]"):
        load_config(str(tmp_path / "run.yaml"), "speech")
    with pytest.raises(ConfigError, match="cannot read the config file"):
        load_config(str(tmp_path / "missing.yaml"), "speech")


def test_a_checkpoint_that_does_not_fit_names_the_first_differences_only():
    model = {f"layer{i}.weight": (4, 4) for i in range(10)}
    saved = {f"layer{i}.weight": (4, 5 if i % 2 else 4) for i in range(12)}
    with pytest.raises(SetupError) as err:
        check_checkpoint_fits(saved, model, "ckpt.pth", "run.yaml", limit=3)
    text = str(err.value)
    assert text.startswith("the checkpoint ckpt.pth does not fit the model of run.yaml (7 entries differ): "
                           "layer1.weight is (4, 5) in the checkpoint and (4, 4) in the model; "
                           "layer3.weight is (4, 5) in the checkpoint and (4, 4) in the model; "
                           "layer5.weight is (4, 5) in the checkpoint and (4, 4) in the model; and 4 more.")
    check_checkpoint_fits(dict(model), model, "ckpt.pth", "run.yaml")


def test_stage_epochs_run_on_and_a_stage_of_no_epochs_trains_none():
    stages = [{"epochs": 2}, {"epochs": 0}, {"epochs": 3}]
    ranges = progressive_asr.stage_ranges(stages)
    assert ranges == [(0, 2), (2, 2), (2, 5)]
    assert [progressive_asr.stage_of(e, ranges) for e in range(7)] == [0, 0, 2, 2, 2, None, None]


def test_the_state_of_a_stage_holds_its_active_layers_by_position():
    model = EncoderDecoderTransformer(input_dim=8, num_classes=10, time_reduction=2, reduction_method="lstm",
                                      d_model=8, num_heads=2, d_ff=16, num_encoder_layers=3, num_decoder_layers=2)
    stage = {"encoder_active_layers": [2, -3], "decoder_active_layers": [1]}
    shapes = progressive_asr.stage_shapes(model, stage)
    # The trainer's own selection, made by hand.
    model.enc_layers = torch.nn.ModuleList([model.enc_layers[2], model.enc_layers[0]])
    model.dec_layers = torch.nn.ModuleList([model.dec_layers[1]])
    assert shapes == {name: tuple(t.shape) for name, t in model.state_dict().items()}


import config_check  # noqa: E402


@pytest.mark.parametrize("change,note", [
    ({"cosine": {"eta_min": 1.0e-5}},
     "note: scheduler.cosine.T_max is not set in run.yaml: the scheduler's default of 60 epochs is used"),
    ({"name": "cosine_warm", "cosine_warm": {}},
     "note: scheduler.cosine_warm.T_0 is not set in run.yaml: the scheduler's default of 10 epochs is used"),
    ({"warmup": {"enabled": True}},
     "note: scheduler.warmup.epochs is not set in run.yaml: the scheduler's default of 5 epochs is used"),
    ({"warmup": {"enabled": False}}, None),  # no warm-up: its length is not read
])
def test_an_epoch_count_left_to_the_scheduler_is_said(change, note, capsys):
    config = speech_settings()
    config["scheduler"].update(change)
    check_config(config, "run.yaml", "speech", model_class=EncoderDecoderTransformer)
    assert capsys.readouterr().out.splitlines() == ([note] if note else [])


def test_the_defaults_in_the_tables_are_the_schedulers_own():
    from tessarin.utils import create_scheduler

    model = torch.nn.Linear(2, 2)
    loader = [0] * 3  # three batches per epoch
    built = {}
    for name in ("reduce_lr", "cosine", "cosine_warm"):
        optimizer = torch.optim.SGD(model.parameters(), lr=0.1)
        built[name] = create_scheduler(optimizer, {"name": name, name: {}}, loader)
    optimizer = torch.optim.SGD(model.parameters(), lr=0.1)
    warm = create_scheduler(optimizer, {"name": "cosine", "cosine": {"T_max": 2}, "warmup": {"enabled": True}}, loader)
    defaults = {name: {k: key.default for k, key in section.keys.items()} for name, section in
                [("reduce_lr", config_check.REDUCE_LR), ("cosine", config_check.COSINE),
                 ("cosine_warm", config_check.COSINE_WARM), ("warmup", config_check.WARMUP)]}
    plateau = built["reduce_lr"]
    d = defaults["reduce_lr"]
    assert (plateau.mode, plateau.factor, plateau.patience, plateau.threshold, plateau.threshold_mode,
            plateau.cooldown, plateau.min_lrs, plateau.eps) == (
        d["mode"], d["factor"], d["patience"], d["threshold"], d["threshold_mode"], d["cooldown"], [d["min_lr"]],
        d["eps"])
    d = defaults["cosine"]
    assert (built["cosine"].T_max, built["cosine"].eta_min, built["cosine"].last_epoch) == (
        d["T_max"] * 3, d["eta_min"], d["last_epoch"] + 1)  # the constructor's own first step
    d = defaults["cosine_warm"]
    assert (built["cosine_warm"].T_0, built["cosine_warm"].T_mult, built["cosine_warm"].eta_min) == (
        d["T_0"] * 3, d["T_mult"], d["eta_min"])
    d, linear = defaults["warmup"], warm._schedulers[0]
    assert (linear.start_factor, linear.end_factor, linear.total_iters) == (
        d["start_factor"], d["end_factor"], d["epochs"] * 3)
    assert d["enabled"] is False


@pytest.mark.parametrize("changes,words", [
    # A key read only after another: the masks' counts when their mask is on,
    # whether or not SpecAugment is.
    ({("data", "specaug"): False, ("data", "specaug_conf", "apply_time_mask"): True,
      ("data", "specaug_conf", "num_time_mask"): None},
     "data.specaug_conf.num_time_mask is missing (did you mean 'num_freq_mask'?)"),
    ({("data", "specaug"): False, ("data", "specaug_conf", "apply_time_mask"): None}, None),
    # The top-level layer decay is read only without parameter groups.
    ({("optimizer", "layer_decay"): {"enabled": True}}, "optimizer.layer_decay.decay_rate is missing"),
    ({("optimizer", "layer_decay"): {"enabled": True},
      ("optimizer", "param_groups"): [{"name": "all", "patterns": ["enc"]}]}, None),
    ({("optimizer", "param_groups"): [{"name": "all", "patterns": "enc"}]},
     "optimizer.param_groups[0].patterns is 'enc'; expected a list of texts"),
    ({("optimizer", "param_groups"): [{"name": "all", "patterns": [], "layer_decay": {"enabled": True}}]}, None),
    # Only the block the name chooses is read.
    ({("optimizer", "name"): "sgd"}, "optimizer.sgd is missing"),
    ({("optimizer", "sgd"): {"momentum": "x"}}, None),
    ({("optimizer", "adamw", "betas"): [0.9, 1.0]},
     "optimizer.adamw.betas is [0.9, 1.0]; expected two numbers from 0 up to (not including) 1"),
    ({("scheduler", "warmup", "enabled"): False, ("scheduler", "warmup", "epochs"): "x"}, None),
    ({("scheduler", "warmup", "epochs"): 0}, "scheduler.warmup.epochs is 0; expected an integer of at least 1"),
    ({("scheduler", "reduce_lr"): {"factor": 1.5}}, None),
    ({("scheduler", "name"): "Reduce_LR", ("scheduler", "warmup", "enabled"): False,
      ("scheduler", "reduce_lr"): {"factor": 1.5}},
     "scheduler.reduce_lr.factor is 1.5; expected a number above 0 and at most 1"),
    ({("training", "wandb_run_id"): 7}, "training.wandb_run_id is 7; expected a text or null"),
    ({("data", "specaug_conf"): [1]}, "data.specaug_conf is [1]; expected a mapping of settings"),
])
def test_keys_are_read_as_the_toolkit_reads_them(changes, words):
    config = speech_settings()
    for path, value in changes.items():
        place = config
        for key in path[:-1]:
            place = place[key]
        if value is None:
            place.pop(path[-1], None)
        else:
            place[path[-1]] = value
    assert refusal(config, "run.yaml", "speech", EncoderDecoderTransformer) == words


@pytest.mark.parametrize("data,words", [
    ({"dataset": {"root": "corpus"}, "batch_size": 2}, None),
    ({"dataset": {}, "root": "corpus", "batch_size": 2}, "data.dataset.root is missing"),
    ({"root": "corpus", "batch_size": 2, "dataset": {"root": "c", "batch_size": 2}},
     "data.dataset has an unknown key 'batch_size' (did you mean 'subset_size'?); its keys are 'root', "
     "'subset_size', 'subset'"),
    ({"batch_size": 2}, "data.root is missing"),
])
def test_the_text_data_section_reads_its_files_from_the_dataset_block_when_there(data, words):
    with open(os.path.join(CONFIGS, "lm_demo.yaml")) as f:
        config = yaml.safe_load(f)
    config["data"] = data
    assert refusal(config, "lm.yaml", "text", DecoderOnlyTransformer) == words
