"""The Debian package: cpack on the already built tree (no rebuild), its contents and control
data, the packaged binary and configuration, and the systemd unit (checked with
systemd-analyze where the machine has it)."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

from procs import REPO, binary_path

EXPECTED = [
    "./usr/bin/vorn",
    "./etc/vorn/gateway.json",
    "./usr/lib/systemd/system/vorn.service",
    "./usr/share/doc/vorn/README.md",
    "./usr/share/doc/vorn/configuration.md",
    "./usr/share/doc/vorn/admin.md",
    "./usr/share/doc/vorn/getting-started.md",
    "./usr/share/doc/vorn/running-in-production.md",
    "./usr/share/doc/vorn/examples/gateway.json",
    "./usr/share/doc/vorn/examples/monitoring/grafana-dashboard.json",
    "./usr/share/doc/vorn/examples/monitoring/alerts.yml",
    "./usr/share/doc/vorn/swagger-ui/LICENSE",
    "./usr/share/doc/vorn/swagger-ui/NOTICE",
]


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, check=True, **kw).stdout


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """The .deb built from the binary's build directory, and the tree it unpacks to."""
    build = binary_path().parent
    if not (build / "CPackConfig.cmake").is_file():
        pytest.fail(f"{build} is not a configured build directory")
    out = tmp_path_factory.mktemp("package")
    run("cpack", "--config", str(build / "CPackConfig.cmake"), "-B", str(out))
    debs = list(out.glob("vorn_*.deb"))
    assert len(debs) == 1, debs
    root = out / "root"
    run("dpkg-deb", "-x", str(debs[0]), str(root))
    return debs[0], root


def unit_settings(text):
    settings = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


def default_seconds(name):
    """A process setting's default from docs/configuration.md, in seconds ("5s" -> 5)."""
    row = re.search(rf"^\| `{name}` \| `(\d+)s` \|", (REPO / "docs/configuration.md").read_text(), re.M)
    assert row, name
    return int(row.group(1))


def test_package_contents_and_control(package):
    deb, root = package
    listing = {line.split()[-1] for line in run("dpkg-deb", "-c", str(deb)).splitlines()}
    missing = [p for p in EXPECTED if p not in listing]
    assert not missing, f"missing from the package: {missing}"
    assert not [p for p in listing if "/keys/" in p or "/usr/local/" in p]
    assert run("dpkg-deb", "-f", str(deb), "Version").strip() == "1.0.0~alpha.4"
    depends = run("dpkg-deb", "-f", str(deb), "Depends")
    for lib in ("libssl3", "libnghttp2-14", "libfmt9", "libc6"):
        assert lib in depends, depends
    # The configuration is the operator's: dpkg keeps local changes on upgrade.
    ctrl = root.parent / "control"
    run("dpkg-deb", "-e", str(deb), str(ctrl))
    assert (ctrl / "conffiles").read_text().split() == ["/etc/vorn/gateway.json"]


def test_packaged_binary_runs_and_its_configuration_checks(package):
    _, root = package
    vorn = root / "usr/bin/vorn"
    assert "1.0.0-alpha.4" in run(str(vorn), "version")
    conf = root / "etc/vorn/gateway.json"
    assert "ok" in run(str(vorn), "check", str(conf))
    # MemoryDenyWriteExecute in the unit: the stack must not be executable.
    stack = [l for l in run("readelf", "-lW", str(vorn)).splitlines() if "GNU_STACK" in l]
    assert stack and "RWE" not in stack[0], stack


def test_unit(package, tmp_path):
    _, root = package
    text = (root / "usr/lib/systemd/system/vorn.service").read_text()
    s = unit_settings(text)
    one = {k: v[-1] for k, v in s.items()}
    assert one["ExecStart"] == "/usr/bin/vorn"
    assert one["ExecStartPre"] == "/usr/bin/vorn check"
    assert "CONFIG_PATH=/etc/vorn/gateway.json" in s["Environment"]
    assert one["ExecReload"] == "/bin/kill -HUP $MAINPID"
    assert one["KillSignal"] == "SIGTERM"
    stop = int(one["TimeoutStopSec"].removesuffix("s"))
    assert stop > default_seconds("DRAIN_DELAY") + default_seconds("SHUTDOWN_TIMEOUT")
    for key, value in [("DynamicUser", "yes"), ("AmbientCapabilities", "CAP_NET_BIND_SERVICE"),
                       ("CapabilityBoundingSet", "CAP_NET_BIND_SERVICE"), ("NoNewPrivileges", "yes"),
                       ("ProtectSystem", "strict"), ("ProtectHome", "yes"), ("PrivateTmp", "yes"),
                       ("PrivateDevices", "yes"), ("MemoryDenyWriteExecute", "yes")]:
        assert one.get(key) == value, key
    assert "@system-service" in s["SystemCallFilter"]
    assert set(one["RestrictAddressFamilies"].split()) >= {"AF_INET", "AF_INET6"}

    analyze = shutil.which("systemd-analyze")
    if not analyze:
        pytest.skip("systemd-analyze is not on this machine")
    # verify wants the unit's programs to exist: point it at the unpacked binary.
    unit = tmp_path / "vorn.service"
    unit.write_text(text.replace("/usr/bin/vorn", str(root / "usr/bin/vorn")))
    p = subprocess.run([analyze, "verify", "--man=no", str(unit)], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0 and not p.stderr.strip(), p.stderr
