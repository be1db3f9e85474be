"""Manual-gradient neural-network layers on NumPy arrays."""
