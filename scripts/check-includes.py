#!/usr/bin/env python3
"""Checks that includes follow the module order: a file in src/<module>/ (or its unit tests in
tests/<module>/) may include only its own module and the modules it depends on.

The order is read from the `vorn_module(<name> DEPS ...)` lines of CMakeLists.txt, so the
check and the link graph cannot drift apart: a module may use what it links (directly or
through its dependencies), nothing above it and nothing beside it. Relative includes count
for the module folder they land in.

Usage: scripts/check-includes.py [repository root]   (exit 1 on a violation)
"""
import pathlib
import re
import sys

MODULE_RE = re.compile(r"^\s*vorn_module\(\s*(\w+)(?:\s+DEPS\s+([^)]*))?\)?", re.M)
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def module_deps(cmake_text):
    """Each module's direct module dependencies, in CMakeLists.txt's order."""
    deps = {}
    for m in MODULE_RE.finditer(cmake_text):
        names = (m.group(2) or "").split()
        deps[m.group(1)] = [n[len("vorn_"):] for n in names if n.startswith("vorn_")]
    return deps


def reachable(deps):
    """Each module with every module below it (its dependencies' dependencies too)."""
    out = {}

    def walk(mod, seen):
        for d in deps.get(mod, []):
            if d not in seen:
                seen.add(d)
                walk(d, seen)
        return seen

    for mod in deps:
        out[mod] = walk(mod, {mod})
    return out


def target_module(root, path, inc, modules):
    """The module an include reaches: "<module>/..." names a header under src/; a relative
    include ("../obs/recording_sink.h", as tests use for shared test helpers) reaches the
    module whose src/ or tests/ folder it lands in. None for anything else (system and
    third-party headers, test support folders that are not modules)."""
    if inc.startswith("."):
        try:
            rel = (path.parent / inc).resolve().relative_to(root.resolve())
        except ValueError:
            return None
        parts = rel.parts
        if len(parts) >= 3 and parts[0] in ("src", "tests") and parts[1] in modules:
            return parts[1]
        return None
    head = inc.split("/", 1)[0]
    return head if "/" in inc and head in modules else None


def violations(root, allowed):
    modules = set(allowed)
    for top in ("src", "tests"):
        for mod in sorted(modules):
            base = root / top / mod
            if not base.is_dir():
                continue
            for path in sorted(base.rglob("*")):
                if path.suffix not in (".h", ".cpp"):
                    continue
                text = path.read_text(encoding="utf-8", errors="replace")
                for m in INCLUDE_RE.finditer(text):
                    inc = m.group(1)
                    head = target_module(root, path, inc, modules)
                    if head is not None and head not in allowed[mod]:
                        line = text.count("\n", 0, m.start()) + 1
                        yield (f'{path.relative_to(root)}:{line}: {mod} includes "{inc}", but {head} '
                               f"is not below {mod} (allowed: {', '.join(sorted(allowed[mod]))})")


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    deps = module_deps((root / "CMakeLists.txt").read_text(encoding="utf-8"))
    if not deps:
        print("check-includes: no vorn_module(...) lines found in CMakeLists.txt", file=sys.stderr)
        return 2
    found = list(violations(root, reachable(deps)))
    for v in found:
        print(v, file=sys.stderr)
    if found:
        print(f"check-includes: {len(found)} include(s) against the module order", file=sys.stderr)
        return 1
    print(f"check-includes: {len(deps)} modules, includes follow the module order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
