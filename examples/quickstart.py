"""The README's quick start: `python examples/quickstart.py` leaves weights.bin
in the folder it runs in."""

from marrowgale_cpps import Tensor

t = Tensor([2, 5], "weights")  # shape and name; 2 * 5 * 4 = 40 bytes
t.print()  # --- 🏆 THE KING'S MEMORY: weights ---
t.memory_tensor("weights.bin")  # --- 🛰️ VAULT MAPPED: weights.bin ---
del t  # view unmapped, file closed; weights.bin stays (40 bytes)
