"""ProgressiveTrainer: stage configuration (layer selection, freezing, dropout,
label smoothing, summary text), the stage subset loader, the transition to
full training and a staged run followed by full training."""
import copy

import pytest
import torch
from torch.utils.data import DataLoader, RandomSampler

from brisvane_support import (TOKENIZER, CountingScheduler, bars, data, data_config, forward_calls,  # noqa: F401
                              loader, make_trainer, tiny_model, workdir, write_partition)
from tessarin.data.junnet import ASRDataset
from tessarin.trainers.brisvane import ASRTrainer, ProgressiveTrainer


def progressive(workdir, layers=4, decoder_layers=2, **kwargs):
    return make_trainer(workdir, cls=ProgressiveTrainer,
                        model=tiny_model(layers=layers, decoder_layers=decoder_layers, dropout=0.2), **kwargs)


def stage(**overrides):
    s = {"name": "warmup", "data_subset": 0.5, "epochs": 1, "dropout": 0.1, "label_smoothing": 0.05,
         "encoder_active_layers": [0, 1], "decoder_active_layers": [0]}
    s.update(overrides)
    return s


def count(layers):
    return sum(p.numel() for layer in layers for p in layer.parameters())


def lines_after(out, header):
    lines = out.splitlines()
    return lines[lines.index(header) + 1:]


# ------------------------------------------------------------------ construction and stage summary


def test_construction_keeps_the_full_layer_lists(workdir):
    trainer = progressive(workdir)
    assert isinstance(trainer, ASRTrainer) and trainer.current_stage == 0
    assert type(trainer.all_saltrevo) is list and len(trainer.all_saltrevo) == 4
    assert all(a is b for a, b in zip(trainer.all_saltrevo, trainer.model.enc_layers))
    assert all(a is b for a, b in zip(trainer.all_pellogen, trainer.model.dec_layers))


def test_stage_summary_text(workdir, capsys):
    trainer = progressive(workdir)
    capsys.readouterr()
    trainer.configure_stage(stage(encoder_active_layers=[0, -1], encoder_freeze=[True, False],
                                  decoder_active_layers=[1], decoder_freeze=[0]))
    enc, dec = trainer.all_saltrevo, trainer.all_pellogen
    frozen, trainable = count([enc[0]]), count([enc[3], dec[1]])
    title = "Starting Stage: warmup"  # 22 characters: 29 spaces on either side
    assert capsys.readouterr().out == "\n".join([
        "",
        "=" * 80,
        " " * 29 + title + " " * 29,
        "=" * 80,
        "",
        "Configuration Details:",
        "├── Data Subset: 50.0% of training data",
        "├── Training Epochs: 1",
        "├── Dropout: 0.1",
        "├── Label Smoothing: 0.05",
        "├── Encoder Layers:",
        "│   ├── Layer 0: Frozen",
        "│   ├── Layer -1: Trainable",
        "├── Decoder Layers:",
        "│   ├── Layer 1: Trainable",
        f"├── Frozen Parameters: {frozen:,}",
        f"└── Trainable Parameters: {trainable:,}",
        "",
    ])
    assert "," in f"{trainable:,}"  # the counts are large enough to show the grouping
    assert all(not p.requires_grad for p in enc[0].parameters())
    assert all(p.requires_grad for p in enc[3].parameters())
    assert trainer.model.dropout.p == 0.1
    assert trainer.ce_criterion.label_smoothing == 0.05
    assert trainer.ce_criterion.ignore_index == TOKENIZER.pad_id


@pytest.mark.parametrize("name, shares, line", [
    ("abcde", 0.05, " " * 29 + "Starting Stage: abcde" + " " * 30),  # odd: the smaller half in front
    ("x" * 70, 1, "Starting Stage: " + "x" * 70),  # longer than 80: unchanged
])
def test_banner_centring_and_share(workdir, capsys, name, shares, line):
    trainer = progressive(workdir)
    capsys.readouterr()
    trainer.configure_stage(stage(name=name, data_subset=shares))
    out = capsys.readouterr().out.splitlines()
    assert out[2] == line
    assert out[6] == f"├── Data Subset: {shares * 100:.1f}% of training data"


