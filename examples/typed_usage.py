"""Type-checks cleanly under `mypy --strict`: what an editor sees of the module."""

from marrowgale_cpps import Tensor


def make_weights(rows: int, columns: int, path: str | bytes) -> Tensor:
    weights = Tensor((rows, columns), b"weights")
    weights.memory_tensor(path)
    return weights


if __name__ == "__main__":
    import os
    import tempfile

    with tempfile.TemporaryDirectory() as folder:
        tensor = make_weights(2, 5, os.path.join(folder, "weights.bin"))
        tensor.print()
        del tensor
