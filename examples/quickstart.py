"""A named tensor, its report, and its storage in a file on disk.

    python examples/quickstart.py [FOLDER]

The file weights.bin is made in FOLDER (by default a new folder in the
system's temporary folder) and stays there; the last line says where.
"""

import os
import sys
import tempfile

from marrowgale_cpps import Tensor

folder = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="marrowgale-")
path = os.path.join(folder, "weights.bin")

weights = Tensor([2, 5], "weights")  # 2 x 5 elements of 4 bytes: 40 bytes
weights.print()
weights.memory_tensor(path)  # creates the file at 40 bytes and maps it
del weights  # unmaps and closes; the file stays with its bytes
print(f"{os.path.getsize(path)} bytes stay in {path}", flush=True)
