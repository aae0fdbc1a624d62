"""Fuzzes the Python surface of marrowgale_cpps with arbitrary objects and call sequences.

Run it as a program (the test suite runs it in a child process, so that a crash
fails the test); it works in a temporary folder of its own:

    python tests/fuzz_surface.py --examples 200000        # a long campaign

Every method call must return None or raise what that call may raise: TypeError
or MemoryError for an argument that does not convert, ValueError for a path
holding a zero byte, the exception the caller's own shape raised; a method
reached without a constructed tensor must raise TypeError; a constructor must
make an instance of its class. Files are capped by RLIMIT_FSIZE, so a
fuzzed shape of many gibibytes fails to lengthen its file instead of filling the disk.
"""

import argparse
import contextlib
import os
import pathlib
import resource
import sys
import tempfile
import time

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from marrowgale_cpps import Tensor

FILE_SIZE_LIMIT = 1 << 24


class CallersError(Exception):
    """Raised by the fuzzer's own hostile objects."""


def hostile(dunder, result=None):
    """An object whose `dunder` raises, or returns `result` (usually of the wrong type)."""

    def method(self, *args):
        if result is None:
            raise CallersError(dunder)
        return result

    base = {"__len__": list, "__getitem__": list, "__iter__": set}.get(dunder, object)
    return type(f"Hostile{dunder}", (base,), {dunder: method})


def raising_generator(values):
    yield from values
    raise CallersError("generator")


IntSub = type("IntSub", (int,), {})
StrSub = type("StrSub", (str,), {})
BytesSub = type("BytesSub", (bytes,), {})
TensorSub = type("TensorSub", (Tensor,), {})


class TensorForgetsInit(Tensor):
    def __init__(self, *args):
        pass


any_int = st.one_of(
    st.integers(),
    st.integers(-(2**31), 2**31 - 1),
    st.integers(-4, 16),
    st.booleans(),
    st.integers(-5, 5).map(IntSub),
)

element = st.one_of(
    any_int,
    st.floats(allow_nan=True),
    st.none(),
    st.text(max_size=3),
    st.sampled_from([hostile("__index__")(), hostile("__index__", 2.5)(), hostile("__int__")()]),
    st.lists(st.integers(0, 3), max_size=2),
)

any_shape = st.one_of(
    st.lists(element, max_size=4),
    st.lists(element, max_size=4).map(tuple),
    st.lists(st.integers(0, 255), max_size=4).map(bytearray),
    st.lists(st.integers(0, 8), max_size=3).map(lambda v: (x for x in v)),
    st.lists(st.integers(0, 8), max_size=3).map(raising_generator),
    st.sets(st.integers(-3, 8), max_size=3),
    st.sets(st.integers(0, 8), max_size=3).map(frozenset),
    st.dictionaries(st.integers(0, 8), st.integers(0, 8), max_size=3).map(lambda d: d.keys()),
    st.dictionaries(st.integers(0, 8), st.integers(0, 8), max_size=3).map(lambda d: d.values()),
    st.dictionaries(st.integers(0, 8), st.integers(0, 8), max_size=3),
    st.builds(range, st.integers(-2, 4), st.integers(-2, 6)),
    st.lists(st.lists(st.integers(0, 3), max_size=3), max_size=3),
    any_int,
    st.text(max_size=4),
    st.binary(max_size=4),
    st.none(),
    st.sampled_from([hostile(d)() for d in ("__len__", "__getitem__", "__iter__")]),
    st.sampled_from([hostile("__len__", "3")([1]), hostile("__iter__", 5)({1})]),
)
# Half of the shapes convert, so that call sequences go on to map and print.
shape = st.one_of(st.lists(st.integers(-3, 16), max_size=4), any_shape)

plain_text = st.text(max_size=6)  # zero bytes included
surrogate_text = st.text(st.characters(codec=None, exclude_categories=()), max_size=6)

name = st.one_of(
    plain_text,
    plain_text,
    surrogate_text,
    plain_text.map(StrSub),
    st.binary(max_size=6),
    st.binary(max_size=6).map(bytearray),
    st.binary(max_size=6).map(BytesSub),
    st.none(),
    any_int,
    st.lists(st.text(max_size=2), max_size=2),
)

# Names from an alphabet without "." or "/" below one folder, so every file
# stays inside the working folder; few enough that tensors meet held files.
relative = st.text("ab\u00e9", min_size=1, max_size=2).map(lambda name: "p/" + name)
path = st.one_of(
    relative,
    relative,
    relative.map(lambda p: p + "\0"),
    st.sampled_from(["", "p", "p/a", "missing/a", "p/a\0b"]),
    relative.map(os.fsencode),
    relative.map(lambda p: bytearray(os.fsencode(p))),
    relative.map(StrSub),
    relative.map(pathlib.Path),
    st.none(),
    any_int,
)

# Every sequence starts from a tensor that converts, so that later calls reach the record.
valid_start = st.tuples(
    st.just("new"), st.just(Tensor), st.lists(st.integers(0, 8), max_size=3), plain_text
)

# What each kind of call may raise besides returning normally. Conversions
# fail with TypeError (pybind11) or MemoryError, and an exception of the
# caller's own shape propagates; only a path can hold a zero byte.
CONVERSION_ERRORS = (TypeError, MemoryError, CallersError)
PATH_ERRORS = (TypeError, MemoryError, ValueError)