@pytest.mark.parametrize("active, expected", [
    ([2, 3], [2, 3]),       # a subset
    ([1, 0], [1, 0]),       # reordered
    ([-1], [3]),            # negative index counts from the end
    ([1, 1], [1, 1]),       # repeated: the same layer twice
    ([], []),               # no encoder layer at all
])
def test_layer_selection(workdir, data, capsys, active, expected):
    trainer = progressive(workdir)
    capsys.readouterr()
    trainer.configure_stage(stage(encoder_active_layers=active))
    layers = list(trainer.model.enc_layers)
    assert [trainer.all_saltrevo.index(l) for l in layers] == expected
    assert all(l is trainer.all_saltrevo[i] for l, i in zip(layers, expected))
    assert trainer.model.num_saltrevo == len(active)
    out = capsys.readouterr().out
    assert lines_after(out, "├── Encoder Layers:")[:len(active) + 1] == [
        f"│   ├── Layer {i}: Trainable" for i in active] + ["├── Decoder Layers:"]
    total = count(layers) + count(trainer.model.dec_layers)  # a repeated layer counts twice
    assert out.splitlines()[-1] == f"└── Trainable Parameters: {total:,}"

    # The forward pass runs exactly the listed layers, in their order.
    ran = []
    hooks = [l.register_forward_hook(lambda m, i, o, k=k: ran.append(k))
             for k, l in enumerate(trainer.all_saltrevo)]
    feats, shifted, _, feat_lengths, lengths = next(iter(loader(data["train"], batch_size=2)))
    trainer.model(feats, shifted, feat_lengths, lengths)
    for h in hooks:
        h.remove()
    assert ran == expected
    # Only the active layers own parameters in the model's saved state.
    keys = {k.split(".")[1] for k in trainer.model.state_dict() if k.startswith("enc_layers.")}
    assert keys == {str(i) for i in range(len(active))}


def test_missing_freeze_lists_leave_layers_trainable(workdir, capsys):
    trainer = progressive(workdir)
    trainer.configure_stage(stage(encoder_freeze=[True, True]))
    trainer.configure_stage(stage(encoder_active_layers=[0, 2]))  # no freeze lists at all
    assert all(p.requires_grad for l in trainer.model.enc_layers for p in l.parameters())
    out = capsys.readouterr().out
    assert out.splitlines()[-2] == "├── Frozen Parameters: 0"
    assert "│   ├── Layer 2: Trainable" in out


@pytest.mark.parametrize("overrides, error, message, encoder_changed", [
    ({"encoder_freeze": [True, False, True]}, ValueError,
     "Encoder freeze list length (3) must match number of active encoder layers (2)", False),
    ({"decoder_freeze": [True, False]}, ValueError,
     "Decoder freeze list length (2) must match number of active decoder layers (1)", True),
    ({"encoder_active_layers": [], "encoder_freeze": [True]}, ValueError,
     "Encoder freeze list length (1) must match number of active encoder layers (0)", False),
    ({"encoder_active_layers": [0, 4]}, IndexError, None, False),
    ({"decoder_active_layers": [2]}, IndexError, None, True),
])
def test_stage_errors_leave_the_failing_side_unchanged(workdir, overrides, error, message, encoder_changed):
    trainer = progressive(workdir)
    trainer.configure_stage(stage(encoder_active_layers=[3], decoder_active_layers=[1, 0]))
    before_enc, before_dec = list(trainer.model.enc_layers), list(trainer.model.dec_layers)
    with pytest.raises(error) as err:
        trainer.configure_stage(stage(**overrides))
    if message is not None:
        assert str(err.value) == message
    enc = list(trainer.model.enc_layers)
    assert (enc == [trainer.all_saltrevo[0], trainer.all_saltrevo[1]]) == encoder_changed
    assert (enc == before_enc) != encoder_changed
    assert list(trainer.model.dec_layers) == before_dec and trainer.model.num_pellogen == 2
    # The dropout rate and the loss were set before the layer lists.
    assert trainer.model.dropout.p == 0.1 and trainer.ce_criterion.label_smoothing == 0.05


