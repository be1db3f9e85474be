"""Transformer layers, the speech front-end and the model classes."""
