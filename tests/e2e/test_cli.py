"""The command table: which texts go to which stream with which exit status."""

import pytest

from conftest import VERSION

DEV_BUILD = "cmake -B build-dev -DVORN_DEV=ON && cmake --build build-dev --target vorn-dev"

USAGE = (
    "usage: vorn [command]\n"
    "\n"
    "With no command, vorn runs the gateway (configured by environment variables).\n"
    "\n"
    "commands:\n"
    "  check [path]   validate a gateway config (default: $CONFIG_PATH) and the\n"
    "                 files it references, without serving traffic\n"
    "  version        print the build information\n"
    f"  dev [path]     open the API designer (dev builds only: {DEV_BUILD})\n"
)


@pytest.mark.parametrize("args", [["help"], ["-h"], ["--help"], ["help", "extra", "args"]])
def test_help_on_stdout(vorn, args):
    r = vorn.run(*args)
    assert (r.rc, r.out, r.err) == (0, USAGE, "")


# Requests for help written differently, and anything else, are unknown commands.
@pytest.mark.parametrize("args", [["HELP"], ["-help"], ["Version"], ["serve"], [""], ["check-config"]])
def test_unknown_command_usage_on_stderr(vorn, args):
    r = vorn.run(*args)
    assert (r.rc, r.out, r.err) == (2, "", USAGE)


@pytest.mark.parametrize("args", [["dev"], ["dev", "examples/minimal.json"]])
def test_dev_notice(vorn, args):
    r = vorn.run(*args)
    assert r.rc == 2
    assert r.out == ""
    assert r.err == ("vorn dev: this is the runtime build, which doesn't include the designer.\n"
                     f"Build the dev binary with: {DEV_BUILD}\n")


def test_version(vorn, vorn_binary):
    r = vorn.run("version")
    assert r.rc == 0 and r.err == ""
    lines = r.out.splitlines()
    assert r.out.endswith("\n")
    assert lines[0] == f"vorn {VERSION}"
    record = [line.split("\t") for line in lines[1:]]
    assert all(len(fields) >= 2 and all(fields) for fields in record), record
    by_kind = {}
    for fields in record:
        by_kind.setdefault(fields[0], []).append(fields[1:])
    assert by_kind["compiler"][0][0].startswith("GNU ")
    assert by_kind["path"] == [[str(vorn_binary.resolve())]]
    assert by_kind["mod"] == [["vorn", VERSION]]
    settings = dict(f[0].split("=", 1) for f in by_kind["build"])
    assert settings["CMAKE_BUILD_TYPE"]
    assert len(settings["vcs.revision"]) in (40, len("unknown"))