def test_missing_required_key_changes_nothing(workdir):
    trainer = progressive(workdir)
    s = stage()
    del s["label_smoothing"]
    with pytest.raises(KeyError, match="label_smoothing"):
        trainer.configure_stage(s)
    assert len(trainer.model.enc_layers) == 4 and trainer.model.dropout.p == 0.2


@pytest.mark.parametrize("key, value", [("data_subset", "0.5"), ("dropout", "0.3"), ("label_smoothing", None)])
def test_a_stage_setting_that_is_not_a_number_names_the_key_and_changes_nothing(workdir, key, value):
    trainer = progressive(workdir)
    with pytest.raises(TypeError, match=f"^{key} must be a number, got "):
        trainer.configure_stage(stage(**{key: value}))
    assert len(trainer.model.enc_layers) == 4 and trainer.model.dropout.p == 0.2


def test_second_stage_selects_from_the_full_lists(workdir):
    trainer = progressive(workdir)
    trainer.configure_stage(stage(encoder_active_layers=[1], encoder_freeze=[True]))
    trainer.configure_stage(stage(encoder_active_layers=[3, 1], encoder_freeze=[False, False]))
    assert list(trainer.model.enc_layers) == [trainer.all_saltrevo[3], trainer.all_saltrevo[1]]
    assert all(p.requires_grad for p in trainer.all_saltrevo[1].parameters())


# ------------------------------------------------------------------ frozen layers stay put


def test_frozen_and_inactive_layers_are_bit_identical_after_an_adamw_stage(workdir, data, bars):
    trainer = progressive(workdir, layers=3)
    trainer.optimizer = torch.optim.AdamW(trainer.model.parameters(), lr=1e-2, weight_decay=0.1)
    trainer.scheduler = CountingScheduler()
    # One full epoch first, so every parameter has AdamW moments to move it.
    trainer._train_epoch(loader(data["train"]))
    enc, dec = trainer.all_saltrevo, trainer.all_pellogen
    still = [enc[0], enc[2], dec[1]]  # frozen, inactive, frozen
    moving = [enc[1], dec[0]]
    before = copy.deepcopy([[p.detach().clone() for p in l.parameters()] for l in still + moving])
    trainer.progressive_train(loader(data["train"]), loader(data["dev"]), [stage(
        data_subset=1.0, epochs=2, encoder_active_layers=[0, 1], encoder_freeze=[True, False],
        decoder_active_layers=[1, 0], decoder_freeze=[True, False])])
    after = [[p.detach() for p in l.parameters()] for l in still + moving]
    for b, a in zip(before[:3], after[:3]):
        assert all(torch.equal(x, y) for x, y in zip(b, a))
    for b, a in zip(before[3:], after[3:]):
        assert not all(torch.equal(x, y) for x, y in zip(b, a))
    assert trainer.current_epoch == 2


# ------------------------------------------------------------------ transition


