# shellcheck shell=bash
# Sourced by tests/unstable/run_suite.sh, which calls it holding the cache's
# lock, and by tests/test_unstable_leftovers.py, which drives it without a
# chroot: the removal of what a killed run left beside the chroot.

# The mount points at or under a folder in this namespace, in the order they
# were mounted, their names unescaped as the kernel escapes them.
mounts_under() {
    awk -v folder="$1" '{
        point = $2
        gsub(/\\040/, " ", point); gsub(/\\011/, "\t", point); gsub(/\\012/, "\n", point)
        gsub(/\\134/, "\\", point)
        if (point == folder || index(point, folder "/") == 1) print point
    }' /proc/self/mounts
}

# Removes a folder that a killed run may have left. Never through a mount: the
# removal would go on into the mounted file system (the machine's /dev).
# Mounts there in this namespace come only from an older version of this
# script, which made some outside its namespace: they are unmounted first.
remove_tree() {
    local folder=$1 points before
    mapfile -t points < <(mounts_under "$folder")
    while [ ${#points[@]} -gt 0 ]; do
        before=${points[*]}
        echo "unstable: unmounting ${points[0]}, left mounted by an earlier run" >&2
        umount -R "${points[0]}" 2>/dev/null || umount -l "${points[0]}" || true
        mapfile -t points < <(mounts_under "$folder")
        [ "${points[*]}" != "$before" ] || break # nothing came off: give up
    done
    if [ ${#points[@]} -gt 0 ]; then
        echo "still mounted under $folder, not removing it: ${points[*]}" >&2
        exit 1
    fi
    rm -rf --one-file-system "$folder"
}

# A killed run's half-made chroot and the folders of runs (its own), each named
# first through the caller's `step`; the chroot itself and the lock stay.
remove_what_stopped_runs_left() {
    local cache=$1 left
    for left in "$cache/unstable-root.new" "$cache"/unstable-run.*; do
        if [ -e "$left" ] || [ -L "$left" ]; then
            step "removing $left, left by a run that was stopped"
            remove_tree "$left"
        fi
    done
}
