"""tests/lib/debian.sh, the scripts' one way to Debian packages and to the
Debian archive: which mirror it reads from apt's sources, and what it asks
apt-get to do (run against a stand-in apt-get that records its calls)."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

LIBRARY = pathlib.Path(__file__).parent / "lib" / "debian.sh"
BASH = shutil.which("bash")

pytestmark = pytest.mark.skipif(
    not sys.platform.startswith("linux") or BASH is None,
    reason="the library is for Debian-like Linux machines, run by bash",
)

DEBIAN_12 = 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nID=debian\nVERSION_CODENAME=bookworm\n'
UBUNTU = "ID=ubuntu\nID_LIKE=debian\nVERSION_CODENAME=jammy\n"

SECURITY_STANZA = """\
Types: deb
URIs: http://security.mirror.test/debian-security
Suites: bookworm-security
Components: main
"""

# Each case: {file under etc/apt: text}, os-release, the URL expected, or None
# for "no usable Debian source".
MIRROR_CASES = {
    "deb822, the security stanza first": (
        {
            "sources.list.d/debian.sources": SECURITY_STANZA
            + "\n# the main archive\nTypes: deb\nURIs: http://main.mirror.test/debian\n"
            "Suites: bookworm bookworm-updates\nComponents: main\n"
        },
        DEBIAN_12,
        "http://main.mirror.test/debian",
    ),
    "deb822, a disabled stanza, then one with lower-case fields and a trailing slash": (
        {
            "sources.list.d/debian.sources": "Enabled: no\nTypes: deb\n"
            "URIs: http://disabled.mirror.test/debian\nSuites: bookworm\nComponents: main\n\n"
            "types: deb-src deb\nuris: https://main.mirror.test/debian/\n"
            "suites: bookworm\ncomponents: contrib main\n"
        },
        DEBIAN_12,
        "https://main.mirror.test/debian",
    ),
    "deb822, URIs on a continuation line": (
        {
            "sources.list.d/debian.sources": "Types: deb\nURIs:\n http://first.mirror.test/debian\n"
            " http://second.mirror.test/debian\nSuites: bookworm\nComponents: main\n"
        },
        DEBIAN_12,
        "http://first.mirror.test/debian",
    ),
    "a third party's repository, named before Debian's": (
        {
            "sources.list.d/a-docker.sources": "Types: deb\nURIs: https://docker.test/linux/debian\n"
            "Suites: bookworm\nComponents: stable\n",
            "sources.list.d/b-nodesource.list": "deb https://node.test/node nodistro main\n",
            "sources.list.d/c-pgdg.list": "deb http://pg.test/pub bookworm-pgdg main\n",
            "sources.list.d/debian.sources": "Types: deb\nURIs: http://main.mirror.test/debian\n"
            "Suites: bookworm\nComponents: main\n",
        },
        DEBIAN_12,
        "http://main.mirror.test/debian",
    ),
    "sources.list, options in brackets, comments, the security line first": (
        {
            "sources.list": "# deb http://commented.mirror.test/debian bookworm main\n"
            "deb http://security.mirror.test/debian-security bookworm-security main\n"
            "deb-src [ arch=amd64 signed-by=/usr/share/keyrings/k.gpg ] "
            "http://main.mirror.test/debian/ bookworm main contrib # a comment\n"
        },
        DEBIAN_12,
        "http://main.mirror.test/debian",
    ),
    "sources.list before sources.list.d": (
        {
            "sources.list": "deb http://first.mirror.test/debian bookworm main\n",
            "sources.list.d/debian.sources": "Types: deb\nURIs: http://second.mirror.test/debian\n"
            "Suites: bookworm\nComponents: main\n",
        },
        DEBIAN_12,
        "http://first.mirror.test/debian",
    ),
    "files that apt does not read are ignored": (
        {
            "sources.list.d/old.list.disabled": "deb http://off.mirror.test/debian bookworm main\n",
            "sources.list.d/debian.list": "deb http://main.mirror.test/debian bookworm main\n",
        },
        DEBIAN_12,
        "http://main.mirror.test/debian",
    ),
    "unstable named on a machine that is not Debian": (
        {"sources.list": "deb http://main.mirror.test/debian unstable main\n"},
        UBUNTU,
        "http://main.mirror.test/debian",
    ),
    "mirror+file: its list's first entry": (
        {
            "sources.list": "deb mirror+file:{etc}/mirrors.txt bookworm main\n",
            "mirrors.txt": "# mirrors\nhttp://listed.mirror.test/debian\tpriority:1\n"
            "http://other.mirror.test/debian\n",
        },
        DEBIAN_12,
        "http://listed.mirror.test/debian",
    ),
    "mirror+http only: nothing to download from": (
        {"sources.list": "deb mirror+http://mirrors.test/list.txt bookworm main\n"},
        DEBIAN_12,
        None,
    ),
    "Ubuntu's archive is not Debian's": (
        {"sources.list": "deb http://archive.ubuntu.test/ubuntu jammy main restricted\n"},
        UBUNTU,
        None,
    ),
    "no sources at all": ({}, DEBIAN_12, None),
    "deb822, only the security and updates suites: no archive": (
        {
            "sources.list.d/debian.sources": SECURITY_STANZA
            + "\nTypes: deb\nURIs: http://updates.mirror.test/debian\n"
            "Suites: bookworm-updates stable-updates\nComponents: main\n"
        },
        DEBIAN_12,
        None,
    ),
}
# A -security or -updates suite holds only the packages changed since the
# release, on the machine's release or on a rolling one: never the archive.
MIRROR_CASES.update(
    {
        f"sources.list, {suite} first": (
            {
                "sources.list": f"deb http://refused.mirror.test/debian {suite} main\n"
                "deb http://main.mirror.test/debian bookworm main\n"
            },
            DEBIAN_12,
            "http://main.mirror.test/debian",
        )
        for suite in ("bookworm-updates", "stable-security", "stable-updates", "testing-security")
    }
)


def bash(script, *, env=None, timeout=60):
    return subprocess.run(
        [BASH, "-c", f'. "$0"\n{script}', str(LIBRARY)],
        capture_output=True,
        text=True,
        env=env,
        timeout=timeout,
        check=False,
    )


def apt_etc(tmp_path, files, os_release):
    etc = tmp_path / "etc-apt"
    (etc / "sources.list.d").mkdir(parents=True)
    for name, text in files.items():
        (etc / name).write_text(text.replace("{etc}", str(etc)), encoding="utf-8")
    (tmp_path / "os-release").write_text(os_release, encoding="utf-8")
    return f'debian_apt_etc="{etc}" debian_os_release="{tmp_path / "os-release"}"'


def environment(**extra):
    env = {k: v for k, v in os.environ.items() if k != "MARROWGALE_DEBIAN_MIRROR"}
    env.update(extra)
    return env


@pytest.mark.parametrize(
    ("files", "os_release", "expected"), MIRROR_CASES.values(), ids=MIRROR_CASES
)
def test_the_mirror_is_read_from_apt_sources(tmp_path, files, os_release, expected):
    result = bash(f"{apt_etc(tmp_path, files, os_release)}\ndebian_mirror", env=environment())
    if expected is None:
        assert result.returncode == 1
        assert result.stdout == ""
        assert "MARROWGALE_DEBIAN_MIRROR" in result.stderr
    else:
        assert (result.returncode, result.stdout, result.stderr) == (0, expected + "\n", "")


def test_the_variable_overrides_apt_sources(tmp_path):
    setup = apt_etc(tmp_path, MIRROR_CASES["no sources at all"][0], DEBIAN_12)
    result = bash(
        f"{setup}\ndebian_mirror",
        env=environment(MARROWGALE_DEBIAN_MIRROR="http://override.mirror.test/debian/"),
    )
    assert (result.returncode, result.stdout) == (0, "http://override.mirror.test/debian\n")


# A stand-in apt-get: it records each call, and reports the lists' lock held
# by another process as many times as the file "held" says.
FAKE_APT_GET = textwrap.dedent("""\
    #!/bin/sh
    echo "$*" >>"$(dirname "$0")/calls"
    held=$(cat "$(dirname "$0")/held" 2>/dev/null || echo 0)
    if [ "$held" -gt 0 ]; then
        echo $((held - 1)) >"$(dirname "$0")/held"
        echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)"
        echo "E: Unable to lock directory /var/lib/apt/lists/"
        exit 100
    fi
    for argument in "$@"; do
        case $argument in present-*) touch "$(dirname "$0")/installed-$argument" ;; esac
    done
