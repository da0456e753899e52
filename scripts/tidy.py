#!/usr/bin/python3
"""Runs clang-tidy-19 with the checkout's .clang-tidy over every translation unit in src/ and
fails on any finding. Uses the compile commands and the dependency lists of a configured and
built Ninja build directory.

Usage: scripts/tidy.sh [build-dir]   (default build)
Environment: TIDY_FILTER (a regular expression) checks only the units whose path matches;
TIDY_JOBS sets the parallelism (default: the number of cores); VORN_TIDY_CACHE the
result cache (default $HOME/.cache/vorn-tidy, "off" to check every unit).

A clean unit is remembered under a hash of the tidy version, the .clang-tidy file, the unit's
compile command and the contents of every file the unit includes (the dependency list Ninja
recorded when it compiled the unit): only units whose text changed are checked again. Units
with findings are never remembered.
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TIDY = os.environ.get("CLANG_TIDY", "clang-tidy-19")


def units(build):
    """(source file, directory, output) of every unit under src/."""
    out = []
    for e in json.loads((build / "compile_commands.json").read_text()):
        f = e["file"]
        if not f.startswith(str(ROOT / "src") + "/") or not f.endswith(".cpp"):
            continue
        output = e.get("output")
        if output is None:
            args = e.get("arguments") or shlex.split(e["command"])
            output = args[args.index("-o") + 1]
        out.append((f, e["directory"], output, e.get("command") or shlex.join(e["arguments"])))
    return out


def ninja_deps(build):
    """Object file -> the files Ninja recorded as its inputs."""
    text = subprocess.run(["ninja", "-C", str(build), "-t", "deps"], capture_output=True, text=True,
                          check=True).stdout
    deps, cur = {}, None
    for line in text.splitlines():
        m = re.match(r"^(\S.*?): #deps", line)
        if m:
            cur = deps.setdefault(m.group(1), [])
        elif line.startswith("    ") and cur is not None:
            cur.append(line.strip())
    return deps


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build")
    if not build.is_absolute():
        build = ROOT / build
    if not (build / "compile_commands.json").exists():
        sys.exit(f"tidy: {build}/compile_commands.json missing: configure and build first")
    cache_env = os.environ.get("VORN_TIDY_CACHE", str(Path.home() / ".cache" / "vorn-tidy"))
    cache = None if cache_env == "off" else Path(cache_env)
    if cache:
        cache.mkdir(parents=True, exist_ok=True)
    version = subprocess.run([TIDY, "--version"], capture_output=True, text=True, check=True).stdout
    salt = hashlib.sha256((version + (ROOT / ".clang-tidy").read_text()).encode()).hexdigest()
    deps = ninja_deps(build) if cache else {}
    memo = {}

    def file_hash(path):
        if path not in memo:
            p = Path(path) if os.path.isabs(path) else build / path
            try:
                memo[path] = hashlib.sha256(p.read_bytes()).hexdigest()
            except OSError:
                memo[path] = "missing"
        return memo[path]

    def portable(text):
        return text.replace(str(build), "<build>").replace(str(ROOT), "<root>")

    todo, cached = [], 0
    only = re.compile(os.environ.get("TIDY_FILTER", ""))
    for f, d, output, command in units(build):
        if not only.search(f):
            continue
        key = None
        if cache:
            listed = deps.get(output)
            if listed:  # a unit Ninja has not compiled yet is always checked
                # Paths hashed relative to the checkout, so that clones elsewhere (CI's) share entries.
                h = hashlib.sha256((salt + portable(command)).encode())
                for dep in [f, *listed]:
                    h.update(portable(dep).encode() + b"\0" + file_hash(dep).encode())
                key = h.hexdigest()
                if (cache / key).exists():
                    cached += 1
                    continue
        todo.append((f, key))

    def check(item):
        f, key = item
        r = subprocess.run([TIDY, "-p", str(build), "--quiet", f], capture_output=True, text=True)
        out = r.stdout + r.stderr
        clean = r.returncode == 0 and "warning:" not in out and "error:" not in out
        if clean and key:
            (cache / key).touch()
        return f, clean, out

    start = time.monotonic()
    jobs = int(os.environ.get("TIDY_JOBS", os.cpu_count() or 2))
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for f, clean, out in pool.map(check, todo):
            if not clean:
                failed += 1
                print(out, end="")
    total = len(todo) + cached
    print(f"tidy: {total} units, {cached} unchanged since a clean check, {len(todo)} checked in "
          f"{time.monotonic() - start:.0f} s", file=sys.stderr)
    if failed:
        sys.exit(f"tidy: findings in {failed} units above (fix them, or NOLINT(check): reason for a false positive)")


if __name__ == "__main__":
    main()
