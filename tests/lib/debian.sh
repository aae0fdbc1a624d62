# shellcheck shell=bash
# Sourced by the scripts that need Debian packages or Debian's archive:
#   ensure_debian_packages WHAT PROBE=PACKAGE...
#       installs the packages whose probe is missing: a probe is an absolute
#       path (a glob is allowed) or a command name, the file the step really
#       uses. One `apt-get update` and one `apt-get install`, waiting for apt's
#       and dpkg's locks (MARROWGALE_APT_LOCK_TIMEOUT seconds, 900 by default),
#       then one line saying what was installed and how long it took. Nothing
#       is printed when every probe is there.
#   check_debian_packages WHAT PROBE=PACKAGE...
#       the same check without installing: names what is missing, status 2.
#   debian_mirror
#       prints the base URL of the Debian archive that this machine's apt uses
#       (MARROWGALE_DEBIAN_MIRROR overrides it), or stops with a message.
#   export_apt_proxy
#       exports http_proxy and https_proxy from apt's configuration, when it
#       names a proxy and they are not set already, for debootstrap and curl.
#   check_tsan_links COMPILER
#       builds and links a trivial -fsanitize=thread program, or says why not.
# The functions return their status; they never exit the caller's shell.

# Whether a probe (an absolute path, maybe a glob, or a command) is there.
debian_probe_present() {
    local probe=$1
    if [ "${probe#/}" != "$probe" ]; then
        compgen -G "$probe" >/dev/null
    else
        command -v "$probe" >/dev/null
    fi
}

# Runs apt-get with its arguments, waiting for the locks: dpkg's (and apt's
# own, which `install` takes) through DPkg::Lock::Timeout, and, as apt-get
# update gives up at once on the lists' lock whatever that option says, by
# trying again while the only failure is a lock held by another process.
debian_apt_get() {
    local limit=${MARROWGALE_APT_LOCK_TIMEOUT:-900} deadline log status
    local held='^E: \(Could not get lock\|Unable to lock\|Unable to acquire the dpkg frontend lock\)'
    deadline=$((SECONDS + limit))
    log=$(mktemp) || return 1
    while :; do
        status=0
        DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout="$limit" "$@" \
            >"$log" 2>&1 || status=$?
        if grep -q "^Waiting for cache lock" "$log"; then debian_waited=1; fi
        if [ $status -eq 0 ]; then
            rm -f "$log"
            return 0
        fi
        if ! grep -q "$held" "$log" || [ $SECONDS -ge "$deadline" ]; then
            break
        fi
        debian_waited=1
        sleep "${debian_lock_retry_seconds:-5}" # (the library's test sets it shorter)
    done
    cat "$log" >&2
    if grep -q "$held" "$log"; then
        echo "apt-get: another process still held apt's or dpkg's lock (named above)" \
            "after ${limit} s (MARROWGALE_APT_LOCK_TIMEOUT)" >&2
    fi
    rm -f "$log"
    return $status
}

