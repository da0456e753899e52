"""The processes the end-to-end tests start, handled one way: a clean environment (plus the
sanitizer options), both streams read line by line in the background, waiting for a line,
the JSON log records, and a stop that escalates from SIGTERM to SIGKILL and fails the test
when a sanitizer reported anything. Also the one polling wait the tests share.

    from procs import ManagedProcess, wait_until, binary_path

    p = ManagedProcess([str(binary_path("http_testserver")), "--h2c"], name="http_testserver")
    p.wait_line(lambda l: l.startswith("listening "))
    p.wait_line("handler GET /x", stream="stderr")   # a text is found anywhere in a line
    wait_until(lambda: p.count("closed", stream="stderr") == 2, timeout=5)
    p.stop()

Only the process started here is ever signalled or killed.
"""

import json
import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
PASS_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def binary_path(name="vorn", override=None):
    """The gateway binary ($VORN_BIN, default build/vorn), or the test tool `name` beside it;
    the environment variable `override`, when set, names the tool's path directly."""
    if override and os.environ.get(override):
        return Path(os.environ[override])
    vorn = Path(os.environ.get("VORN_BIN") or "build/vorn")
    if not vorn.is_absolute():
        vorn = REPO / vorn
    return vorn if name == "vorn" else vorn.parent / name


def base_env(env=None):
    """The environment a started process gets: the sanitizer options and what `env` names."""
    full = {k: os.environ[k] for k in PASS_THROUGH if k in os.environ}
    full.update(env or {})
    return full


def wait_until(pred, timeout=10, interval=0.02, what="condition"):
    """Polls pred() until it returns something true and returns that; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what} not reached within {timeout}s")
        time.sleep(interval)


def _matcher(pattern_or_pred):
    if callable(pattern_or_pred):
        return pattern_or_pred
    if isinstance(pattern_or_pred, re.Pattern):
        return lambda l: pattern_or_pred.search(l) is not None
    return lambda l: pattern_or_pred in l


class ManagedProcess:
    """A started command: .proc, .lines (stdout) and .err_lines (stderr), each without the
    line end and appended as they arrive."""

    def __init__(self, cmd, env=None, cwd=None, name=None):
        self.name = name or Path(cmd[0]).name
        self.proc = subprocess.Popen([str(c) for c in cmd], env=base_env(env), cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self.err_lines = []
        self._cond = threading.Condition()
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self.err_lines), daemon=True)]
        for t in self._readers:
            t.start()

    def _read(self, stream, into):
        for raw in stream:
            with self._cond:
                into.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _stream(self, stream):
        return {"stdout": self.lines, "stderr": self.err_lines}[stream]

    def output(self):
        """Both streams so far, for failure messages."""
        with self._cond:
            return "\n".join(self.lines + self.err_lines)

    def stderr(self):
        with self._cond:
            return "".join(l + "\n" for l in self.err_lines)

    def wait_line(self, pattern_or_pred, timeout=10, stream="stdout"):
        """The first line of `stream` that matches: a predicate, a compiled regex, or a text
        found anywhere in the line. Fails after `timeout`, or soon after the process exits."""
        match = _matcher(pattern_or_pred)
        lines = self._stream(stream)
        deadline = time.monotonic() + timeout
        exited = None  # when the process was first seen gone (its last lines may still come)
        with self._cond:
            seen = 0
            while True:
                for l in lines[seen:]:
                    if match(l):
                        return l
                seen = len(lines)
                now = time.monotonic()
                if self.proc.poll() is not None:
                    exited = exited or now
                if now >= deadline or (exited is not None and now - exited > 0.5):
                    raise AssertionError(f"{self.name}: no matching {stream} line "
                                         f"({'exited' if exited else f'after {timeout}s'}):\n"
                                         + "\n".join(self.lines + self.err_lines)[-8000:])
                self._cond.wait(min(deadline - now, 0.2))

    def count(self, pattern_or_pred, stream="stdout"):
        """How many lines of `stream` match so far."""
        match = _matcher(pattern_or_pred)
        with self._cond:
            return sum(1 for l in self._stream(stream) if match(l))

    def records(self, msg=None):
        """The JSON records on stdout (the log), those with this "msg" when one is given."""
        with self._cond:
            recs = [json.loads(l) for l in self.lines if l.startswith("{")]
        return [r for r in recs if msg is None or r.get("msg") == msg]

    def signal(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def wait(self, timeout=10):
        """Waits for the exit (and the last lines); the exit code."""
        rc = self.proc.wait(timeout=timeout)
        for t in self._readers:
            t.join(5)
        return rc

    def stop(self, grace=15):
        """SIGTERM, then SIGKILL after `grace` seconds; the exit code. Safe to call twice.
        Fails the test when a sanitizer reported anything (a sanitizer build runs the same tests)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # The last lines may still be on their way through the readers.
        for t in self._readers:
            t.join(5)
        for s in (self.proc.stdout, self.proc.stderr):
            if s and not any(t.is_alive() for t in self._readers):
                s.close()
        err = self.stderr()
        for mark in SANITIZER_MARKS:
            if mark in err:
                pytest.fail(f"sanitizer report from {self.name}:\n{err[max(0, err.index(mark) - 200):][:4000]}")
        return self.proc.returncode