def test_transition_restores_everything(workdir, capsys):
    model = tiny_model(layers=4, decoder_layers=2, dropout=0.2)
    model.final_linear.weight.requires_grad_(False)  # frozen by the script before construction
    trainer = make_trainer(workdir, cls=ProgressiveTrainer, model=model, loss={"label_smoothing": 0.2})
    trainer.configure_stage(stage(dropout=0.3, encoder_active_layers=[2], encoder_freeze=[True]))
    trainer.best_metric = 12.0
    capsys.readouterr()
    trainer.transition_to_full_training()
    total = sum(p.numel() for p in model.parameters())
    assert capsys.readouterr().out == f"\n=== Transitioning to Full Training ===\n├── Total Unfrozen Parameters: {total:,}\n"
    assert list(model.enc_layers) == trainer.all_saltrevo and list(model.dec_layers) == trainer.all_pellogen
    assert isinstance(model.enc_layers, torch.nn.ModuleList)
    assert model.num_saltrevo == 4 and model.num_pellogen == 2
    assert all(p.requires_grad for p in model.parameters())
    assert trainer.ce_criterion.label_smoothing == 0.2
    assert trainer.best_metric == float("inf")
    assert model.dropout.p == 0.3  # the last stage's rate stays


def test_transition_with_a_label_smoothing_that_is_not_a_number_names_the_key(workdir):
    trainer = progressive(workdir)
    trainer.config["loss"]["label_smoothing"] = "0.2"
    with pytest.raises(TypeError, match="^label_smoothing must be a number, got str"):
        trainer.transition_to_full_training()


def test_transition_without_label_smoothing_fails_after_restoring_the_lists(workdir):
    trainer = progressive(workdir, loss={})
    trainer.configure_stage(stage(encoder_active_layers=[1], encoder_freeze=[True]))
    trainer.best_metric = 3.0
    with pytest.raises(KeyError, match="label_smoothing"):
        trainer.transition_to_full_training()
    assert len(trainer.model.enc_layers) == 4
    assert not any(p.requires_grad for p in trainer.all_saltrevo[1].parameters())
    assert trainer.best_metric == 3.0


# ------------------------------------------------------------------ subset loader


@pytest.mark.parametrize("share, size", [(0.25, 3), (0.19, 2), (1.0, 12), (1, 12), (1.5, 12), (0.75, 9)])
def test_subset_sizes_and_members(workdir, data, share, size):
    trainer = progressive(workdir)
    full = data["train"]
    sub_loader = trainer.get_subset_dataloader(loader(full, batch_size=2), share)
    subset = sub_loader.dataset
    assert len(subset) == size and len(set(subset.indices.tolist())) == size
    assert subset.dataset is full and subset.indices.dtype == torch.int64
    assert subset.text_max_len == full.text_max_len and subset.feat_max_len == full.feat_max_len
    assert subset.get_avg_chars_per_token() == full.get_avg_chars_per_token()
    assert sub_loader.collate_fn == full.collate_fn
    assert sub_loader.batch_size == 4 and sub_loader.num_workers == 0 and sub_loader.pin_memory
    assert isinstance(sub_loader.sampler, RandomSampler)
    sizes = [b[0].size(0) for b in sub_loader]
    assert sum(sizes) == size and sizes[-1] == (size % 4 or 4)


@pytest.mark.parametrize("share", [1e30, 2 ** 70, float(2 ** 63)])
def test_a_huge_share_keeps_every_item(workdir, data, share):
    trainer = progressive(workdir)
    assert len(trainer.get_subset_dataloader(loader(data["train"]), share).dataset) == 12


def test_subset_draws_from_the_global_generator(workdir, data):
    trainer = progressive(workdir)
    draw = lambda: trainer.get_subset_dataloader(loader(data["train"]), 0.5).dataset.indices.tolist()
    torch.manual_seed(11)
    first, second = draw(), draw()
    torch.manual_seed(11)
    assert draw() == first and first != second


def test_subset_failures(workdir, data):
    trainer = progressive(workdir)
    with pytest.raises(ValueError):  # 12 x 0.05 keeps no item
        trainer.get_subset_dataloader(loader(data["train"]), 0.05)
    del trainer.config["data"]["NUM_WORKERS"]
    with pytest.raises(KeyError, match="NUM_WORKERS"):
        trainer.get_subset_dataloader(loader(data["train"]), 0.5)
    with pytest.raises(TypeError, match="^subset_fraction must be a number, got str"):
        trainer.get_subset_dataloader(loader(data["train"]), "0.5")
    with pytest.raises(AttributeError):  # not a speech dataset
        trainer.get_subset_dataloader(DataLoader(list(range(4))), 0.5)


