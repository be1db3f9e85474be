"""Length-bucketed batches for the example scripts.

A batch is padded to its longest item, so a batch that mixes a 1-second and a
4-second utterance computes mostly padding. Sorting the items by length and
cutting the sorted list into batches keeps items of similar length together;
shuffling the order of the batches (not their contents) keeps training from
seeing the lengths in a fixed progression.

    sampler = LengthBucketBatchSampler(lengths, batch_size=32, shuffle=True, seed=0)
    loader = DataLoader(dataset, batch_sampler=sampler, collate_fn=dataset.collate_fn)
"""
import random

import torch


class LengthBucketBatchSampler(torch.utils.data.Sampler):
    """Yields lists of dataset indices, one list per batch.

    lengths     the length of every item (frames for speech, ids for text)
    batch_size  items per batch (the last batch holds the remainder)
    shuffle     True: items of equal length and the order of the batches are
                shuffled anew at every pass; False: batches in ascending length
    seed        seed of the sampler's own random generator, so a run is repeatable
                and the global generator is left alone
    """

    def __init__(self, lengths, batch_size, shuffle=True, seed=0):
        if batch_size < 1:
            raise ValueError(f"batch_size must be at least 1, got {batch_size}")
        self.lengths = [int(n) for n in lengths]
        self.batch_size = int(batch_size)
        self.shuffle = shuffle
        self.rng = random.Random(seed)

    def batches(self):
        """The batches of one pass (a new draw at every call when shuffling)."""
        order = list(range(len(self.lengths)))
        if self.shuffle:
            self.rng.shuffle(order)  # ties in length end up in random order
        order.sort(key=self.lengths.__getitem__)  # stable sort
        batches = [order[i:i + self.batch_size] for i in range(0, len(order), self.batch_size)]
        if self.shuffle:
            self.rng.shuffle(batches)
        return batches

    def __iter__(self):
        return iter(self.batches())

    def __len__(self):
        return (len(self.lengths) + self.batch_size - 1) // self.batch_size


def padding_share(lengths, batches):
    """Share of the padded positions in the given batches: padding / (items x longest)."""
    padded = total = 0
    for batch in batches:
        longest = max(lengths[i] for i in batch)
        total += longest * len(batch)
        padded += sum(longest - lengths[i] for i in batch)
    return padded / total if total else 0.0
