"""Repairs a Windows wheel so that every DLL it installs is its own.

delvewheel copies the C++ runtime that the module imports into the wheel.
For a top-level module it puts the DLL at the top of site-packages, named by
a hash of its bytes alone, so every other distribution with a top-level module
repaired from the same MSVC installs that very file too, and uninstalling it
takes the runtime from under this module. Here each DLL that lands at the top
then takes the distribution's name in front of its own, and every module and
DLL of the wheel that imports it is changed to import it by that name
(delvewheel replace-needed). The module stays where and what it was.

    python tools/repair_windows_wheel.py [--namespace-pkg P] [--add-path D] -w DEST WHEEL
"""

import argparse
import base64
import csv
import hashlib
import io
import pathlib
import re
import subprocess
import sys
import tempfile
import zipfile


def delvewheel(*arguments: str) -> str:
    return subprocess.run(
        [sys.executable, "-m", "delvewheel", *arguments],
        check=True,
        stdout=subprocess.PIPE,
        text=True,
    ).stdout


def top_level(member: str, data: str) -> str | None:
    """The name a member installs under at the top of site-packages, if it does."""
    for folder in (f"{data}/platlib/", f"{data}/purelib/", ""):
        if member.startswith(folder) and "/" not in member[len(folder) :]:
            return member[len(folder) :]
    return None


def record_row(name: str, content: bytes) -> list[str]:
    digest = base64.urlsafe_b64encode(hashlib.sha256(content).digest()).rstrip(b"=").decode()
    return [name, f"sha256={digest}", str(len(content))]


def own_dll_names(wheel: pathlib.Path) -> None:
    distribution, version = wheel.name.split("-")[:2]
    data, dist_info = f"{distribution}-{version}.data", f"{distribution}-{version}.dist-info"
    with zipfile.ZipFile(wheel) as archive:
        members = [(info, archive.read(info)) for info in archive.infolist()]
    renamed = {}  # old DLL name -> new, for the DLLs that land at the top
    for info, _ in members:
        name = top_level(info.filename, data)
        if name and name.lower().endswith(".dll") and not name.startswith(f"{distribution}-"):
            renamed[name] = f"{distribution}-{name}"
    if not renamed:
        return
    lowered = {old.lower(): new for old, new in renamed.items()}
    rewritten = []
    with tempfile.TemporaryDirectory() as scratch:
        for info, content in members:
            if info.filename.lower().endswith((".pyd", ".dll")):
                binary = pathlib.Path(scratch, pathlib.PurePosixPath(info.filename).name)
                binary.write_bytes(content)
                changes = []
                for needed in delvewheel("needed", str(binary)).split():
                    if needed.lower() in lowered:
                        changes += ["-change", needed, lowered[needed.lower()]]
                if changes:
                    delvewheel("replace-needed", *changes, str(binary))
                    content = binary.read_bytes()
            name = top_level(info.filename, data)
            if name in renamed:
                info.filename = info.filename[: -len(name)] + renamed[name]
            rewritten.append((info, content))
    record_name = f"{dist_info}/RECORD"
    record = io.StringIO(newline="")
    writer = csv.writer(record, lineterminator="\n")
    for info, content in rewritten:
        if info.filename == record_name:
            writer.writerow([record_name, "", ""])
        elif not info.is_dir():
            writer.writerow(record_row(info.filename, content))
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for info, content in rewritten:
            if info.filename == record_name:
                content = record.getvalue().encode()
            archive.writestr(info, content)
    for old, new in renamed.items():
        print(f"{old} -> {new}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--namespace-pkg")
    parser.add_argument("--add-path")
    parser.add_argument("-w", "--wheel-dir", required=True, type=pathlib.Path)
    parser.add_argument("wheel", type=pathlib.Path)
    arguments = parser.parse_args()
    options = []
    for option in ("namespace_pkg", "add_path"):
        if getattr(arguments, option):
            options += ["--" + option.replace("_", "-"), getattr(arguments, option)]
    print(
        delvewheel("repair", *options, "-w", str(arguments.wheel_dir), str(arguments.wheel)), end=""
    )
    repaired = arguments.wheel_dir / arguments.wheel.name
    if not re.fullmatch(r"[^-]+-[^-]+-.+\.whl", repaired.name) or not repaired.is_file():
        sys.exit(f"no repaired wheel at {repaired}")
    own_dll_names(repaired)


if __name__ == "__main__":
    main()
