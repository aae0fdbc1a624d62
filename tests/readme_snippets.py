"""The documents' examples, as written there, for the scripts that run them.

python tests/readme_snippets.py FOLDER  writes each file of the consumer page's
example extension into FOLDER, so that tests/check_consumer.sh builds and runs
exactly what a reader copies;
python tests/readme_snippets.py --expected  prints what the example script's
comments say it prints;
python tests/readme_snippets.py --commands DOC N...  prints the shell blocks
numbered N (from 0) of DOC (a path from the project folder), as written, for
.ci/run, tests/run_versions.sh and tests/check_consumer.sh to run.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).parent.parent
CONSUMERS = "docs/consumers.md"
# A file is a line naming it in backticks with a colon, a blank line, then a fenced block.
FILE_BLOCK = re.compile(r"^`([\w.]+)`:\n\n```\w+\n(.*?)^```$", re.S | re.M)
SHELL_BLOCK = re.compile(r"^```sh\n(.*?)^```$", re.S | re.M)


def read(doc):
    return (ROOT / doc).read_text(encoding="utf-8")


def consumer_files(text=None):
    """{file name: text} of the consumer page's example extension."""
    return dict(FILE_BLOCK.findall(text if text is not None else read(CONSUMERS)))


def shell_blocks(doc):
    """A document's shell commands, block by block, as written."""
    return SHELL_BLOCK.findall(read(doc))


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
        blocks = shell_blocks(sys.argv[2])
        sys.stdout.write("".join(blocks[int(n)] for n in sys.argv[3:]))
        sys.exit()
    folder = pathlib.Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    for name, text in consumer_files().items():
        (folder / name).write_text(text, encoding="utf-8")
        print(f"readme: {folder / name}")
