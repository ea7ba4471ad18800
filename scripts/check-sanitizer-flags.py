#!/usr/bin/env python3
"""Fails unless every compile and every link that building TARGET in the build tree BUILD_DIR
runs carries each of the SANITIZERS (comma-separated), as ninja would run them.

    check-sanitizer-flags.py BUILD_DIR SANITIZERS [TARGET]
"""
import os
import re
import shlex
import shutil
import subprocess
import sys


def cache_value(build_dir, name):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(rf"{name}:\w+=(.*)", line.rstrip("\n"))
            if m:
                return m.group(1)
    return ""


def sanitizers_of(words):
    """The sanitizers a command line turns on, later flags overriding earlier ones."""
    on = set()
    for w in words:
        m = re.match(r"-f(no-)?sanitize=(.*)", w)
        if m:
            names = set(m.group(2).split(","))
            on = on - names if m.group(1) else on | names
    return on


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__.strip())
    build_dir, wanted = sys.argv[1], set(sys.argv[2].split(","))
    # A tree configured again with -DCMAKE_CXX_COMPILER=clang++-19 keeps the bare name in its cache.
    compilers = {os.path.realpath(shutil.which(p) or p) for p in
                 (cache_value(build_dir, "CMAKE_CXX_COMPILER"), cache_value(build_dir, "CMAKE_C_COMPILER")) if p}
    listing = subprocess.run(["ninja", "-C", build_dir, "-t", "commands", *sys.argv[3:]],
                             check=True, capture_output=True, text=True).stdout
    counts = {"compile": 0, "link": 0}
    lacking = []
    for line in listing.splitlines():
        # CMake chains a link with its pre- and post-steps: ": && c++ ... && :".
        for part in line.split("&&"):
            words = shlex.split(part)
            while words and os.path.basename(words[0]) == "ccache":
                words = words[1:]
            if not words or os.path.realpath(words[0]) not in compilers:
                continue
            kind = "compile" if "-c" in words else "link"
            counts[kind] += 1
            missing = wanted - sanitizers_of(words)
            if missing:
                out = words[words.index("-o") + 1] if "-o" in words else part.strip()[:120]
                lacking.append(f"{kind} of {out} lacks -fsanitize={','.join(sorted(missing))}")
    for kind, n in counts.items():
        if n == 0:
            lacking.append(f"no {kind} command found in {build_dir}")
    if lacking:
        print("\n".join(lacking[:20]), file=sys.stderr)
        sys.exit(f"{build_dir}: {len(lacking)} commands without their sanitizers")
    print(f"{build_dir}: {counts['compile']} compiles and {counts['link']} links carry -fsanitize={','.join(sorted(wanted))}")


main()
