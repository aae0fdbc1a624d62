"""An extension of another project, built from the installed package only
(examples/consumer), reaches a Tensor's record through
<marrowgale_cpps/pybind11.h>. tests/check_consumer.sh builds it and runs these
tests; without it installed they are skipped."""

import struct

import pytest

from helpers import run_python
from marrowgale_cpps import Tensor

consumer = pytest.importorskip(
    "marrowgale_consumer", reason="the example consumer is built by tests/check_consumer.sh"
)


class Sub(Tensor):
    pass


@pytest.mark.parametrize("cls", [Tensor, Sub])
def test_it_fills_a_mapped_tensor_and_the_file_keeps_those_bytes(tmp_path, cls):
    path = tmp_path / "filled.bin"
    t = cls([2, 3], "filled")
    t.memory_tensor(str(path))
    assert consumer.is_mapped(t)
    consumer.fill(t, 4_000_000_000)  # wraps past 2^32
    expected = [(4_000_000_000 + i) % 2**32 for i in range(6)]
    assert consumer.checksum(t) == sum(expected)
    del t
    assert path.read_bytes() == struct.pack("=6I", *expected)


def test_it_reads_shape_name_bytes_and_byte_size():
    assert consumer.describe(Tensor([2, -3], b"a\0\xff")) == ([2, -3], b"a\0\xff", 2**64 - 24)


def test_an_unmapped_tensor_has_null_data():
    t = Tensor([4], "never mapped")
    assert not consumer.is_mapped(t)
    with pytest.raises(ValueError, match="no mapped storage"):
        consumer.fill(t, 1)


@pytest.mark.parametrize(
    "argument, message",
    [
        ("None", "incompatible function arguments"),
        ("7", "incompatible function arguments"),
        ("Tensor.__new__(Tensor)", "not initialized: Tensor.__init__() has not run on it"),
        ("Sub.__new__(Sub)", "not initialized: Tensor.__init__() has not run on it"),
    ],
)
def test_objects_without_a_record_are_refused(argument, message):
    # In a child: a record reached by mistake can crash the interpreter.
    result = run_python(
        f"""
        import marrowgale_consumer as consumer
        from marrowgale_cpps import Tensor

        class Sub(Tensor):
            pass

        for call in (consumer.describe, consumer.is_mapped, consumer.checksum):
            try:
                call({argument})
            except TypeError as error:
                print(str(error).splitlines()[0], flush=True)
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode().splitlines()
    assert len(lines) == 3 and all(message in line for line in lines), lines


def test_signatures_name_the_python_class():
    assert consumer.describe.__doc__.startswith("describe(arg0: marrowgale_cpps.Tensor)")
