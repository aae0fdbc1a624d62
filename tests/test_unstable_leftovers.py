"""What a killed run of tests/unstable/run_suite.sh left beside its chroot
(tests/unstable/leftovers.sh), on a stand-in cache without a chroot: the
half-made chroot and the runs' folders are removed, never through a mount;
the chroot and the lock stay."""

import os
import shutil
import subprocess
import sys

import pytest

from helpers import HERE, needs_linux

LEFTOVERS = HERE / "unstable" / "leftovers.sh"
BASH = shutil.which("bash")

pytestmark = [
    needs_linux("/proc/self/mounts"),
    pytest.mark.skipif(BASH is None, reason="the script is bash's"),
]

LEFT = ["unstable-root.new", "unstable-run.a1B2c3", "unstable-run.old"]
KEPT = ["unstable-root", "unstable-root.lock"]


@pytest.fixture
def cache(tmp_path):
    """A cache as a killed run leaves it, and a folder outside that it links to."""
    cache = tmp_path / "cache"
    (cache / "unstable-root" / "usr" / "bin").mkdir(parents=True)
    (cache / "unstable-root" / ".made").write_text("g++ python3\n")
    (cache / "unstable-root.lock").write_text("")
    (cache / "unstable-root.new" / "var" / "lib" / "dpkg").mkdir(parents=True)
    (cache / "unstable-root.new" / "var" / "lib" / "dpkg" / "lock").write_text("")
    for run in LEFT[1:]:
        (cache / run / "project" / "tests").mkdir(parents=True)
    (tmp_path / "outside" / "shm").mkdir(parents=True)
    (tmp_path / "outside" / "keep").write_text("")
    (cache / "unstable-root.new" / "etc").symlink_to(tmp_path / "outside")
    return cache


def remove_leftovers(cache, mounts=""):
    """Runs the removal after the commands `mounts`, whose $1 is the cache."""
    script = f"""
        set -euo pipefail
        {mounts}
        step() {{ echo "unstable: $*"; }}
        . "$0"
        remove_what_stopped_runs_left "$1"
        echo "removal done"
    """
    command = [BASH, "-c", script, str(LEFTOVERS), str(cache)]
    if mounts:
        # In a mount namespace of its own, which ends with the command.
        command = ["unshare", "--mount", "--propagation", "private", "--", *command]
    return subprocess.run(command, capture_output=True, text=True, timeout=60, check=False)


def removed_lines(cache):
    return [f"unstable: removing {cache}/{name}, left by a run that was stopped" for name in LEFT]


def test_a_half_made_chroot_and_the_runs_folders_are_removed(cache):
    result = remove_leftovers(cache)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert result.stdout.splitlines() == [*removed_lines(cache), "removal done"]
    assert sorted(os.listdir(cache)) == KEPT
    assert (cache / "unstable-root" / ".made").exists()
    assert (cache.parent / "outside" / "keep").exists()  # the link was removed, not followed


def test_nothing_left_nothing_removed(cache):
    for name in LEFT:
        shutil.rmtree(cache / name)
    result = remove_leftovers(cache)
    assert (result.returncode, result.stdout, result.stderr) == (0, "removal done\n", "")
    assert sorted(os.listdir(cache)) == KEPT


def can_mount():
    # Asked as the tests are collected, on every platform.
    if not sys.platform.startswith("linux") or os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    probe = ["unshare", "--mount", "--propagation", "private", "--", "true"]
    return subprocess.run(probe, capture_output=True, timeout=60, check=False).returncode == 0


@pytest.mark.skipif(not can_mount(), reason="mounts need root and a mount namespace")
def test_what_is_mounted_in_a_half_made_chroot_is_unmounted_and_not_removed_through(cache):
    # As an older run_suite.sh left them when killed: proc, and the machine's
    # /dev (here a folder outside) with a file system mounted inside it.
    outside = cache.parent / "outside"
    new = cache / "unstable-root.new"
    (new / "proc").mkdir()
    (new / "dev").mkdir()
    mounts = f"""
        mount -t proc proc "$1/unstable-root.new/proc"
        mount --bind "{outside}" "$1/unstable-root.new/dev"
        mount -t tmpfs tmpfs "$1/unstable-root.new/dev/shm"
    """
    result = remove_leftovers(cache, mounts)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [*removed_lines(cache), "removal done"]
    assert f"unstable: unmounting {new}/proc, left mounted by an earlier run" in result.stderr
    assert f"unstable: unmounting {new}/dev, left mounted by an earlier run" in result.stderr
    assert sorted(os.listdir(cache)) == KEPT
    assert sorted(os.listdir(outside)) == ["keep", "shm"]
