"""Marrowgale C++ Core: The Silicon Spirit of the Duskwater District"""

from collections.abc import Generator, Iterator, ValuesView
from collections.abc import Set as AbstractSet
from typing import Any, NoReturn, Protocol, SupportsIndex, TypeVar

_Extent = TypeVar("_Extent", bound=SupportsIndex, covariant=True)

class _ExtentSequence(Protocol[_Extent]):
    """A sequence of extents, but not `str`, `bytes` or `dict`, which the module refuses.

    The `__contains__` of `str` and `bytes` takes only strings or buffers and
    integers, where that of a list, a tuple or a range takes any object; a
    dict has no `index`.
    """

    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> _Extent: ...
    def __contains__(self, value: object, /) -> bool: ...
    def __iter__(self) -> Iterator[_Extent]: ...
    def index(self, value: Any, /) -> int: ...

# What the module takes as a shape: a sequence other than str and bytes
# (bytearray among them), a set or frozenset, a generator, a map, or the keys
# or values of a dict, holding integers (int, bool, or objects with __index__).
# Floats, str, bytes, dicts and other iterators are refused. The list and tuple
# entries let a checker see the elements of a literal such as [2.5].
_Shape = (
    list[SupportsIndex]
    | tuple[SupportsIndex, ...]
    | _ExtentSequence[SupportsIndex]
    | bytearray
    | AbstractSet[SupportsIndex]
    | ValuesView[SupportsIndex]
    | Generator[SupportsIndex, Any, Any]
    | map[SupportsIndex]
)

class Tensor:
    """A named block of 4-byte elements, stored in a memory-mapped file once mapped."""

    def __init__(self, shape: _Shape, name: str | bytes | bytearray, /) -> None: ...
    def memory_tensor(self, path: str | bytes | bytearray, /) -> None: ...
    def print(self) -> None: ...
    def __reduce__(self) -> NoReturn:
        """Always raises TypeError: a tensor cannot be pickled or copied."""
