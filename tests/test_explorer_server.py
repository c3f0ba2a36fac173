"""The explorer's command line: where it listens, what it says, and what it serves."""

import asyncio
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
