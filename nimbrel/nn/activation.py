"""Softmax activation with a hand-written backward pass, on NumPy arrays."""
import numpy as np


class Softmax:
    """Softmax along one axis.

    forward(Z (..., n, ...)) -> A of Z's shape; every slice along `dim` is
    non-negative and sums to 1. backward(dLdA) -> dLdZ for the last forward.
    """

    def __init__(self, dim=-1):
        self.dim = dim

    def forward(self, Z):
        Z = np.asarray(Z)
        # Shifting by the row maximum keeps exp() from overflowing; a row whose
        # scores are all equal (a fully masked one) comes out uniform.
        A = Z - np.max(Z, axis=self.dim, keepdims=True)
        if A.dtype.kind == "f":
            np.exp(A, out=A)
        else:
            A = np.exp(A)
        A /= np.sum(A, axis=self.dim, keepdims=True)
        self.A = A
        return A

    def backward(self, dLdA):
        # dL/dZ = A * (dL/dA - sum(dL/dA * A along dim))
        A = self.A
        dLdA = np.asarray(dLdA)
        if self.dim in (-1, A.ndim - 1) and dLdA.shape == A.shape:
            # Row dot products without a temporary of the full size.
            inner = np.einsum("...i,...i->...", dLdA, A)[..., None]
            dLdZ = np.subtract(dLdA, inner)
        else:
            dLdZ = np.multiply(dLdA, A)
            inner = np.sum(dLdZ, axis=self.dim, keepdims=True)
            np.subtract(dLdA, inner, out=dLdZ)
        dLdZ *= A
        return dLdZ
