"""Transformer training toolkit for speech recognition and language modelling."""