""")


@pytest.fixture
def fake_apt(tmp_path):
    """A folder, first on PATH, with the stand-in apt-get and an `id` of root."""
    folder = tmp_path / "bin"
    folder.mkdir()
    (folder / "apt-get").write_text(FAKE_APT_GET, encoding="utf-8")
    (folder / "id").write_text("#!/bin/sh\necho 0\n", encoding="utf-8")
    for tool in ("apt-get", "id"):
        (folder / tool).chmod(0o755)
    return folder


def calls(folder):
    path = folder / "calls"
    return path.read_text(encoding="utf-8").splitlines() if path.exists() else []


def test_only_the_missing_packages_are_installed_at_once(fake_apt):
    # present-* packages create the probed file; "sh" is there already.
    script = (
        f"ensure_debian_packages step sh=dash '{fake_apt}/installed-present-a*=present-a' "
        f"'{fake_apt}/installed-present-b=present-b' '{fake_apt}/installed-present-a=present-a'"
    )
    result = bash(script, env=environment(PATH=f"{fake_apt}:{os.environ['PATH']}"))
    assert result.returncode == 0, result.stderr
    lock = "-q -o DPkg::Lock::Timeout=900"
    assert calls(fake_apt) == [
        f"{lock} update",
        f"{lock} install -y --no-install-recommends present-a present-b",
    ]
    assert result.stdout.startswith("step: installed present-a present-b in ")
    assert result.stdout.count("\n") == 1


def test_nothing_is_run_when_every_probe_is_there(fake_apt):
    result = bash(
        f"ensure_debian_packages step sh=dash '{LIBRARY}=x' '{LIBRARY.parent}/*.sh=y'",
        env=environment(PATH=f"{fake_apt}:{os.environ['PATH']}"),
    )
    assert (result.returncode, result.stdout, result.stderr, calls(fake_apt)) == (0, "", "", [])


def test_a_package_still_missing_after_the_install_fails(fake_apt):
    result = bash(
        f"ensure_debian_packages step '{fake_apt}/never-made=never'",
        env=environment(PATH=f"{fake_apt}:{os.environ['PATH']}"),
    )
    assert result.returncode == 1
    assert f"{fake_apt}/never-made is still missing after installing never" in result.stderr


def test_a_held_lists_lock_is_waited_for(fake_apt):
    (fake_apt / "held").write_text("1", encoding="utf-8")
    result = bash(
        "debian_lock_retry_seconds=0\n"
        f"ensure_debian_packages step '{fake_apt}/installed-present-a=present-a'",
        env=environment(PATH=f"{fake_apt}:{os.environ['PATH']}"),
    )
    assert result.returncode == 0, result.stderr
    assert [call.split()[-1] for call in calls(fake_apt)] == ["update", "update", "present-a"]
    assert result.stdout.endswith(", after waiting for the package manager's lock\n")


def test_a_lock_held_past_the_timeout_is_named(fake_apt):
    # Released after three tries: a run that ignored its timeout would go on.
    (fake_apt / "held").write_text("3", encoding="utf-8")
    result = bash(
        "debian_lock_retry_seconds=0\n"
        f"ensure_debian_packages step '{fake_apt}/installed-present-a=present-a'",
        env=environment(PATH=f"{fake_apt}:{os.environ['PATH']}", MARROWGALE_APT_LOCK_TIMEOUT="0"),
    )
    assert result.returncode == 1
    assert "/var/lib/apt/lists/lock" in result.stderr
    assert "still held apt's or dpkg's lock" in result.stderr
    assert len(calls(fake_apt)) == 1


def test_check_only_names_what_is_missing_without_installing(fake_apt):
    result = bash(
        "check_debian_packages step sh=dash /no/such/file=pkg-a /no/such/other=pkg-a"
        " no-such-command=pkg-b",
        env=environment(PATH=f"{fake_apt}:{os.environ['PATH']}"),
    )
    assert result.returncode == 2
    assert result.stderr == (
        "step: missing /no/such/file /no/such/other no-such-command: "
        "install the Debian packages pkg-a pkg-b\n"
    )
    assert calls(fake_apt) == []


def test_a_missing_package_needs_root(fake_apt):
    (fake_apt / "id").write_text("#!/bin/sh\necho 1000\n", encoding="utf-8")
    result = bash(
        f"ensure_debian_packages step '{fake_apt}/installed-present-a=present-a'",
        env=environment(PATH=f"{fake_apt}:{os.environ['PATH']}"),
    )
    assert result.returncode == 2
    assert "installing the Debian packages present-a needs root" in result.stderr
    assert calls(fake_apt) == []


@pytest.mark.skipif(shutil.which("apt-config") is None, reason="apt-config: apt's machines only")
@pytest.mark.parametrize(
    ("settings", "before", "expected"),
    [
        (
            'Acquire::http::Proxy "http://proxy.test:3128";',
            None,
            "http://proxy.test:3128 http://proxy.test:3128",
        ),
        (
            'Acquire::http::Proxy "http://proxy.test:3128"; '
            'Acquire::https::Proxy "http://secure.test:3129";',
            None,
            "http://proxy.test:3128 http://secure.test:3129",
        ),
        ('Acquire::http::Proxy "http://proxy.test:3128";', "http://mine.test:1", None),
        ('Acquire::http::Proxy "DIRECT";', None, "-unset- -unset-"),
        ("", None, "-unset- -unset-"),
    ],
    ids=["http only", "both", "the caller's own kept", "direct", "none"],
)
def test_apt_proxy_is_handed_on(tmp_path, settings, before, expected):
    # This file alone: not the machine's apt.conf.d, which may name a proxy.
    (tmp_path / "parts").mkdir()
    config = tmp_path / "apt.conf"
    config.write_text(
        f'Dir::Etc::parts "{tmp_path}/parts"; Dir::Etc::main "/dev/null"; {settings}\n',
        encoding="utf-8",
    )
    env = environment(APT_CONFIG=str(config))
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        env.pop(name, None)
    if before:
        env["http_proxy"] = env["https_proxy"] = before
        expected = f"{before} {before}"
    result = bash('export_apt_proxy\necho "${http_proxy--unset-} ${https_proxy--unset-}"', env=env)
    assert (result.returncode, result.stdout, result.stderr) == (0, expected + "\n", "")
