"""The README's consumer example, file by file, as written there.

python tests/readme_snippets.py FOLDER  writes each file into FOLDER, so that
tests/check_consumer.sh builds and runs exactly what a reader copies;
python tests/readme_snippets.py --expected  prints what the example script's
comments say it prints;
python tests/readme_snippets.py --commands N  prints the section's N-th shell
block (from 0), as written, for tests/check_consumer.sh to run.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).parent.parent
# A file is a line naming it in backticks with a colon, a blank line, then a fenced block.
FILE_BLOCK = re.compile(r"^`([\w.]+)`:\n\n```\w+\n(.*?)^```$", re.S | re.M)
SHELL_BLOCK = re.compile(r"^```sh\n(.*?)^```$", re.S | re.M)


def consumer_section(readme=None):
    text = readme if readme is not None else (ROOT / "README.md").read_text(encoding="utf-8")
    section = text[text.index("## Using a tensor from your own C++") :]
    return section[: section.index("\n## ", 1)]


def consumer_files(readme=None):
    """{file name: text} of the README's consumer example."""
    return dict(FILE_BLOCK.findall(consumer_section(readme)))


def shell_blocks(readme=None):
    """The section's shell commands, block by block, as written."""
    return SHELL_BLOCK.findall(consumer_section(readme))


def expected_output(script):
    """The lines that a script's trailing `  # ...` comments say it prints."""
    return "".join(
        line.split("  # ", 1)[1] + "\n" for line in script.splitlines() if "  # " in line
    )


if __name__ == "__main__":
    if sys.argv[1] == "--expected":
        sys.stdout.write(expected_output(consumer_files()["try_mysum.py"]))
        sys.exit()
    if sys.argv[1] == "--commands":
        sys.stdout.write(shell_blocks()[int(sys.argv[2])])
        sys.exit()
    folder = pathlib.Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    for name, text in consumer_files().items():
        (folder / name).write_text(text, encoding="utf-8")
        print(f"readme: {folder / name}")
