"""Writes zig's stub of macOS's libSystem (a text-based stub, given as the
argument) to standard output in the form LLVM 14's ld64.lld reads: without
the arm64e.x1 targets, which it rejects, and with arm64 named wherever only
arm64e is, since an arm64 bundle binds to the same symbols."""

import re
import sys

TARGETS = re.compile(r"targets:(\s*)\[([^\]]*)\]")


def rewrite(match):
    targets = [t.strip() for t in match.group(2).split(",") if t.strip()]
    kept = [t for t in targets if not t.startswith("arm64e.x1-")]
    for target in list(kept):
        twin = target.replace("arm64e-", "arm64-", 1)
        if target.startswith("arm64e-") and twin not in kept:
            kept.append(twin)
    return f"targets:{match.group(1)}[ {', '.join(kept)} ]"


with open(sys.argv[1], encoding="utf-8") as stub:
    sys.stdout.write(TARGETS.sub(rewrite, stub.read()))
