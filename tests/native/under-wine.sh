#!/usr/bin/env bash
# Runs a Windows program under Wine in a throw-away prefix, headless, and
# passes on its exit status (tests/native/run.sh runs core_test.exe with it).
# Wine takes the ANSI code page from the locale: MARROWGALE_WINE_LOCALE names
# it (C.UTF-8, code page 1252, when unset), and must be generated already.
set -euo pipefail
prefix=$(mktemp -d)
trap 'WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true; rm -rf "$prefix"' EXIT
locale=${MARROWGALE_WINE_LOCALE:-C.UTF-8}
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG="$locale" \
    LC_ALL="$locale"
unset DISPLAY
# Without address randomization, as tests/windows/msvc_wine.sh says why: else
# a Windows process now and then fails to start.
fixed_layout=(setarch "$(uname -m)" --addr-no-randomize)
# A primed session keeps the run headless and stops it waiting on Wine's helpers.
"${fixed_layout[@]}" wineserver -p </dev/null >/dev/null 2>&1
"${fixed_layout[@]}" wineboot -i </dev/null >/dev/null 2>&1
"${fixed_layout[@]}" wine "$@" </dev/null
