"""How shapes, names and paths convert, and what callers meet when they do not."""

import decimal
import pathlib

import pytest

from helpers import NAME_PREFIX
from marrowgale_cpps import Tensor


def mapped_size(tmp_path, shape):
    """The byte size of a tensor, as the length of a new file mapped to it."""
    path = tmp_path / "t.bin"
    Tensor(shape, "w").memory_tensor(str(path))
    return path.stat().st_size


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "shape, size",
    [
        ([2, 3], 24),
        ((2, 3), 24),
        (range(2, 4), 24),
        ((d for d in (2, 3)), 24),
        (bytearray([2, 3]), 24),
        ({}.keys(), 4),
        ({1: 3}.values(), 12),
        ({5}, 20),
        (frozenset({5}), 20),
        (map(int, "23"), 24),
        ([True, 3], 12),
        ([Index(3)], 12),
        ([decimal.Decimal(3)], 12),
        ([-2, -3], 24),
        ([-2147483648, 0], 0),
    ],
)
def test_accepted_shapes(tmp_path, shape, size):
    assert mapped_size(tmp_path, shape) == size


@pytest.mark.parametrize(
    "name, written",
    [
        ("w", b"w"),
        (b"w", b"w"),
        (bytearray(b"w"), b"w"),
        ("", b""),
        ("a\0b", b"a\0b"),
        ("r\u00e9gion \u9b54", "r\u00e9gion \u9b54".encode()),
        (type("Text", (str,), {})("s"), b"s"),
        (type("Raw", (bytes,), {})(b"\xff\0"), b"\xff\0"),
    ],
)
def test_accepted_names(capfdbinary, name, written):
    Tensor([1], name).print()
    assert capfdbinary.readouterr().out == NAME_PREFIX + written + b" ---\n"


class FloatLike(float):
    pass


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("23", "w"), {}),
        ((b"23", "w"), {}),
        ((5, "w"), {}),
        (({2: 3}, "w"), {}),
        ((None, "w"), {}),
        (([2.0], "w"), {}),
        (([FloatLike(2)], "w"), {}),
        (([2147483648], "w"), {}),
        (([-2147483649], "w"), {}),
        (([None], "w"), {}),
        (([[2]], "w"), {}),
        ((zip([2], [3], strict=False), "w"), {}),
        (([2], None), {}),
        (([2], chr(0xD800)), {}),
        (([2], 5), {}),
        (([2],), {}),
        ((), {}),
        (([2], "w", "x"), {}),
        ((), {"shape": [2], "name": "w"}),
        (([2],), {"name": "w"}),
    ],
)
def test_refused_constructor_arguments(args, kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        Tensor(*args, **kwargs)


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.print(1),
        lambda t: t.print(x=1),
        lambda t: t.memory_tensor(),
        lambda t: t.memory_tensor(path="x"),
        lambda t: t.memory_tensor(None),
        lambda t: t.memory_tensor(pathlib.Path("x")),
        lambda t: t.memory_tensor(chr(0xDC00)),
        lambda t: t.memory_tensor("a", "b"),
    ],
)
def test_refused_method_arguments(tmp_path, monkeypatch, call):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(Tensor([1], "w"))
    assert list(tmp_path.iterdir()) == []


def test_failing_type_error_lists_the_signature():
    with pytest.raises(TypeError) as error:
        Tensor([2.5], "w")
    assert str(error.value) == (
        "__init__(): incompatible constructor arguments. "
        "The following argument types are supported:\n"
        "    1. marrowgale_cpps.Tensor(arg0: collections.abc.Sequence[typing.SupportsInt | "
        "typing.SupportsIndex], arg1: str)\n\nInvoked with: [2.5], 'w'"
    )


class Refusing(Exception):
    pass


def refusing_generator():
    yield 2
    raise Refusing


class BadLength(list):
    def __len__(self):
        raise Refusing


class BadIteration(set):
    def __iter__(self):
        raise Refusing


@pytest.mark.parametrize("shape", [refusing_generator(), BadLength([2]), BadIteration({2})])
def test_errors_of_the_callers_objects_propagate(shape):
    with pytest.raises(Refusing):
        Tensor(shape, "w")
