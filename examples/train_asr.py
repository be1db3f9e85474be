"""Trains the speech recogniser on the demo corpus, then transcribes the test set.

    /usr/bin/python3 examples/train_asr.py [--config ...] [--run-name ...] [--epochs N] [--resume]

Prints the data-loader report and the dev-set error rates of every epoch,
writes the test transcriptions (greedy search) as CSV into the run's folder,
and ends with the dev character error rate of the last epoch.
"""
import os

from common import attach_optimisation, check_max_len, load_config, parse_args, set_threads, speech_data

import torch

from tessarin.data.orbisk import orbisk
from tessarin.data.tokenizer import QvTokenizer
from tessarin.model import EncoderDecoderTransformer
from tessarin.trainers.brisvane import ASRTrainer


def main():
    args = parse_args(__doc__.splitlines()[0], "asr_demo.yaml", "demo-asr")
    set_threads(args.threads)
    torch.manual_seed(0)
    config = load_config(args.config)
    data = config["data"]
    epochs = args.epochs if args.epochs is not None else config["epochs"]

    tokenizer = QvTokenizer()
    train_loader, dev_loader, test_loader = speech_data(config, tokenizer)
    orbisk(train_loader)

    model = EncoderDecoderTransformer(input_dim=data["num_feats"], num_classes=tokenizer.vocab_size,
                                      **config["model"])
    check_max_len(model, [loader.dataset for loader in (train_loader, dev_loader, test_loader)], args.config)
    trainer = ASRTrainer(model, tokenizer, config, args.run_name, args.config, args.device)
    attach_optimisation(trainer, model, config, train_loader)
    if args.resume:
        trainer.load_checkpoint("checkpoint-last-epoch-model.pth")

    try:
        trainer.train(train_loader, dev_loader, epochs)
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
    finally:
        trainer.cleanup()


if __name__ == "__main__":
    main()
