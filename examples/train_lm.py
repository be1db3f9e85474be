"""Trains the character-level language model on the demo text corpus and
prints generated continuations.

    /usr/bin/python3 examples/train_lm.py [--config ...] [--run-name ...] [--epochs N] [--resume]
"""
from common import attach_optimisation, bucketed_loader, check_max_len, load_config, parse_args, set_threads, text_lengths

import torch

from tessarin.data.lorrimew import LMDataset
from tessarin.data.orbisk import orbisk
from tessarin.data.tokenizer import QvTokenizer
from tessarin.model import DecoderOnlyTransformer
from tessarin.trainers.dremmick import LMTrainer


def main():
    args = parse_args(__doc__.splitlines()[0], "lm_demo.yaml", "demo-lm")
    set_threads(args.threads)
    torch.manual_seed(0)
    config = load_config(args.config)
    data = config["data"]
    epochs = args.epochs if args.epochs is not None else config["epochs"]

    tokenizer = QvTokenizer()
    train_set = LMDataset("train", data, tokenizer)
    dev_set = LMDataset("dev", data, tokenizer)
    # Texts of similar length share a batch. Validation runs over every batch,
    # so the development loader may go in ascending length.
    train_loader = bucketed_loader(train_set, text_lengths(train_set), data["batch_size"],
                                   workers=data.get("NUM_WORKERS", 0))
    dev_loader = bucketed_loader(dev_set, text_lengths(dev_set), data["batch_size"], shuffle=False)
    orbisk(train_loader)

    model = DecoderOnlyTransformer(num_classes=tokenizer.vocab_size, **config["model"])
    check_max_len(model, [train_set, dev_set], args.config)
    trainer = LMTrainer(model, tokenizer, config, args.run_name, args.config, args.device)
    attach_optimisation(trainer, model, config, train_loader)
    if args.resume:
        trainer.load_checkpoint("checkpoint-last-epoch-model.pth")

    try:
        trainer.train(train_loader, dev_loader, epochs)
        metrics, generations = trainer.evaluate(dev_loader)
        print("\nGenerated continuations (greedy):")
        for result in generations.get("greedy", [])[:8]:
            print(f"  {result['prompt']!r} -> {result['generated']!r}")
        print(f"\nFinal dev perplexity per character: {metrics['perplexity_char']:.3f}")
    finally:
        trainer.cleanup()


if __name__ == "__main__":
    main()