# Sets debian_missing (packages, each once) and debian_missing_probes from
# PROBE=PACKAGE pairs.
debian_find_missing() {
    local pair probe package
    debian_missing=() debian_missing_probes=()
    for pair in "$@"; do
        probe=${pair%%=*} package=${pair#*=}
        if [ -z "$probe" ] || [ -z "$package" ] || [ "$probe" = "$pair" ]; then
            echo "'$pair' is not PROBE=PACKAGE" >&2
            return 2
        fi
        if ! debian_probe_present "$probe"; then
            debian_missing_probes+=("$probe")
            [[ " ${debian_missing[*]} " == *" $package "* ]] || debian_missing+=("$package")
        fi
    done
}

check_debian_packages() {
    local what=$1
    shift
    debian_find_missing "$@" || return 2
    [ ${#debian_missing[@]} -gt 0 ] || return 0
    echo "$what: missing ${debian_missing_probes[*]}: install the Debian packages" \
        "${debian_missing[*]}" >&2
    return 2
}

ensure_debian_packages() {
    local what=$1 probe started waited=''
    shift
    debian_find_missing "$@" || return 2
    [ ${#debian_missing[@]} -gt 0 ] || return 0
    if [ "$(id -u)" != 0 ]; then
        echo "$what: missing ${debian_missing_probes[*]}: installing the Debian packages" \
            "${debian_missing[*]} needs root" >&2
        return 2
    fi
    started=$SECONDS debian_waited=''
    debian_apt_get update || return 1
    debian_apt_get install -y --no-install-recommends "${debian_missing[@]}" || return 1
    for probe in "${debian_missing_probes[@]}"; do
        if ! debian_probe_present "$probe"; then
            echo "$what: $probe is still missing after installing ${debian_missing[*]}" >&2
            return 1
        fi
    done
    [ -z "$debian_waited" ] || waited=", after waiting for the package manager's lock"
    echo "$what: installed ${debian_missing[*]} in $((SECONDS - started)) s$waited"
}

# ThreadSanitizer's runtime for Debian's clang 14: libclang-rt-14-dev, which
# clang-14 does not bring.
clang14_tsan_runtime='/usr/lib/llvm-14/lib/clang/14*/lib/linux/libclang_rt.tsan-x86_64.a'

# Builds and links a trivial program with -fsanitize=thread by compiler $1, so
# that a missing runtime is named at once, not deep in a compiler check.
check_tsan_links() {
    local compiler=$1 folder status=0
    folder=$(mktemp -d) || return 1
    echo 'int main(void) { return 0; }' >"$folder/probe.c"
    "$compiler" -x c -fsanitize=thread -o "$folder/probe" "$folder/probe.c" \
        >"$folder/log" 2>&1 || status=$?
    if [ $status -ne 0 ]; then
        cat "$folder/log" >&2
        echo "$compiler cannot build and link a -fsanitize=thread program (above): is" \
            "its runtime there ($clang14_tsan_runtime, Debian's libclang-rt-14-dev for clang 14)?" >&2
    fi
    rm -rf "$folder"
    return $status
}

# The URIs of the Debian archive's main entries in apt's sources, in apt's
# order: type deb or deb-src, a Debian suite (the machine's own release or a
# rolling one; not -security, -updates or a third party's), component main.
debian_source_uris() {
    # (Both files are read from elsewhere by tests/test_debian_library.py.)
    local etc=${debian_apt_etc:-/etc/apt} os_release=${debian_os_release:-/etc/os-release}
    local codename='' files=() file
    if [ -r "$os_release" ] && grep -qx 'ID="\?debian"\?' "$os_release"; then
        codename=$(sed -n 's/^VERSION_CODENAME="\?\([^"]*\)"\?$/\1/p' "$os_release")
    fi
    [ -e "$etc/sources.list" ] && files+=("$etc/sources.list")
    # apt reads sources.list, then sources.list.d in the order of the names.
    for file in "$etc"/sources.list.d/*; do
        case $file in *.list | *.sources) [ -f "$file" ] && files+=("$file") ;; esac
    done
    for file in "${files[@]}"; do
        awk -v codename="$codename" -v deb822="$([ "${file%.sources}" != "$file" ] && echo 1)" '
            function debian_suite(suite) {
                return suite == codename && suite != "" || suite ~ /^(stable|oldstable|oldoldstable|testing|unstable|sid)$/
            }
            function wanted(types, suites, components, n, i, list, ok) {
                ok = 0
                n = split(types, list, /[ \t]+/)
                for (i = 1; i <= n; i++) if (list[i] == "deb" || list[i] == "deb-src") ok = 1
                if (!ok) return 0
                ok = 0
                n = split(suites, list, /[ \t]+/)
                for (i = 1; i <= n; i++) if (debian_suite(list[i])) ok = 1
                if (!ok) return 0
                n = split(components, list, /[ \t]+/)
                for (i = 1; i <= n; i++) if (list[i] == "main") return 1
                return 0
            }
            function stanza_end(n, i, list) {
                if (tolower(field["enabled"]) != "no" && wanted(field["types"], field["suites"], field["components"])) {
                    n = split(field["uris"], list, /[ \t]+/)
                    for (i = 1; i <= n; i++) if (list[i] != "") print list[i]
                }
                delete field
                name = ""
            }
            deb822 && /^#/ { next }
            deb822 && /^[ \t]*$/ { stanza_end(); next }
            deb822 && /^[ \t]/ { if (name != "") field[name] = field[name] " " $0; next }
            deb822 {
                name = tolower(substr($0, 1, index($0, ":") - 1))
                field[name] = substr($0, index($0, ":") + 1)
                gsub(/^[ \t]+|[ \t]+$/, "", field[name])
                next
            }
            END { if (deb822) stanza_end() }
            # One-line entries: type [options] uri suite component...
            {
                sub(/#.*/, "")
                if ($0 ~ /^[ \t]*$/) next
                line = $0
                if (match(line, /\[[^]]*\]/)) line = substr(line, 1, RSTART - 1) " " substr(line, RSTART + RLENGTH)
                n = split(line, word, /[ \t]+/)
                first = word[1] == "" ? 2 : 1
                components = ""
                for (i = first + 3; i <= n; i++) components = components " " word[i]
                if (wanted(word[first], word[first + 2], components)) print word[first + 1]
            }' "$file" || return 1
    done
}

# A URI as a plain base URL, or nothing for one that curl and debootstrap
# cannot use: mirror+file: names a local list whose first entry is taken,
# mirror+http(s) and other transports (tor+, cdrom:) are left to apt.
debian_usable_uri() {
    local uri=$1 list
    case $uri in
    http://* | https://* | ftp://*) echo "${uri%/}" ;;
    mirror+file:*)
        list=${uri#mirror+file:}
        list=${list#//}
        [ -r "$list" ] || return 0
        uri=$(awk '!/^[ \t]*(#|$)/ {print $1; exit}' "$list")
        case $uri in http://* | https://* | ftp://*) echo "${uri%/}" ;; esac
        ;;
    esac
}

debian_mirror() {
    if [ -n "${MARROWGALE_DEBIAN_MIRROR:-}" ]; then
        echo "${MARROWGALE_DEBIAN_MIRROR%/}"
        return 0
    fi
    local uri usable seen=()
    while read -r uri; do
        usable=$(debian_usable_uri "$uri")
        if [ -n "$usable" ]; then
            echo "$usable"
            return 0
        fi
        seen+=("$uri")
    done < <(debian_source_uris)
    if [ ${#seen[@]} -gt 0 ]; then
        echo "apt's Debian archive entries (${seen[*]}) give no http(s) or ftp URL to download" \
            "from: set MARROWGALE_DEBIAN_MIRROR to a Debian mirror's base URL" >&2
    else
        echo "apt's sources (${debian_apt_etc:-/etc/apt}/sources.list, sources.list.d) name no" \
            "Debian archive (a deb entry of a Debian suite with component main): set" \
            "MARROWGALE_DEBIAN_MIRROR to a Debian mirror's base URL" >&2
    fi
    return 1
}

export_apt_proxy() {
    local http='' https=''
    eval "$(apt-config shell http Acquire::http::Proxy https Acquire::https::Proxy)"
    # apt's https goes through the http proxy unless one of its own is named.
    https=${https:-$http}
    if [ -n "$http" ] && [ "$http" != DIRECT ] && [ -z "${http_proxy:-}" ]; then
        export http_proxy=$http
    fi
    if [ -n "$https" ] && [ "$https" != DIRECT ] && [ -z "${https_proxy:-}" ]; then
        export https_proxy=$https
    fi
}
