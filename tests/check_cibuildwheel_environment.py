"""The environment of each hosted wheel build, as cibuildwheel evaluates it from
pyproject.toml (run by .ci/run with cibuildwheel's Python): warnings are
errors, pip takes constraints.txt in the build and the tests, and each macOS
wheel keeps its deployment target.

On macOS and Windows cibuildwheel evaluates the environment in the project
folder, as here; in the Linux container the project is at /project.
"""

import os
import pathlib
import sys

from cibuildwheel.options import CommandLineArguments, compute_options

ROOT = pathlib.Path(__file__).parent.parent
CONSTRAINTS = ROOT / "constraints.txt"
PLATFORMS = {
    "win_amd64": ("windows", CONSTRAINTS, {}),
    "manylinux_x86_64": ("linux", "/project/constraints.txt", {}),
    "manylinux_aarch64": ("linux", "/project/constraints.txt", {}),
    "macosx_x86_64": ("macos", CONSTRAINTS, {"MACOSX_DEPLOYMENT_TARGET": "10.15"}),
    "macosx_arm64": ("macos", CONSTRAINTS, {"MACOSX_DEPLOYMENT_TARGET": "11.0"}),
}
BUILDS = {
    f"{python}-{platform}": settings
    for python in ("cp310", "cp311", "cp312", "cp313", "cp314", "cp315", "cp314t", "cp315t")
    for platform, settings in PLATFORMS.items()
}

os.chdir(ROOT)
failures = []
for identifier, (platform, constraints, extra) in BUILDS.items():
    arguments = CommandLineArguments.defaults()
    arguments.platform = platform
    options = compute_options(platform=platform, command_line_arguments=arguments, env={})
    environment = options.build_options(identifier).environment
    actual = environment.as_dictionary(prev_environment={"PATH": os.environ["PATH"]})
    del actual["PATH"]
    expected = {
        "SKBUILD_CMAKE_DEFINE": "CMAKE_COMPILE_WARNING_AS_ERROR=ON",
        "PIP_CONSTRAINT": str(constraints),
        **extra,
    }
    print(f"{identifier}: {actual}")
    if actual != expected:
        failures.append(f"{identifier}: expected {expected}")
sys.exit("\n".join(failures) or None)
