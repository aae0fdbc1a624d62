"""Checks that each wheel's RECORD lists exactly the files the wheel holds.

A repair that renames or rewrites a file must rewrite RECORD too, since
installers and the installed metadata follow it: pip (23.2, tried here)
installs a file that RECORD does not list without its hash and keeps a stale
row, so that importlib.metadata.files() names a file that does not exist.
Every file of the archive is listed once, with the sha256 of its bytes
(urlsafe base64, no padding) and its size; RECORD's own row has neither; no
row names a file the archive lacks.

    python tests/check_wheel_record.py WHEEL...

Prints one line for each sound wheel; exits non-zero naming every fault.
"""

import base64
import csv
import hashlib
import io
import re
import sys
import zipfile


def sha256_field(content: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(content).digest()).rstrip(b"=")
    return "sha256=" + digest.decode()


def record_faults(wheel) -> list[str]:
    """What is wrong with the wheel's RECORD against its contents: nothing, when empty."""
    with zipfile.ZipFile(wheel) as archive:
        members = [info for info in archive.infolist() if not info.is_dir()]
        names = [info.filename for info in members]
        faults = [
            f"{name}: twice in the archive" for name in sorted(set(names)) if names.count(name) > 1
        ]
        records = [name for name in names if re.fullmatch(r"[^/]+\.dist-info/RECORD", name)]
        if len(records) != 1:
            return [*faults, f"{len(records)} RECORD files at the top, not 1: {records}"]
        [record_name] = records
        rows = list(csv.reader(io.StringIO(archive.read(record_name).decode("utf-8"), newline="")))
        listed = {}
        for number, row in enumerate(rows, 1):
            if len(row) != 3:
                faults.append(f"RECORD line {number}: {len(row)} fields, not 3: {row}")
                continue
            name, hash_field, size = row
            if name in listed:
                faults.append(f"{name}: listed twice in RECORD")
            listed[name] = (hash_field, size)
        for name in sorted(set(listed) - set(names)):
            faults.append(f"{name}: listed in RECORD but not in the archive")
        for name in sorted(set(names) - set(listed)):
            faults.append(f"{name}: in the archive but not listed in RECORD")
        for info in members:
            if info.filename not in listed:
                continue
            hash_field, size = listed[info.filename]
            if info.filename == record_name:
                expected = ("", "")
            else:
                content = archive.read(info)
                expected = (sha256_field(content), str(len(content)))
            if (hash_field, size) != expected:
                faults.append(
                    f"{info.filename}: RECORD says {hash_field or '(no hash)'}, size "
                    f"{size or '(none)'}; the archive's are {expected[0] or '(no hash)'}, "
                    f"size {expected[1] or '(none)'}"
                )
    return faults


def main(wheels: list[str]) -> int:
    if not wheels:
        print("usage: python tests/check_wheel_record.py WHEEL...", file=sys.stderr)
        return 2
    status = 0
    for wheel in wheels:
        faults = record_faults(wheel)
        for fault in faults:
            print(f"record: {wheel}: {fault}", file=sys.stderr)
        if faults:
            status = 1
        else:
            print(f"record: {wheel}: RECORD lists each file once, with its sha256 and size")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
