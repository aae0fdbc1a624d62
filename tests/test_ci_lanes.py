"""The run's two lanes (.ci/lanes.sh, which .ci/run sources), driven with
stand-in steps: a failing step of either lane fails the run, and the second
lane's output is printed however the run ends."""

import os
import re
import shlex
import shutil
import signal
import subprocess
import sys

import pytest

from helpers import HERE, communicate_or_kill, needs_linux

LANES = HERE.parent / ".ci" / "lanes.sh"
BASH = shutil.which("bash")

pytestmark = [
    pytest.mark.skipif(
        os.name != "posix" or BASH is None, reason="the run is a bash script with job control"
    ),
    # The sdist leaves out CI's own scripts, as it does the forge's workflow.
    pytest.mark.skipif(not LANES.exists(), reason="the sdist holds no .ci/"),
]

# .ci/run's shape, each step a stand-in: {lane_two} and {first_lane} are
# commands. The folder of the run is the current one.
RUN = """\
set -euo pipefail
. "$0"
timings=$(mktemp)
trap 'second_lane_stop; rm -f "$timings"' EXIT
lane() {{
    step "lane one" echo "lane one's output"
    step "lane two" {lane_two}
    step "lane three" echo "lane three's output"
}}
second_lane_start lane
step "first lane" {first_lane}
echo "ci: the first lane passed"
second_lane_end
echo "ci: all passed"
"""
# Lane two waits with SIGTERM blocked, so that a TERM sent to it stays
# pending for the test to see; the first lane fails once lane two has begun
# (or after 30 s): so that the first lane ends while the second one runs.
WAITS_WITH_TERM_BLOCKED = (
    "import os, signal, time; signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM}); "
    "open('lane-two.pid', 'w').write(str(os.getpid())); os.rename('lane-two.pid', 'lane-two'); "
    "time.sleep(60)"
)
LANE_TWO_WAITS = f"{shlex.quote(sys.executable)} -c {shlex.quote(WAITS_WITH_TERM_BLOCKED)}"
AFTER_LANE_ONE = (
    "sh -c 'for i in $(seq 600); do [ -e lane-two ] && break; sleep 0.05; done; exit 1'"
)


def run(tmp_path, lane_two, first_lane):
    """The run's status, and its output with each step's time as N."""
    script = RUN.format(lane_two=lane_two, first_lane=first_lane)
    with subprocess.Popen(
        [BASH, "-c", script, str(LANES)],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        start_new_session=True,
    ) as process:
        output, _ = communicate_or_kill(process, 50)
    return process.returncode, re.sub(r"^ci: \[\d+ s\]", "ci: [N s]", output, flags=re.M)


LANE_ONE = """\
ci: >>> lane one
lane one's output
ci: [N s] lane one
ci: >>> lane two
"""


def test_both_lanes_passing_pass_and_the_second_lanes_output_is_printed_at_its_end(tmp_path):
    assert run(tmp_path, "true", "true") == (
        0,
        "ci: >>> first lane\nci: [N s] first lane\nci: the first lane passed\n"
        + LANE_ONE
        + "ci: [N s] lane two\nci: >>> lane three\nlane three's output\n"
        "ci: [N s] lane three\nci: all passed\n",
    )


def test_a_failing_step_of_the_second_lane_fails_the_run_and_its_output_is_printed(tmp_path):
    # The first lane goes on to its end; the second stops at its failure.
    assert run(tmp_path, "sh -c 'echo lane two fails >&2; exit 3'", "true") == (
        1,
        "ci: >>> first lane\nci: [N s] first lane\nci: the first lane passed\n"
        + LANE_ONE
        + "lane two fails\nci: the second lane failed (exit 3): see its output above\n",
    )


@needs_linux("a pending signal read in /proc")
def test_a_failing_step_of_the_first_lane_ends_the_second_and_shows_its_output(tmp_path):
    try:
        assert run(tmp_path, LANE_TWO_WAITS, AFTER_LANE_ONE) == (
            1,
            "ci: >>> first lane\nci: the second lane, ended by the failure, had printed:\n"
            + LANE_ONE,
        )
    finally:
        lane_two = int((tmp_path / "lane-two").read_text())  # written before the run failed
        with open(f"/proc/{lane_two}/status") as status:
            pending = dict(line.split(":\t", 1) for line in status)["ShdPnd"]
        os.kill(lane_two, signal.SIGKILL)
    # The run sent its lane's process group SIGTERM, lane two's command included.
    assert int(pending, 16) >> (signal.SIGTERM - 1) & 1, pending
