"""What this process holds of a file, read from /proc (Linux only). Imported by
tests and by the child interpreters they start."""

import contextlib
import os


def descriptor_targets():
    """The paths that this process's open descriptors refer to."""
    targets = []
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(FileNotFoundError):  # the one listdir itself used
            targets.append(os.readlink(f"/proc/self/fd/{fd}"))
    return targets


def mapped_paths():
    """The paths of the files that this process maps, one per mapping."""
    with open("/proc/self/maps") as maps:
        fields = [line.rstrip("\n").split(maxsplit=5) for line in maps]
    return [f[5] for f in fields if len(f) == 6]  # anonymous mappings have no path


def address_ranges(path=None):
    """The (start, end) address ranges of this process's mappings: all of
    them, or those of the file at path."""
    with open("/proc/self/maps") as maps:
        fields = [line.rstrip("\n").split(maxsplit=5) for line in maps]
    return [
        tuple(int(bound, 16) for bound in f[0].split("-"))
        for f in fields
        if path is None or (len(f) == 6 and f[5] == os.fspath(path))
    ]


def holds(path):
    """(has a descriptor of path, maps path)."""
    path = os.fspath(path)
    return path in descriptor_targets(), path in mapped_paths()
