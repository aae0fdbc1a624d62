#!/usr/bin/env bash
# Kills tests/unstable/run_suite.sh with SIGKILL to its whole process group at
# the moments named, each run on the cache the one before left; after every
# kill nothing may be mounted under the cache on this machine, and the next run
# must say that it removes what the killed one left. Then one run that must
# pass and leave no half-made chroot, run folder or mount behind.
#   bash tests/unstable/kill_test.sh [POINT...]
# POINTs, in the order given (by default: debootstrap packages old-mounts
# debootstrap suite):
#   debootstrap  once debootstrap has mounted proc in the new chroot
#   packages     while dpkg installs the packages in the new chroot
#   suite        while pytest runs in the chroot
#   old-mounts   no run: proc and a folder holding a marker file mounted under
#                unstable-root.new on this machine, and an old run folder, as
#                an earlier version of the script left them when killed; the
#                next run must unmount them, keep the marker and remove both.
# The cache is $MARROWGALE_CACHE, or a new folder under /tmp removed when every
# check passed. Needs root; installs debootstrap first when it is missing, so
# that no kill lands in the machine's own dpkg. Not a step of .ci/run: each point
# costs a debootstrap of its own (about 40 s) and the last run a whole chroot
# and both series' suites (about 7 min on 2 cores).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/debian.sh
. "$here/../lib/debian.sh"
points=("$@")
[ ${#points[@]} -gt 0 ] || points=(debootstrap packages old-mounts debootstrap suite)
for point in "${points[@]}"; do
    case $point in debootstrap | packages | suite | old-mounts) ;; *)
        echo "unknown point $point" >&2
        exit 2
        ;;
    esac
done
ensure_debian_packages kill_test debootstrap=debootstrap
own_cache=
if [ -z "${MARROWGALE_CACHE:-}" ]; then
    MARROWGALE_CACHE=$(mktemp -d /tmp/chroot-cache-kill.XXXXXX)
    own_cache=$MARROWGALE_CACHE
fi
mkdir -p "$MARROWGALE_CACHE"
cache=$(cd "$MARROWGALE_CACHE" && pwd -P)
export MARROWGALE_CACHE=$cache
new=$cache/unstable-root.new
logs=$(mktemp -d)
marker=
run=0 pid='' log=''
started=$SECONDS
say() { echo "kill_test: [$((SECONDS - started)) s] $*"; }
fail() {
    say "FAILED: $*" >&2
    exit 1
}
cleanup() {
    if [ -n "$pid" ]; then kill -KILL -- "-$pid" 2>/dev/null || true; fi
    if [ -n "$marker" ]; then umount -R "$new/dev" "$new/proc" 2>/dev/null || true; fi
}
trap cleanup EXIT

# Mount points under the cache as this process (outside any of the script's
# namespaces) sees them.
mounts_under_cache() {
    awk -v folder="$cache" '{
        point = $2; gsub(/\\040/, " ", point)
        if (point == folder || index(point, folder "/") == 1) print point
    }' /proc/self/mounts
}

