"""The module's export table holds its entry point alone: another exported
function (pybind11's own, unguarded entry point) could be called from a
subinterpreter, where it hangs or aborts."""

import shutil
import struct
import subprocess
import sys

import pytest

import marrowgale_cpps


def elf_exports(image):
    """Names of the defined, visible symbols of an ELF file's dynamic table."""
    assert image[:4] == b"\x7fELF" and image[4] == 2, "not a 64-bit ELF file"
    order = "<" if image[5] == 1 else ">"
    section_table, entry_size, count = struct.unpack_from(order + "Q10xHH", image, 0x28)
    sections = [
        struct.unpack_from(order + "4xI8x8xQQI4x8xQ", image, section_table + i * entry_size)
        for i in range(count)
    ]
    dynsym = 11
    (_, offset, size, strings_index, symbol_size), *_ = (s for s in sections if s[0] == dynsym)
    strings = sections[strings_index][1]
    names = set()
    for at in range(offset, offset + size, symbol_size):
        name, info, other, section = struct.unpack_from(order + "IBBH", image, at)
        binding, visibility = info >> 4, other & 3
        global_, weak, unique, default, protected = 1, 2, 10, 0, 3
        if section and binding in (global_, weak, unique) and visibility in (default, protected):
            names.add(image[strings + name : image.index(b"\0", strings + name)].decode())
    return names


def pe_exports(image):
    """Names in a 64-bit PE file's export directory, and its number of exports."""
    header = struct.unpack_from("<I", image, 0x3C)[0]
    assert image[header : header + 4] == b"PE\0\0", "not a PE file"
    section_count, optional_size = struct.unpack_from("<2xH12xH", image, header + 4)
    optional = header + 24
    assert struct.unpack_from("<H", image, optional)[0] == 0x20B, "not a 64-bit PE file"
    export_rva, export_size = struct.unpack_from("<II", image, optional + 112)
    if export_size == 0:
        return set(), 0
    sections = [
        struct.unpack_from("<8xIIII", image, optional + optional_size + i * 40)
        for i in range(section_count)
    ]

    def at(rva):
        for virtual_size, address, raw_size, raw in sections:
            if address <= rva < address + max(virtual_size, raw_size):
                return raw + rva - address
        raise ValueError(f"RVA {rva:#x} is in no section")

    functions, name_count, _, names_rva = struct.unpack_from("<20xIIII", image, at(export_rva))
    names = set()
    for i in range(name_count):
        start = at(struct.unpack_from("<I", image, at(names_rva) + 4 * i)[0])
        names.add(image[start : image.index(b"\0", start)].decode())
    return names, functions


def macho_exports(path):
    """The exported, defined symbols as the system's nm lists them, C's
    leading underscore removed."""
    listed = subprocess.run(
        ["nm", "-g", "-U", "-j", path], capture_output=True, text=True, check=True, timeout=60
    )
    return {name.removeprefix("_") for name in listed.stdout.split()}


def test_the_entry_point_is_the_only_export():
    path = marrowgale_cpps.__file__
    with open(path, "rb") as module_file:
        image = module_file.read()
    if image[:4] == b"\x7fELF":
        assert elf_exports(image) == {"PyInit_marrowgale_cpps"}
    elif image[:2] == b"MZ":
        assert pe_exports(image) == ({"PyInit_marrowgale_cpps"}, 1)
    elif sys.platform == "darwin":
        if shutil.which("nm") is None:
            pytest.skip("needs nm to list a Mach-O file's symbols")
        assert macho_exports(path) == {"PyInit_marrowgale_cpps"}
    else:
        pytest.fail(f"no reader for the format of {path}")
