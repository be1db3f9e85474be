"""Progressive (curriculum) training of the speech recogniser on the demo
corpus: the stages of configs/progressive_demo.yaml, then full training.

    /usr/bin/python3 examples/progressive_asr.py [--config ...] [--run-name ...] [--epochs N]

--epochs sets the number of full-training epochs after the stages.
"""
import os

from common import attach_optimisation, check_max_len, load_config, parse_args, set_threads, speech_data

import torch
import yaml

from tessarin.data.tokenizer import QvTokenizer
from tessarin.model import EncoderDecoderTransformer
from tessarin.trainers.brisvane import ProgressiveTrainer


def main():
    args = parse_args(__doc__.splitlines()[0], "progressive_demo.yaml", "demo-progressive")
    set_threads(args.threads)
    torch.manual_seed(0)
    with open(args.config) as f:
        plan = yaml.safe_load(f)
    config = load_config(os.path.join(os.path.dirname(os.path.abspath(args.config)), plan["base"]))
    data = config["data"]
    epochs = args.epochs if args.epochs is not None else plan["full_epochs"]

    tokenizer = QvTokenizer()
    train_loader, dev_loader = speech_data(config, tokenizer, ("train-clean-100", "dev-clean"))

    model = EncoderDecoderTransformer(input_dim=data["num_feats"], num_classes=tokenizer.vocab_size,
                                      **config["model"])
    check_max_len(model, [train_loader.dataset, dev_loader.dataset], args.config)
    trainer = ProgressiveTrainer(model, tokenizer, config, args.run_name, args.config, args.device)
    attach_optimisation(trainer, model, config, train_loader)
    try:
        trainer.progressive_train(train_loader, dev_loader, plan["stages"])
        trainer.train(train_loader, dev_loader, epochs)
        last = [h["val"] for h in trainer.training_history if "val" in h][-1]
        print(f"\nAfter {trainer.current_epoch} epochs: dev WER {last['wer']:.2f}%, CER {last['cer']:.2f}%")
    finally:
        trainer.cleanup()


if __name__ == "__main__":
    main()
