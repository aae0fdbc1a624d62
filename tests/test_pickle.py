"""A tensor cannot be pickled or copied, and trying never aborts the interpreter.
Each call runs in a child interpreter, so that an abort fails only its case."""

import pytest

from helpers import run_python

CALLS = [f"pickle.dumps(t, {protocol})" for protocol in range(6)] + [
    "t.__reduce__()",
    "t.__reduce_ex__(0)",
    "t.__reduce_ex__(1)",
    "copy.copy(t)",
    "copy.deepcopy(t)",
]


@pytest.mark.parametrize(
    "make, type_name",
    [
        ('Tensor([1], "x")', "marrowgale_cpps.Tensor"),
        ('Sub([1], "x")', "Sub"),
        ("Tensor.__new__(Tensor)", "marrowgale_cpps.Tensor"),  # no record to read
    ],
)
@pytest.mark.parametrize("call", CALLS)
def test_pickling_and_copying_raise_type_error(call, make, type_name):
    # The child writes bytes: print() would end the line in CR LF on Windows.
    result = run_python(
        f"""
        import copy, os, pickle
        from marrowgale_cpps import Tensor

        class Sub(Tensor):
            pass

        t = {make}
        try:
            {call}
        except TypeError as error:
            os.write(1, f"TypeError: {{error}}\\n".encode())
        """
    )
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == f"TypeError: cannot pickle '{type_name}' object\n".encode()
