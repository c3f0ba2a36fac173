"""The explorer's command line: where it listens, what it says, and what it serves."""

import asyncio
import base64
import hashlib
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import urllib.request
from pathlib import Path

import browser as b
import pytest

b.need("plantwright_lab")
b.need("bokeh")


def listening_addresses(port):
    """The local addresses of the TCP sockets listening on `port`, from the kernel's own table."""
    found = []
    for table, width in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
        path = Path(table)
        if not path.exists():
            continue
        for line in path.read_text().splitlines()[1:]:
            fields = line.split()
            address, hex_port = fields[1].split(":")
            if int(hex_port, 16) == port and fields[3] == "0A":  # 0A: LISTEN
                if width == 8:
                    found.append(socket.inet_ntop(socket.AF_INET, bytes.fromhex(address)[::-1]))
                else:
                    words = bytes.fromhex(address)
                    found.append(
                        socket.inet_ntop(socket.AF_INET6, b"".join(words[i : i + 4][::-1] for i in range(0, 16, 4)))
                    )
    return found


@pytest.fixture(scope="module")
def server():
    running = b.Server()
    yield running
    running.stop()


def test_listens_on_the_loopback_only_and_says_where(server):
    assert server.first_line == f"plantwright explorer: http://127.0.0.1:{server.port}/"
    if not Path("/proc/net/tcp").exists():
        pytest.skip("no /proc/net/tcp to read the listening address from")
    assert listening_addresses(server.port) == ["127.0.0.1"]
    assert "warning" not in server.stderr


def test_serves_its_own_javascript(server):
    # Everything the page loads comes from this server: it works offline, with no CDN.
    with urllib.request.urlopen(server.url, timeout=b.HANG_GUARD) as response:
        page = response.read().decode()
    sources = re.findall(r'<(?:script|link)\b[^>]*\b(?:src|href)="([^"]+)"', page)
    assert any("bokeh.min.js" in source for source in sources), sources
    for source in sources:
        assert source.startswith("/") and not source.startswith("//"), source
        with urllib.request.urlopen(f"http://127.0.0.1:{server.port}{source}", timeout=b.HANG_GUARD) as response:
            assert response.status == 200 and len(response.read()) > 1000, source


def test_refuses_websockets_from_other_sites(server):
    # A page on another site must not drive the local server through the visitor's browser.
    from tornado.httpclient import HTTPClientError, HTTPRequest
    from tornado.websocket import websocket_connect

    async def connect(origin):
        request = HTTPRequest(
            f"ws://127.0.0.1:{server.port}/ws", headers={"Origin": origin}, request_timeout=b.HANG_GUARD
        )
        try:
            connection = await websocket_connect(request)
        except HTTPClientError as error:
            return error.code
        connection.close()
        return 101

    assert asyncio.run(connect("http://example.invalid")) == 403
    b.wait_for(
        lambda: "Refusing websocket connection from Origin 'http://example.invalid'" in server.stderr,
        "the server's log of the refusal",
    )