# ------------------------------------------------------------------ the schedule


def test_two_stages_then_full_training(workdir, data, bars, capsys):
    trainer = progressive(workdir, layers=2, decoder_layers=2)
    trainer.optimizer = torch.optim.AdamW(trainer.model.parameters(), lr=1e-3)
    trainer.scheduler = torch.optim.lr_scheduler.LambdaLR(trainer.optimizer, lambda step: 1.0)
    stages = [
        stage(name="small", data_subset=0.5, epochs=1, encoder_active_layers=[0], decoder_active_layers=[0]),
        stage(name="frozen bottom", data_subset=0.25, epochs=2, encoder_active_layers=[0, 1],
              encoder_freeze=[True, False], decoder_active_layers=[1]),
    ]
    trainer.progressive_train(loader(data["train"]), loader(data["dev"]), stages)
    assert trainer.current_stage == 1 and trainer.current_epoch == 3
    assert len(trainer.model.enc_layers) == 2 and len(trainer.model.dec_layers) == 1  # no transition yet
    # Stage epochs run over the subsets: 6 items then 3 items, batches of 4.
    training_bars = [b for b in bars if b.kwargs["desc"] == "[Training ASR]"]
    assert [b.kwargs["total"] for b in training_bars] == [2, 1, 1]
    capsys.readouterr()

    trainer.train(loader(data["train"]), loader(data["dev"]), 1)
    out = capsys.readouterr().out
    assert out.startswith("\n=== Transitioning to Full Training ===\n├── Total Unfrozen Parameters: ")
    assert [h["epoch"] for h in trainer.training_history] == [0, 1, 2, 3]
    assert trainer.current_epoch == 4 and trainer.scheduler.last_epoch == 2 + 1 + 1 + 3
    # The full-training checkpoint holds the whole model again.
    saved = torch.load(workdir / "expts/run/checkpoints/checkpoint-last-epoch-model.pth")
    fresh = tiny_model(layers=2, decoder_layers=2)
    fresh.load_state_dict(saved["model_state_dict"])
    # It stores the best value as of its epoch: the transition reset it, and
    # the first full-training epoch set it anew.
    assert saved["epoch"] == 3 and saved["best_metric"] == trainer.best_metric
    assert trainer.best_metric == trainer.training_history[-1]["val"]["cer"]


def test_empty_stage_list_does_nothing(workdir, capsys):
    trainer = progressive(workdir)
    capsys.readouterr()
    trainer.progressive_train(None, None, [])
    assert capsys.readouterr().out == "" and trainer.current_epoch == 0


def test_stages_refuse_an_empty_validation_set_before_the_first_batch(workdir, data, tmp_path):
    write_partition(tmp_path / "corpus", "nothing", [])
    empty = ASRDataset("nothing", data_config(tmp_path / "corpus"), TOKENIZER, False)
    trainer = progressive(workdir)
    trainer.optimizer = torch.optim.SGD(trainer.model.parameters(), lr=0.1)
    trainer.scheduler = CountingScheduler()
    calls = forward_calls(trainer.model)
    with pytest.raises(ValueError, match=r"^The validation loader's dataset \(partition 'nothing'\) holds no items"):
        trainer.progressive_train(loader(data["train"]), loader(empty), [stage()])
    with pytest.raises(ValueError, match=r"^The validation loader's dataset \(partition 'nothing'\) holds no items"):
        trainer.train(loader(data["train"]), loader(empty), 1)
    assert calls == [] and trainer.current_epoch == 0 and trainer.scheduler.calls == []
