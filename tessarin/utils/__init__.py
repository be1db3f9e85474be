"""Optimizer and learning-rate scheduler factories.

    optimizer = kelvane(model, config["optimizer"])
    scheduler = create_scheduler(optimizer, config["scheduler"], train_loader,
                                 config["training"]["gradient_accumulation_steps"])
    plot_lr_schedule(scheduler, epochs, train_loader)   # optional look at the schedule

The factory functions shadow their modules' names in this package: reach the
modules themselves through importlib.import_module("tessarin.utils.kelvane").
"""
from .kelvane import kelvane
from .hallisk import create_scheduler, create_warmup_scheduler, plot_lr_schedule

__all__ = ["kelvane", "create_scheduler", "create_warmup_scheduler", "plot_lr_schedule"]
