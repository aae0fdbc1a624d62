"""The RECORD check that the Windows suite runs on each repaired wheel, on
small wheels made here: sound ones pass, and each kind of stale RECORD fails."""

import base64
import csv
import hashlib
import io
import subprocess
import sys
import zipfile

import pytest

from check_wheel_record import record_faults
from helpers import HERE

DIST_INFO = "marrowgale_cpps-1.0.dist-info"
DLL = "marrowgale_cpps-1.0.data/platlib/msvcp140-0123abcd.dll"
RENAMED_DLL = "marrowgale_cpps-1.0.data/platlib/marrowgale_cpps-msvcp140-0123abcd.dll"
FILES = {
    "marrowgale_cpps.cp310-win_amd64.pyd": b"MZ module",
    DLL: b"MZ runtime",
    "marrowgale_cpps-stubs/__init__.pyi": b"",
    f"{DIST_INFO}/METADATA": b"Metadata-Version: 2.4\nName: marrowgale_cpps\nVersion: 1.0\n",
    f"{DIST_INFO}/WHEEL": b"Wheel-Version: 1.0\n",
}
RECORD = f"{DIST_INFO}/RECORD"


def hash_of(content):
    digest = base64.urlsafe_b64encode(hashlib.sha256(content).digest()).decode()
    return "sha256=" + digest.rstrip("=")


def sound_rows():
    rows = [[name, hash_of(content), str(len(content))] for name, content in FILES.items()]
    return [*rows, [RECORD, "", ""]]


def write_wheel(path, files, rows, folders=()):
    text = io.StringIO(newline="")
    csv.writer(text, lineterminator="\n").writerows(rows)
    with zipfile.ZipFile(path, "w") as archive:
        for folder in folders:
            archive.writestr(folder, b"")
        for name, content in files.items():
            archive.writestr(name, content)
        archive.writestr(RECORD, text.getvalue())
    return path


def renamed_without_record(files, rows):
    # What a repair that renames the bundled runtime, and writes RECORD as it was, leaves.
    files[RENAMED_DLL] = files.pop(DLL)


def rewritten_without_record(files, rows):
    # The module's import patched to the new name, its row left as it was.
    files["marrowgale_cpps.cp310-win_amd64.pyd"] = b"MZ module patched"


def row_dropped(files, rows):
    rows[:] = [row for row in rows if row[0] != DLL]


def row_of_a_missing_file(files, rows):
    del files[DLL]


def row_twice(files, rows):
    rows.append(list(rows[0]))


def size_wrong(files, rows):
    rows[0][2] = str(int(rows[0][2]) + 1)


def hash_padded(files, rows):
    rows[0][1] += "="


def hash_in_hex(files, rows):
    rows[0][1] = "sha256=" + hashlib.sha256(FILES[rows[0][0]]).hexdigest()


def record_hashed(files, rows):
    rows[-1][1:] = [hash_of(b""), "0"]


def row_short(files, rows):
    rows[0] = rows[0][:2]


@pytest.mark.parametrize(
    ("fault", "message"),
    [
        (renamed_without_record, f"{DLL}: listed in RECORD but not in the archive"),
        (renamed_without_record, f"{RENAMED_DLL}: in the archive but not listed in RECORD"),
        (rewritten_without_record, "marrowgale_cpps.cp310-win_amd64.pyd: RECORD says sha256="),
        (row_dropped, f"{DLL}: in the archive but not listed in RECORD"),
        (row_of_a_missing_file, f"{DLL}: listed in RECORD but not in the archive"),
        (row_twice, "marrowgale_cpps.cp310-win_amd64.pyd: listed twice in RECORD"),
        (size_wrong, "marrowgale_cpps.cp310-win_amd64.pyd: RECORD says sha256="),
        (hash_padded, "marrowgale_cpps.cp310-win_amd64.pyd: RECORD says sha256="),
        (hash_in_hex, "marrowgale_cpps.cp310-win_amd64.pyd: RECORD says sha256="),
        (record_hashed, f"{RECORD}: RECORD says sha256="),
        (row_short, "RECORD line 1: 2 fields, not 3"),
    ],
)
def test_a_stale_record_is_named(tmp_path, fault, message):
    files, rows = dict(FILES), sound_rows()
    fault(files, rows)
    faults = record_faults(write_wheel(tmp_path / "faulty.whl", files, rows))
    assert any(line.startswith(message) for line in faults), faults


@pytest.mark.parametrize("folders", [(), ("marrowgale_cpps-stubs/", f"{DIST_INFO}/")])
def test_a_sound_record_passes(tmp_path, folders):
    # Folder entries, which some tools write, are not files and have no row.
    assert (
        record_faults(write_wheel(tmp_path / "sound.whl", dict(FILES), sound_rows(), folders)) == []
    )


def test_the_command_names_each_wheel_and_fails_on_any(tmp_path):
    sound = write_wheel(tmp_path / "sound.whl", dict(FILES), sound_rows())
    files = dict(FILES)
    renamed_without_record(files, None)
    faulty = write_wheel(tmp_path / "faulty.whl", files, sound_rows())
    command = [sys.executable, str(HERE / "check_wheel_record.py")]
    passed = subprocess.run([*command, str(sound)], capture_output=True, text=True, timeout=60)
    assert (passed.returncode, passed.stderr) == (0, "")
    assert (
        passed.stdout == f"record: {sound}: RECORD lists each file once, with its sha256 and size\n"
    )
    failed = subprocess.run(
        [*command, str(sound), str(faulty)], capture_output=True, text=True, timeout=60
    )
    assert failed.returncode == 1
    assert failed.stdout == passed.stdout
    assert (
        f"record: {faulty}: {DLL}: listed in RECORD but not in the archive"
        in failed.stderr.splitlines()
    )
