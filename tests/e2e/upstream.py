"""A real upstream service for end-to-end tests: aiohttp on 127.0.0.1 (port 0) in a background
thread with its own event loop, recording every request it receives.

    from upstream import upstream          # a fixture: a started Upstream, stopped at teardown

    def test_x(upstream):                  # Upstream(ssl_context=ctx).start() serves TLS
        upstream.route("/hi", lambda req: web.Response(text="hi"))   # handlers may be async
        ... send requests to upstream.url (through a proxy) ...
        assert upstream.requests[-1].headers["X-Forwarded-For"] == "127.0.0.1"
        assert len(upstream.peer_ports()) == 1                       # one upstream connection

Built-in routes (replaceable with .route):
  /headers             JSON {method, path, raw_path, query, headers: [[name, value]...]}
  /echo                the request body back (streamed), Content-Type kept
  /count               reads the body, answers JSON {bytes, trailers?}; no body kept in memory
  /bytes?n=N[&chunked=1][&chunk=SIZE]   N bytes of "x" (Content-Length unless chunked=1);
                       notes "sent /bytes N" once written
  /slow?chunks=N&ms=M  N chunks of "chunk i\\n", M ms apart (chunked)
  /sleep?ms=M          answers "slept" after M ms (a slow response head)
  /hang                never answers; records "closed /hang" in .events once the client is gone
  /sse?events=N[&hold=1]  text/event-stream; event i+1 is sent only after .open_gate("sse-<i>"),
                       with hold=1 event 0 only after .open_gate("sse--1")
  /status?code=N       an empty answer with that status
  /ws                  WebSocket echo
  /upgrade-refused     426 Upgrade Required with a small body

Everything runs on the upstream's own loop; the test thread talks to it through the
thread-safe helpers (.route, .open_gate, .wait_for, .requests, .events).
"""

import asyncio
import socket
import threading
import time
from dataclasses import dataclass, field

import pytest
from aiohttp import WSMsgType, web


@dataclass
class Seen:
    """One request as the upstream saw it."""
    method: str
    path: str
    raw_path: str  # path and query as sent
    query: str
    headers: list  # [(name, value)] in order, as received
    peer_port: int
    version: str = "1.1"
    extra: dict = field(default_factory=dict)

    def header(self, name, default=None):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return default

    def header_all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]