# -- the Host header: a page whose name rebinds to this machine gets neither page nor session ----------
TOKEN = re.compile(r'"token"\s*:\s*"([^"]+)"')
WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def raw_request(port, path, headers):
    """(status, headers, body) of a GET whose headers are exactly `headers`, Host included: what a
    browser sends when another name resolves to this machine. The body of a 101 is not read."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=b.HANG_GUARD)
    try:
        connection.putrequest("GET", path, skip_host=True, skip_accept_encoding=True)
        for name, value in headers.items():
            connection.putheader(name, value)
        connection.endheaders()
        response = connection.getresponse()
        body = "" if response.status == 101 else response.read().decode("utf-8", "replace")
        return response.status, response.headers, body
    finally:
        connection.close()


def page_token(port, host):
    status, _, body = raw_request(port, "/", {"Host": host})
    assert status == 200, (status, body[:200])
    tokens = TOKEN.findall(body)
    assert tokens, "the page carries no session token"
    return tokens[0]


def websocket_handshake(port, host, origin, token):
    """The status of a hand-written websocket upgrade with this Host, Origin and session token."""
    key = base64.b64encode(os.urandom(16)).decode()
    status, headers, _ = raw_request(
        port,
        "/ws",
        {
            "Host": host,
            "Origin": origin,
            "Upgrade": "websocket",
            "Connection": "Upgrade",
            "Sec-WebSocket-Key": key,
            "Sec-WebSocket-Version": "13",
            "Sec-WebSocket-Protocol": f"bokeh, {token}",
        },
    )
    if status == 101:
        accept = base64.b64encode(hashlib.sha1((key + WEBSOCKET_GUID).encode()).digest()).decode()
        assert headers["Sec-WebSocket-Accept"] == accept
    return status


# Names the server serves under, as a browser writes them; `{port}` is the server's.
GOOD_HOSTS = ["127.0.0.1:{port}", "localhost:{port}", "LocalHost:{port}"]
# Names it must refuse: a rebound name, lookalikes, the right name on another port, no port (80).
FOREIGN_HOSTS = [
    "evil.example:{port}",
    "127.0.0.1.evil.example:{port}",
    "localhost.evil.example:{port}",
    "127.0.0.1:{other}",
    "localhost",
    "127.0.0.1",
    "[::1]:{port}",
    "",
]
# Every path that could hand out a session token, and a plain resource.
PATHS = ["/", "/?bokeh-session-id=abc", "/autoload.js?bokeh-autoload-element=x", "/static/js/bokeh.min.js"]


def hosts(template, port):
    return template.format(port=port, other=port + 1 if port < 65535 else port - 1)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("host", FOREIGN_HOSTS)
def test_a_foreign_host_gets_no_page(server, host, path):
    status, _, body = raw_request(server.port, path, {"Host": hosts(host, server.port)})
    assert status == 403, (status, body[:200])
    assert body == "403: this server answers only under its own host names\n"


def test_a_request_without_host_gets_no_page(server):
    # HTTP/1.0 may omit Host; Tornado then stands in 127.0.0.1 for it, which must not pass.
    with socket.create_connection(("127.0.0.1", server.port), timeout=b.HANG_GUARD) as connection:
        connection.sendall(b"GET / HTTP/1.0\r\n\r\n")
        reply = b""
        while chunk := connection.recv(65536):
            reply += chunk
    assert re.match(rb"HTTP/1\.[01] 403 ", reply) and b"token" not in reply, reply[:300]


@pytest.mark.parametrize("host", GOOD_HOSTS)
def test_its_own_hosts_get_the_page(server, host):
    assert page_token(server.port, hosts(host, server.port))


@pytest.mark.parametrize(
    "host, origin, status",
    [
        ("127.0.0.1:{port}", "http://127.0.0.1:{port}", 101),
        ("localhost:{port}", "http://localhost:{port}", 101),
        # a rebound name: the page's origin and the Host agree, and both are foreign
        ("evil.example:{port}", "http://evil.example:{port}", 403),
        # either one foreign is enough
        ("evil.example:{port}", "http://127.0.0.1:{port}", 403),
        ("127.0.0.1:{port}", "http://evil.example:{port}", 403),
        ("127.0.0.1:{other}", "http://127.0.0.1:{other}", 403),
    ],
)
def test_websocket_handshakes_check_host_and_origin(server, host, origin, status):
    # A valid token from a page fetched under the server's own name: the refusal must not
    # depend on the attacker lacking one.
    token = page_token(server.port, f"127.0.0.1:{server.port}")
    assert websocket_handshake(server.port, hosts(host, server.port), hosts(origin, server.port), token) == status


def test_allow_origin_adds_a_host():
    other = b.Server("--allow-origin", "explorer.test:8080")
    try:
        assert page_token(other.port, "explorer.test:8080")
        token = page_token(other.port, f"localhost:{other.port}")
        assert websocket_handshake(other.port, "explorer.test:8080", "http://explorer.test:8080", token) == 101
        assert raw_request(other.port, "/", {"Host": "explorer.test:8081"})[0] == 403
        assert raw_request(other.port, "/", {"Host": f"evil.example:{other.port}"})[0] == 403
    finally:
        other.stop()


def run(*arguments):
    return subprocess.run(
        [sys.executable, "-m", "plantwright_lab.explorer", *arguments],
        cwd=b.ROOT,
        capture_output=True,
        text=True,
        timeout=b.HANG_GUARD,
    )


def test_another_host_is_announced():
    other = b.Server("--host", "0.0.0.0")
    try:
        assert other.first_line == f"plantwright explorer: http://0.0.0.0:{other.port}/"
        b.wait_for(lambda: "warning:" in other.stderr)
        assert "listening on 0.0.0.0, not only on this machine" in other.stderr
        assert "no authentication" in other.stderr
    finally:
        other.stop()


def test_a_port_in_use_is_refused_with_a_hint():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = run("--port", str(port))
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith(f"error: cannot listen on 127.0.0.1:{port}: ")
    assert result.stderr.rstrip().endswith("pass --port 0 for a free port")


def test_a_port_out_of_range_is_refused():
    result = run("--port", "70000")
    assert result.returncode == 2 and "between 0 and 65535" in result.stderr


def test_importing_the_lab_does_not_import_the_web_library():
    code = (
        "import sys, plantwright_lab; print(sorted(m for m in sys.modules if m.split('.')[0] in ('bokeh', 'tornado')))"
    )
    result = subprocess.run(
        [sys.executable, "-c", code], cwd=b.ROOT, capture_output=True, text=True, timeout=b.HANG_GUARD
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


# A Bokeh message goes out as several websocket frames. With Nagle's algorithm on, each frame after
# the first waits for the peer's acknowledgement, which the peer may delay by 40 ms: a drag's answer
# would arrive that much later for no work at all.
PROMPT_FRAMES = """
import asyncio, gc, json, socket, threading
from bokeh.client import pull_session
from plantwright_lab.explorer.server import start_server

started, stop = threading.Event(), threading.Event()
box = {}

def serve():
    async def run():
        box["server"] = start_server("127.0.0.1", 0)
        started.set()
        while not stop.is_set():
            await asyncio.sleep(0.01)
        box["server"].stop()
    asyncio.run(run())

thread = threading.Thread(target=serve)
thread.start()
started.wait(60)
session = pull_session(url=box["server"].url)
options = []
for handler in gc.get_objects():
    stream = getattr(getattr(handler, "ws_connection", None), "stream", None)
    if type(handler).__name__.endswith("WSHandler") and stream is not None and stream.socket is not None:
        options.append(stream.socket.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY))
session.close()
stop.set()
thread.join(60)
print(json.dumps(options))
"""


def test_the_websocket_sends_each_frame_at_once():
    code, stdout, stderr = b.run_limited(PROMPT_FRAMES, timeout=b.HANG_GUARD, memory=4 << 30)
    assert code == 0, stderr[-3000:]
    options = json.loads(stdout.splitlines()[-1])
    assert options and all(options), options
