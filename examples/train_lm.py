"""Trains the character-level language model on the demo text corpus and
prints generated continuations.

    /usr/bin/python3 examples/train_lm.py [--config ...] [--run-name ...] [--epochs N]
                                          [--resume | --overwrite]

--epochs counts the run's epochs in all, those of earlier sessions included;
--resume trains the epochs still missing (see --help for what a resume
restores and what it cannot).
"""
# common first: it takes Ctrl-C over before the modules load.
from common import (Run, attach_optimisation, bucketed_loader, build_model, check_max_len, epochs_to_train,
                    parse_args, set_threads, text_data, text_lengths, total_epochs)

import torch

from config_check import load_config
from tessarin.data.orbisk import orbisk
from tessarin.data.tokenizer import QvTokenizer
from tessarin.model import DecoderOnlyTransformer
from tessarin.trainers.dremmick import LMTrainer


def main(argv=None):
    args = parse_args(__doc__.split("\n\n")[0], "lm_demo.yaml", "demo-lm", argv)
    with Run(args) as run:
        config = load_config(args.config, "text", epochs_needed=args.epochs is None,
                             model_class=DecoderOnlyTransformer)
        total = total_epochs(args, config)
        run.claim(total)
        set_threads(args.threads)
        torch.manual_seed(0)
        data = config["data"]

        tokenizer = QvTokenizer()
        model = build_model(DecoderOnlyTransformer, config, args.config, num_classes=tokenizer.vocab_size)
        train_set, dev_set = text_data(config, tokenizer, args.config)
        # Texts of similar length share a batch. Validation runs over every batch,
        # so the development loader may go in ascending length.
        train_loader = bucketed_loader(train_set, text_lengths(train_set), data["batch_size"],
                                       workers=data.get("NUM_WORKERS", 0))
        dev_loader = bucketed_loader(dev_set, text_lengths(dev_set), data["batch_size"], shuffle=False)
        orbisk(train_loader)
        check_max_len(model, [train_set, dev_set], args.config)

        trainer = run.make_trainer(lambda: LMTrainer(model, tokenizer, config, args.run_name, args.config,
                                                     args.device))
        attach_optimisation(trainer, model, config, train_loader)
        trainer.train(train_loader, dev_loader, epochs_to_train(run, trainer, train_loader, total))
        metrics, generations = trainer.evaluate(dev_loader)
        print("\nGenerated continuations (greedy):")
        for result in generations.get("greedy", [])[:8]:
            print(f"  {result['prompt']!r} -> {result['generated']!r}")
        print(f"\nFinal dev perplexity per character: {metrics['perplexity_char']:.3f}")


if __name__ == "__main__":
    main()
