"""Marrowgale C++ Core: The Silicon Spirit of the Duskwater District"""

from collections.abc import Sequence
from typing import SupportsIndex, SupportsInt

class Tensor:
    """A named block of 4-byte elements, stored in a memory-mapped file once mapped."""

    def __init__(
        self, shape: Sequence[SupportsInt | SupportsIndex], name: str | bytes | bytearray, /
    ) -> None: ...
    def memory_tensor(self, path: str | bytes | bytearray, /) -> None: ...
    def print(self) -> None: ...
