"""The monitoring examples (examples/monitoring/): every metric, and every label value a
selector names, in the Grafana dashboard's queries and the Prometheus alert rules exists in a
real scrape of vorn after the events that make the series appear (answers of each class, a
retry, authentication and rate-limit rejections, an identity provider that cannot be reached).
Where promtool is installed, the rules and the dashboard's queries are also checked by it."""

import json
import re
import shutil
import subprocess

import pytest
import requests

from conftest import REPO
from gateway_proc import gateway, refused_port  # noqa: F401  (fixture)
from upstream import upstream  # noqa: F401  (fixture)

MONITORING = REPO / "examples/monitoring"
# Series that Prometheus itself adds to every scrape.
PROMETHEUS_OWN = {"up", "scrape_duration_seconds", "scrape_samples_scraped"}
KEYWORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "and", "or", "unless", "bool",
            "offset", "inf", "nan"}
IDENT = r"[a-zA-Z_:][a-zA-Z0-9_:]*"


def grafana_to_promql(expr):
    return expr.replace("$__rate_interval", "5m").replace('"$route"', '".*"')


def dashboard_exprs():
    dash = json.loads((MONITORING / "grafana-dashboard.json").read_text())
    return [grafana_to_promql(t["expr"]) for p in dash["panels"] for t in p.get("targets", [])]


def rule_exprs():
    """The rules' expressions (the file is simple YAML: `expr:` inline or as a `|` block)."""
    out, block = [], None
    for line in (MONITORING / "alerts.yml").read_text().splitlines():
        m = re.match(r"^(\s*)expr:\s*(.*)$", line)
        if block is not None:
            if line.strip() and len(line) - len(line.lstrip()) > block[0]:
                block[1].append(line.strip())
                continue
            out.append(" ".join(block[1]))
            block = None
        if m:
            if m.group(2) == "|":
                block = (len(m.group(1)), [])
            else:
                out.append(m.group(2))
    if block:
        out.append(" ".join(block[1]))
    return out


def used(expr):
    """(metric names, [(metric, label, op, value)]) that a PromQL expression reads."""
    matchers = []
    for name, body in re.findall(rf"({IDENT})\s*\{{([^}}]*)\}}", expr):
        for label, op, value in re.findall(rf"({IDENT})\s*(=~|!~|!=|=)\s*\"([^\"]*)\"", body):
            matchers.append((name, label, op, value))
    rest = re.sub(r"\{[^}]*\}|\[[^\]]*\]|\"[^\"]*\"", " ", expr)
    rest = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", rest)
    names = {n for n in re.findall(rf"(?<![\w.])({IDENT})\b(?!\s*\()", rest) if n not in KEYWORDS}
    return names, matchers


def scrape(text):
    """{metric: [labels dict]} of a Prometheus text exposition."""
    series = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.match(rf"({IDENT})(?:\{{(.*)\}})? ", line)
        assert m, line
        labels = dict(re.findall(rf"({IDENT})=\"((?:[^\"\\\\]|\\\\.)*)\"", m.group(2) or ""))
        series.setdefault(m.group(1), []).append(labels)
    return series


def test_parser_reads_names_and_matchers():
    names, matchers = used('histogram_quantile(0.99, sum by (route, le) (rate(a_bucket{code="5xx",r=~"x|y"}[5m])))'
                           ' / on (route) b_total > 0.1 and up{job="vorn"} == 0 unless delta(c[10m]) > 0')
    assert names == {"a_bucket", "b_total", "up", "c"}
    assert matchers == [("a_bucket", "code", "=", "5xx"), ("a_bucket", "r", "=~", "x|y"), ("up", "job", "=", "vorn")]


@pytest.fixture
def scraped(gateway, upstream):
    dead = refused_port()
    apikey = "k" * 32
    gw = gateway({
        "consumers": [{"name": "demo", "api_keys": [apikey]}],
        "identity_providers": [{"name": "corp", "issuer": f"http://127.0.0.1:{refused_port()}", "allow_http": True,
                                "timeout": "1s"}],
        "services": [{
            # The dead target fails and the request is retried on the live one.
            "name": "app", "targets": [f"http://127.0.0.1:{dead}", upstream.url], "retries": 2,
            "routes": [
                {"name": "open", "paths": ["/echo", "/status"]},
                {"name": "keyed", "paths": ["/count"],
                 "plugins": [{"name": "auth", "config": {"auth": {"type": "apikey", "consumers": ["demo"]}}}]},
                {"name": "limited", "paths": ["/bytes"],
                 "plugins": [{"name": "rate-limiting", "config": {"minute": 1, "limit_by": "ip"}}]},
            ]}],
    })
    s = requests.Session()
    codes = [s.get(gw.url + p).status_code
             for p in ["/echo", "/echo", "/status?code=500", "/count", "/bytes", "/bytes", "/nowhere"]]
    assert codes == [200, 200, 500, 401, 200, 429, 404]
    r = s.get(gw.admin_url + "/metrics")
    assert r.status_code == 200
    return scrape(r.text)


def test_every_series_of_the_dashboard_and_the_rules_exists(scraped):
    exprs = [("dashboard", e) for e in dashboard_exprs()] + [("alerts.yml", e) for e in rule_exprs()]
    assert len(exprs) >= 30
    missing = []
    for where, expr in exprs:
        names, matchers = used(expr)
        assert names, expr
        for n in names - PROMETHEUS_OWN:
            if n not in scraped:
                missing.append(f"{where}: {n} in {expr}")
        for name, label, op, value in matchers:
            if name in PROMETHEUS_OWN:
                continue
            values = {labels.get(label) for labels in scraped.get(name, [])}
            if op == "=":
                ok = value in values
            elif op == "=~":
                ok = any(v is not None and re.fullmatch(value, v) for v in values)
            else:
                ok = True
            if not ok:
                missing.append(f"{where}: {name}{{{label}{op}\"{value}\"}} matches nothing in {sorted(values, key=str)}")
    assert not missing, "\n".join(missing)
    # The events above made the counters move, so the queries are about live series.
    assert any(l["route"] == "app/open" and l["code"] == "5xx" for l in scraped["vorn_requests_total"])


def test_promtool_accepts_the_rules_and_the_dashboard_queries(tmp_path):
    promtool = shutil.which("promtool")
    if not promtool:
        pytest.skip("promtool is not on this machine")
    # The dashboard's queries as recording rules, so that promtool parses each one.
    records = ["groups:", "  - name: dashboard", "    rules:"]
    for i, e in enumerate(dashboard_exprs()):
        records += [f"      - record: dashboard:query{i}", f"        expr: {json.dumps(e)}"]
    (tmp_path / "dashboard.yml").write_text("\n".join(records) + "\n")
    for f in (MONITORING / "alerts.yml", tmp_path / "dashboard.yml"):
        p = subprocess.run([promtool, "check", "rules", str(f)], capture_output=True, text=True, timeout=60)
        assert p.returncode == 0, p.stdout + p.stderr
