#!/usr/bin/env bash
# Runs a Windows program under Wine in a throw-away prefix, headless, and
# passes on its exit status. ctest calls it as the cross build's emulator.
set -euo pipefail
prefix=$(mktemp -d)
trap 'WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true; rm -rf "$prefix"' EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8
unset DISPLAY
# A primed session keeps the run headless and stops it waiting on Wine's helpers.
wineserver -p </dev/null >/dev/null 2>&1
wineboot -i </dev/null >/dev/null 2>&1
wine "$@" </dev/null