class Upstream:
    def __init__(self, ssl_context=None):
        self.ssl_context = ssl_context  # serve TLS with this server context
        self.requests = []  # Seen, in arrival order
        self.events = []    # free-form notes from handlers ("closed /hang")
        self._routes = {}
        self._gates = {}
        self._cond = threading.Condition()
        self._loop = asyncio.new_event_loop()
        self._runner = None
        self.port = None
        self.host = "127.0.0.1"
        for path, h in (("/headers", self._headers), ("/echo", self._echo), ("/count", self._count),
                        ("/bytes", self._bytes), ("/slow", self._slow), ("/sleep", self._sleep),
                        ("/hang", self._hang), ("/sse", self._sse), ("/status", self._status),
                        ("/ws", self._ws), ("/upgrade-refused", self._upgrade_refused)):
            self._routes[path] = h
        self._thread = threading.Thread(target=self._run, daemon=True)

    # ---- life cycle ----

    def start(self):
        started = threading.Event()
        self._started = started
        self._thread.start()
        if not started.wait(10):
            raise RuntimeError("upstream did not start")
        return self

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(self._serve())
        self._started.set()
        self._loop.run_forever()

    async def _serve(self):
        # A large client_max_size is irrelevant here: bodies are read as streams.
        app = web.Application()
        app.router.add_route("*", "/{tail:.*}", self._dispatch)
        self._runner = web.AppRunner(app, handle_signals=False, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, self.host, 0, ssl_context=self.ssl_context)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    def stop(self):
        if not self._thread.is_alive():
            return
        fut = asyncio.run_coroutine_threadsafe(self._runner.cleanup(), self._loop)
        try:
            fut.result(10)
        except Exception:
            pass
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)

    @property
    def url(self):
        return f"{'https' if self.ssl_context else 'http'}://{self.host}:{self.port}"

    @property
    def addr(self):
        return f"{self.host}:{self.port}"

    # ---- test-side helpers (any thread) ----

    def route(self, path, handler):
        """Serves `path` (exact match) with handler(request) -> response (sync or async)."""
        self._routes[path] = handler

    def peer_ports(self):
        """The client ports of the connections requests arrived on (one per connection)."""
        with self._cond:
            return {r.peer_port for r in self.requests}

    def note(self, text):
        with self._cond:
            self.events.append(text)
            self._cond.notify_all()

    def wait_for(self, cond, timeout=10, what="condition"):
        """Waits until cond(self) holds (re-checked whenever a request or event arrives)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not cond(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"upstream: {what} not reached in {timeout}s; events {self.events}")
                self._cond.wait(min(left, 0.2))

    def open_gate(self, name):
        """Lets a handler waiting in gate(name) go on."""
        self._loop.call_soon_threadsafe(lambda: self._gate(name).set())

    # ---- handler-side helpers (upstream loop) ----

    def _gate(self, name):
        if name not in self._gates:
            self._gates[name] = asyncio.Event()
        return self._gates[name]

    async def gate(self, name, timeout=20):
        await asyncio.wait_for(self._gate(name).wait(), timeout)

    async def _dispatch(self, request):
        peer = request.transport.get_extra_info("peername") if request.transport else None
        seen = Seen(method=request.method, path=request.path, raw_path=request.raw_path,
                    query=request.query_string, headers=[(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers],
                    peer_port=peer[1] if peer else 0,
                    version=f"{request.version.major}.{request.version.minor}")
        request["seen"] = seen
        with self._cond:
            self.requests.append(seen)
            self._cond.notify_all()
        h = self._routes.get(request.path)
        if h is None:
            return web.Response(status=404, text="no route\n")
        r = h(request)
        if asyncio.iscoroutine(r):
            r = await r
        return r

    # ---- built-in routes ----

    async def _headers(self, request):
        s = request["seen"]
        return web.json_response({"method": s.method, "path": s.path, "raw_path": s.raw_path, "query": s.query,
                                  "headers": [[k, v] for k, v in s.headers]})

    async def _echo(self, request):
        resp = web.StreamResponse()
        if request.content_type:
            resp.content_type = request.content_type
        await resp.prepare(request)
        async for chunk in request.content.iter_any():
            await resp.write(chunk)
        await resp.write_eof()
        return resp

    async def _count(self, request):
        n = 0
        async for chunk in request.content.iter_chunked(1 << 20):
            n += len(chunk)
        out = {"bytes": n}
        # aiohttp drops request trailers; the raw tail is not reachable, so only the count.
        return web.json_response(out)

    async def _bytes(self, request):
        n = int(request.query.get("n", "0"))
        size = int(request.query.get("chunk", str(1 << 20)))
        block = b"x" * min(size, max(n, 1))
        resp = web.StreamResponse()
        resp.content_type = "application/octet-stream"
        if request.query.get("chunked") == "1":
            resp.enable_chunked_encoding()
        else:
            resp.content_length = n
        await resp.prepare(request)
        # aiohttp's stream responses would send the body to HEAD too.
        left = 0 if request.method == "HEAD" else n
        while left > 0:
            k = min(left, len(block))
            await resp.write(block[:k])
            left -= k
        await resp.write_eof()
        self.note(f"sent {request.path} {n}")
        return resp

    async def _slow(self, request):
        chunks = int(request.query.get("chunks", "3"))
        ms = int(request.query.get("ms", "50"))
        resp = web.StreamResponse()
        resp.content_type = "text/plain"
        resp.enable_chunked_encoding()
        await resp.prepare(request)
        for i in range(chunks):
            if i:
                await asyncio.sleep(ms / 1000)
            await resp.write(f"chunk {i}\n".encode())
        await resp.write_eof()
        return resp

    async def _sleep(self, request):
        await asyncio.sleep(int(request.query.get("ms", "1000")) / 1000)
        return web.Response(text="slept\n")

    async def _hang(self, request):
        try:
            # aiohttp cancels the handler when the client connection closes; the transport
            # check covers versions that do not.
            while request.transport is not None and not request.transport.is_closing():
                await asyncio.sleep(0.02)
        finally:
            self.note(f"closed {request.path}")
        return web.Response(text="late\n")

    async def _sse(self, request):
        n = int(request.query.get("events", "3"))
        resp = web.StreamResponse()
        resp.content_type = "text/event-stream"
        resp.headers["Cache-Control"] = "no-cache"
        await resp.prepare(request)
        for i in range(n):
            if i or request.query.get("hold") == "1":
                await self.gate(f"sse-{i - 1}")
            self.note(f"sse sent {i}")
            await resp.write(f"id: {i}\ndata: event {i}\n\n".encode())
        await resp.write_eof()
        return resp

    async def _status(self, request):
        return web.Response(status=int(request.query.get("code", "200")))

    async def _ws(self, request):
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        async for msg in ws:
            if msg.type == WSMsgType.TEXT:
                await ws.send_str(msg.data)
            elif msg.type == WSMsgType.BINARY:
                await ws.send_bytes(msg.data)
        self.note("ws closed")
        return ws

    async def _upgrade_refused(self, request):
        return web.Response(status=426, text="upgrade refused\n", headers={"Upgrade": "other"})


@pytest.fixture
def upstream():
    u = Upstream().start()
    yield u
    u.stop()


class ScriptedUpstream:
    """A plain-socket upstream for answers aiohttp cannot give (broken framing, early answers,
    trailers): every connection runs `script(sock, record)` in a thread of its own, where
    `record(x)` appends to .results (call it before answering, so a client never outruns it)."""

    def __init__(self, script):
        self.script = script
        self.results = []
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.addr = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.url = "http://" + self.addr
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        with c:
            c.settimeout(10)
            try:
                self.script(c, self.results.append)
            except (OSError, AssertionError):  # the peer went away or sent something short
                pass

    def close(self):
        self.sock.close()


@pytest.fixture
def scripted():
    """A factory of ScriptedUpstream, closed at teardown."""
    made = []

    def factory(script):
        u = ScriptedUpstream(script)
        made.append(u)
        return u

    yield factory
    for u in made:
        u.close()
