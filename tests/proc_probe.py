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


def place_with_room_below(make, room):
    """Maps tensors with make(attempt) -> (tensor, path) until one's view has
    `room` bytes free below it. Returns that tensor, its view's start, and the
    others, which the caller keeps: they fill the gaps that were tried."""
    tried = []
    for attempt in range(64):
        tensor, path = make(attempt)
        [(start, _)] = address_ranges(path)
        if all(end <= start - room or begin >= start for begin, end in address_ranges()):
            return tensor, start, tried
        tried.append(tensor)
    raise RuntimeError(f"no view with {room} bytes free below it in 64 attempts")


def map_over(make, address):
    """Maps tensors with make(attempt) -> (tensor, path), each longer than the
    hole at `address`, until one's view starts below that address and covers
    it; the kernel fills the higher gaps first. Returns every (tensor, path)."""
    made = []
    for attempt in range(64):
        made.append(make(attempt))
        if any(start < address < end for start, end in address_ranges(made[-1][1])):
            return made
    raise RuntimeError(f"no view over {address:#x} in 64 attempts")


def holds(path):
    """(has a descriptor of path, maps path)."""
    path = os.fspath(path)
    return path in descriptor_targets(), path in mapped_paths()