# Processes whose root is a chroot under the cache: stragglers of a killed
# run, outside its group, that would write into what the next run removes.
rooted_under_cache() {
    local p
    for p in /proc/[0-9]*; do
        case $(readlink "$p/root" 2>/dev/null) in "$cache"/*) echo "${p#/proc/}" ;; esac
    done
}

# Whether a process of the run's group matches the point's moment.
group_pids() { pgrep -g "$pid" || true; }
reached() {
    local p line
    case $1 in
    debootstrap)
        # Past the removal of what an earlier run left, which may be mounted.
        grep -q "by debootstrap" "$log" || return 1
        for p in $(group_pids); do
            grep -qF " $new/proc proc " "/proc/$p/mounts" 2>/dev/null && return 0
        done
        ;;
    packages)
        # dpkg run by apt-get in the new chroot, wherever its process group is.
        local install=0
        for p in $(group_pids); do
            line=$(tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline") || continue
            [[ $line == *apt-get*" install "* ]] && install=1
        done
        [ $install = 1 ] || return 1
        for p in $(rooted_under_cache); do
            [ "$(cat "/proc/$p/comm" 2>/dev/null)" = dpkg ] &&
                [ "$(readlink "/proc/$p/root" 2>/dev/null)" = "$new" ] && return 0
        done
        ;;
    suite)
        for p in $(group_pids); do
            line=$(tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline") || continue
            [[ $line == *"-m pytest"* ]] && return 0
        done
        ;;
    esac
    return 1
}

start_run() {
    run=$((run + 1))
    log=$logs/run$run.log
    # With job control, as .ci/run starts its second lane: the job leads a
    # process group of its own (its pid is the group's id), and its SIGINT is
    # not ignored, as bash ignores it for a background job without job
    # control; the suite's Ctrl-C test needs it.
    set -m
    bash "$here/run_suite.sh" </dev/null >"$log" 2>&1 &
    pid=$!
    set +m
    [ "$(ps -o pgid= -p "$pid" | tr -d ' ')" = "$pid" ] || fail "run $run is not its group's leader"
}

# What a killed run left, for the next run to remove.
leftovers=()
note_leftovers() {
    leftovers=()
    local folder
    for folder in "$new" "$cache"/unstable-run.*; do
        if [ -e "$folder" ]; then leftovers+=("$folder"); fi
    done
}
check_recovered() {
    local folder
    grep "removing\|unmounting" "$log" | sed 's/^/    /' || true
    for folder in "${leftovers[@]}"; do
        grep -qF "removing $folder, left by a run that was stopped" "$log" ||
            fail "run $run did not remove $folder (log $log)"
        [ "$folder" = "$new" ] || [ ! -e "$folder" ] || fail "run $run left $folder"
    done
    if [ -n "$marker" ]; then
        grep -qF "unmounting $new/proc" "$log" || fail "run $run did not unmount $new/proc (log $log)"
        [ -e "$marker/keep" ] || fail "the removal went through the mount into $marker"
        rm -r "$marker"
        marker=
    fi
}

for point in "${points[@]}"; do
    if [ "$point" = old-mounts ]; then
        marker=$(mktemp -d)
        touch "$marker/keep"
        mkdir -p "$marker/shm" "$new/proc" "$new/dev" "$cache/unstable-run.old/tmp"
        mount -t proc proc "$new/proc"
        mount --bind "$marker" "$new/dev"
        mount -t tmpfs tmpfs "$new/dev/shm"
        say "mounted on the machine: $(mounts_under_cache | tr '\n' ' ')"
        note_leftovers
        continue
    fi
    if [ "$point" != suite ] && [ -e "$cache/unstable-root/.made" ]; then
        touch -d '8 days ago' "$cache/unstable-root/.made" # a week old: made again
    fi
    start_run
    deadline=$((SECONDS + 1200))
    until reached "$point"; do
        kill -0 "$pid" 2>/dev/null || fail "run $run ended before $point (log $log)"
        [ $SECONDS -lt $deadline ] || fail "run $run did not reach $point in 1200 s (log $log)"
        sleep 0.2
    done
    sleep $((RANDOM % 4))
    kill -KILL -- "-$pid"
    wait "$pid" 2>/dev/null || true
    deadline=$((SECONDS + 60))
    while [ -n "$(group_pids)" ]; do
        [ $SECONDS -lt $deadline ] || fail "run $run's group still has processes 60 s after the kill"
        sleep 0.2
    done
    pid=
    deadline=$((SECONDS + 60))
    while [ -n "$(rooted_under_cache)" ]; do
        [ $SECONDS -lt $deadline ] ||
            fail "still running in the chroot 60 s after the kill: $(rooted_under_cache)"
        sleep 0.2
    done
    say "run $run killed at $point, after: $(tail -1 "$log")"
    check_recovered
    left=$(mounts_under_cache)
    [ -z "$left" ] || fail "mounted on the machine after the kill: $left"
    note_leftovers
    [ ${#leftovers[@]} -gt 0 ] || fail "run $run left nothing to recover from: was it killed?"
done

say "run $((run + 1)) to the end"
start_run
status=0
wait "$pid" || status=$?
pid=
tail -3 "$log"
[ $status = 0 ] || fail "the last run failed (status $status, log $log)"
check_recovered
left=$(mounts_under_cache)
[ -z "$left" ] || fail "mounted on the machine after the last run: $left"
[ ! -e "$new" ] || fail "the last run left $new"
! compgen -G "$cache/unstable-run.*" >/dev/null || fail "the last run left a run folder"
say "passed: ${#points[@]} points (${points[*]}), then a run that passed; nothing mounted"
rm -rf "$logs"
if [ -n "$own_cache" ]; then rm -rf --one-file-system "$own_cache"; fi