new = st.tuples(
    st.just("new"), st.sampled_from([Tensor, Tensor, TensorSub, TensorForgetsInit]), shape, name
)
action = st.one_of(
    new,
    new,
    st.tuples(st.just("bare"), st.sampled_from([Tensor, TensorSub])),
    st.tuples(st.just("init"), shape, name),
    st.tuples(st.just("map"), path),
    st.tuples(st.just("map_bad_args"), st.lists(path, max_size=3)),
    st.tuples(st.just("print"), st.one_of(st.just([]), st.lists(any_int, max_size=1))),
    st.tuples(st.just("unbound"), st.sampled_from([None, object(), 1, "x"])),
    st.tuples(st.just("drop")),
)


class OracleError(AssertionError):
    """A call returned or raised what it may not."""


def returns_none(call, *args, may_raise):
    """Calls a method of the module: it returns None or raises one of `may_raise`.
    Tells whether it returned."""
    try:
        result = call(*args)
    except may_raise:
        return False
    except Exception as error:
        raise OracleError(f"{call.__name__}{args!r} raised {error!r}") from error
    if result is not None:
        raise OracleError(f"{call.__name__}{args!r} returned {result!r}")
    return True


def refused(call, *args):
    """Calls a method without a constructed record: it must raise TypeError."""
    if returns_none(call, *args, may_raise=(TypeError,)):
        raise OracleError(f"{call.__name__}{args!r} returned None, not TypeError")


def construct(objects, cls, *args):
    """Makes an object: an instance of cls, or one of the conversion errors."""
    try:
        made = cls(*args)
    except CONVERSION_ERRORS:
        return
    except Exception as error:
        raise OracleError(f"{cls.__name__}{args!r} raised {error!r}") from error
    if type(made) is not cls:
        raise OracleError(f"{cls.__name__}{args!r} made {made!r}")
    objects.append(Target(made, constructed=cls is not TensorForgetsInit))


class Target:
    """A fuzzed object, and whether a record was constructed in it."""

    def __init__(self, tensor, constructed):
        self.tensor, self.constructed = tensor, constructed


def perform(objects, step):
    kind, *args = step
    target = objects[-1] if objects else None
    # Methods of an object without a record raise TypeError whatever the arguments.
    unconstructed = (TypeError,) if target is not None and not target.constructed else ()
    if kind == "new":
        construct(objects, *args)
    elif kind == "bare":
        made = args[0].__new__(args[0])
        if type(made) is not args[0]:
            raise OracleError(f"{args[0].__name__}.__new__ made {made!r}")
        objects.append(Target(made, constructed=False))
    elif kind == "init" and target is not None:
        if returns_none(target.tensor.__init__, *args, may_raise=CONVERSION_ERRORS):
            target.constructed = True
    elif kind == "map" and target is not None:
        returns_none(target.tensor.memory_tensor, args[0], may_raise=PATH_ERRORS)
    elif kind == "map_bad_args" and target is not None:
        paths = args[0]
        may_raise = PATH_ERRORS if len(paths) == 1 else (TypeError,)  # any other count
        returns_none(target.tensor.memory_tensor, *paths, may_raise=may_raise)
    elif kind == "print" and target is not None:
        # Without arguments, print on a constructed tensor never raises.
        may_raise = (TypeError,) if args[0] else unconstructed
        returns_none(target.tensor.print, *args[0], may_raise=may_raise)
    elif kind == "unbound":
        refused(Tensor.print, args[0])
        refused(Tensor.memory_tensor, args[0], "p/u")
    elif kind == "drop" and objects:
        objects.pop()


def fuzz(examples, derandomize):
    os.mkdir("p")

    @settings(
        max_examples=examples,
        deadline=None,
        database=None,
        derandomize=derandomize,
        suppress_health_check=list(HealthCheck),
    )
    @given(valid_start, st.lists(action, max_size=12))
    def calls_never_escape(start, steps):
        objects = []
        for step in [start, *steps]:
            perform(objects, step)
        objects.clear()

    calls_never_escape()


@contextlib.contextmanager
def reports_discarded():
    """The module's reports (descriptor 1) go nowhere; Python's own output,
    Hypothesis's account of a failing example among it, keeps the terminal."""
    sys.stdout.flush()
    terminal = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    python_stdout, sys.stdout = sys.stdout, open(terminal, "w", closefd=False)  # noqa: SIM115
    try:
        yield
    finally:
        sys.stdout.close()
        sys.stdout = python_stdout
        os.dup2(terminal, 1)
        os.close(terminal)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--examples", type=int, default=1000)
    parser.add_argument("--derandomize", action="store_true", help="the same examples every run")
    options = parser.parse_args()
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))
    started = time.monotonic()
    with tempfile.TemporaryDirectory() as folder, reports_discarded():
        os.chdir(folder)
        fuzz(options.examples, options.derandomize)
    print(
        f"fuzz: {options.examples} call sequences, each call returned None or raised "
        f"what that call may raise ({time.monotonic() - started:.0f} s)"
    )


if __name__ == "__main__":
    main()
