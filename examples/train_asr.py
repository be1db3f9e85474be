"""Trains the speech recogniser on the demo corpus, then transcribes the test set.

    /usr/bin/python3 examples/train_asr.py [--config ...] [--run-name ...] [--epochs N]
                                           [--resume | --overwrite]

Prints the data-loader report and the dev-set error rates of every epoch,
writes the test transcriptions (greedy search) as CSV into the run's folder,
and ends with the dev character error rate of the last epoch.

--epochs counts the run's epochs in all, those of earlier sessions included;
--resume trains the epochs still missing (see --help for what a resume
restores and what it cannot).
"""
# common first: it takes Ctrl-C over before the modules load.
from common import (Run, attach_optimisation, build_model, check_max_len, epochs_to_train, parse_args,
                    set_threads, speech_data, total_epochs)

import os

import torch

from config_check import load_config
from tessarin.data.orbisk import orbisk
from tessarin.data.tokenizer import QvTokenizer
from tessarin.model import EncoderDecoderTransformer
from tessarin.trainers.brisvane import ASRTrainer


def main(argv=None):
    args = parse_args(__doc__.split("\n\n")[0], "asr_demo.yaml", "demo-asr", argv)
    with Run(args) as run:
        config = load_config(args.config, "speech", epochs_needed=args.epochs is None,
                             model_class=EncoderDecoderTransformer)
        total = total_epochs(args, config)
        run.claim(total)
        set_threads(args.threads)
        torch.manual_seed(0)
        data = config["data"]

        tokenizer = QvTokenizer()
        model = build_model(EncoderDecoderTransformer, config, args.config,
                            input_dim=data["num_feats"], num_classes=tokenizer.vocab_size)
        train_loader, dev_loader, test_loader = speech_data(config, tokenizer, args.config)
        orbisk(train_loader)
        check_max_len(model, [loader.dataset for loader in (train_loader, dev_loader, test_loader)], args.config)

        trainer = run.make_trainer(lambda: ASRTrainer(model, tokenizer, config, args.run_name, args.config,
                                                      args.device))
        attach_optimisation(trainer, model, config, train_loader)
        trainer.train(train_loader, dev_loader, epochs_to_train(run, trainer, train_loader, total))
        dev = [(h["epoch"], h["val"]) for h in trainer.training_history if "val" in h]
        print("\nDev-set error rates per epoch:")
        for epoch, metrics in dev:
            print(f"  epoch {epoch:3d}  WER {metrics['wer']:6.2f}%  CER {metrics['cer']:6.2f}%")

        tables = trainer.evaluate(test_loader)
        if "greedy" in tables:
            path = os.path.join(trainer.expt_root, "test_transcriptions.csv")
            tables["greedy"].to_csv(path, index=False)
            print(f"Test transcriptions written to {path}")
        if dev:
            cer = f"{dev[-1][1]['cer']:.2f}%"
            with open(os.path.join(trainer.expt_root, "final_dev_cer.txt"), "w") as f:
                f.write(cer + "\n")
            print(f"\nFinal dev character error rate: {cer}")


if __name__ == "__main__":
    main()
