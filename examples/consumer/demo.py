"""Maps a tensor, fills it from C++ (marrowgale_consumer) and checks the file.

python examples/consumer/demo.py
"""

import pathlib
import tempfile

from marrowgale_consumer import checksum, fill

from marrowgale_cpps import Tensor

with tempfile.TemporaryDirectory() as folder:
    path = pathlib.Path(folder) / "filled.bin"
    t = Tensor([2, 3], "filled")
    t.memory_tensor(str(path))  # --- 🛰️ VAULT MAPPED: .../filled.bin ---
    fill(t, 10)  # the elements 10, 11, ..., 15, written through the view
    print("checksum:", checksum(t), flush=True)  # checksum: 75
    del t
    print("file:", list(memoryview(path.read_bytes()).cast("I")))  # file: [10, ..., 15]
