"""A named tensor, its report, and its storage in a file on disk."""

import os
import tempfile

from marrowgale_cpps import Tensor

weights = Tensor([2, 5], "weights")  # 2 x 5 elements of 4 bytes: 40 bytes
weights.print()

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "weights.bin")
    weights.memory_tensor(path)  # creates the file at 40 bytes and maps it
    del weights  # unmaps and closes; the file stays with its bytes
    print(f"{os.path.getsize(path)} bytes stay in {path}", flush=True)
