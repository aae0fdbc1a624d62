# shellcheck shell=bash
# Sourced by .ci/run, and by tests/test_ci_lanes.py, which drives it with
# stand-in steps: the run's steps, each timed, in two lanes.
#   step NAME COMMAND...
#       runs COMMAND, then prints its time and adds that line to the file
#       that the caller's $timings names.
#   second_lane_start FUNCTION
#       runs FUNCTION, whose steps make the second lane, in the background;
#       what it prints is kept until the lane ends.
#   second_lane_end
#       waits for the second lane and prints its output; if a step of it
#       failed, says so and ends the run with status 1.
#   second_lane_stop
#       for the run's EXIT trap: a lane still running when the run ends (a
#       step of the first lane failed) is ended, and what it printed so far
#       is shown.
# A failing step ends its lane, as the run's `set -e` ends any command.

second_lane='' second_lane_log=''

step() {
    local name=$1 started=$SECONDS
    shift
    echo "ci: >>> $name"
    "$@"
    echo "ci: [$((SECONDS - started)) s] $name" | tee -a "${timings:?}"
}

# With job control the lane leads a process group of its own, which the end
# of the run ends whole; and its SIGINT is not ignored, as bash ignores it
# for a background job without job control (the suite's Ctrl-C test needs it).
second_lane_start() {
    second_lane_log=$(mktemp)
    set -m
    "$1" >"$second_lane_log" 2>&1 &
    second_lane=$!
    set +m
}

second_lane_end() {
    local status=0
    wait "$second_lane" || status=$?
    second_lane=''
    cat "$second_lane_log"
    if [ "$status" != 0 ]; then
        echo "ci: the second lane failed (exit $status): see its output above" >&2
        exit 1
    fi
}

second_lane_stop() {
    if [ -n "$second_lane" ]; then
        kill -TERM -- "-$second_lane" 2>/dev/null || true
        echo "ci: the second lane, ended by the failure, had printed:"
        cat "$second_lane_log"
    fi
    rm -f "$second_lane_log"
}
