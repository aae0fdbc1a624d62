"""Calls that reach a method without a constructed record are refused, never run."""

import pytest

from helpers import run_python


@pytest.mark.parametrize(
    "call",
    [
        "Tensor.print(None)",
        "Tensor.memory_tensor(None, path)",
        "Tensor.__new__(Tensor).print()",
        "Tensor.__new__(Tensor).memory_tensor(path)",
        "Sub.__new__(Sub).memory_tensor(path)",
        "Tensor.print(object())",
    ],
)
def test_methods_without_a_record_raise_type_error(tmp_path, call):
    path = tmp_path / "never.bin"
    result = run_python(
        f"""
        import sys
        from marrowgale_cpps import Tensor
        path = sys.argv[1]
        Sub = type("Sub", (Tensor,), {{}})
        try:
            {call}
        except TypeError as error:
            print("TypeError:", error)
        """,
        path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(b"TypeError: "), result.stdout
    assert b"MEMORY" not in result.stdout and b"MAPPED" not in result.stdout
    assert not path.exists()


def test_uninitialised_object_can_still_be_initialised_and_dropped():
    result = run_python(
        """
        from marrowgale_cpps import Tensor
        t = Tensor.__new__(Tensor)
        try:
            t.print()
        except TypeError as error:
            print(error, flush=True)  # before the report that follows
        t.__init__([1], "late")
        t.print()
        del t
        Tensor.__new__(Tensor)  # dropped at once without a record
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == (
        b"marrowgale_cpps.Tensor object is not initialized: Tensor.__init__() has not run on it"
    )
    assert result.stdout.endswith(b"late ---\n")
