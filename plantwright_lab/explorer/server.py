"""The explorer's command line: a Bokeh server for the page on this machine's loopback address."""

from __future__ import annotations

import argparse
import functools
import ipaddress
import logging
import os
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

from bokeh.application import Application
from bokeh.application.handlers.function import FunctionHandler
from bokeh.server.server import BaseServer, bind_sockets
from bokeh.server.tornado import BokehTornado
from bokeh.server.util import check_allowlist, create_hosts_allowlist
from bokeh.server.views.ws import WSHandler
from tornado.httpserver import HTTPServer
from tornado.httputil import HTTPServerRequest
from tornado.ioloop import IOLoop
from tornado.web import RequestHandler

from .page import ExplorerPage, build_page
from .work import BoundedPool

__all__ = ["ExplorerServer", "HostCheckedTornado", "main", "one_blas_thread", "served_hosts", "start_server"]

log = logging.getLogger(__name__)

LOOPBACK = "127.0.0.1"
DEFAULT_PORT = 5006
# Addresses that listen on every interface, the loopback included.
UNSPECIFIED = ("0.0.0.0", "::")
# The last line of bounded work: one page update (design, check, locus, step) takes tens of
# milliseconds; one that runs this long has met a case the lab does not bound, and its worker is
# stopped. Each worker may grow by this much beyond its imports.
UPDATE_TIME_LIMIT = 5.0
WORKER_MEMORY = 1 << 30
# One band of a map (ten rows of sixty targets) takes tens of milliseconds on a fourth-order loop.
MAP_TIME_LIMIT = 30.0
# A map is background work: its workers yield the cores to the updates people are dragging through.
MAP_NICENESS = 10


def _url_host(host: str) -> str:
    try:
        return f"[{host}]" if ipaddress.ip_address(host).version == 6 else host
    except ValueError:
        return host  # a name


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def served_hosts(host: str, port: int, allow_origins: Sequence[str] = ()) -> list[str]:
    """The `name:port` entries under which the server answers: the address it listens on, the
    loopback names when it listens there, and `allow_origins` (a name without a port means port 80,
    as a browser's Host header does). The same list checks the Host header and the websocket's
    Origin."""
    url_host = _url_host(host)
    hosts = [f"{url_host}:{port}"]
    if _is_loopback(host) or host in UNSPECIFIED:
        hosts += [f"{name}:{port}" for name in (LOOPBACK, "localhost")]
        if host in ("::", "::1"):
            hosts.append(f"[::1]:{port}")
    hosts += create_hosts_allowlist(list(allow_origins), port) if allow_origins else []
    return list(dict.fromkeys(name.lower() for name in hosts))


class _ForeignHost(RequestHandler):
    """The answer to a request that names a host this server does not serve: a short refusal,
    before any page (and so any session token) is made."""

    def prepare(self) -> None:
        self.set_status(403)
        self.set_header("Content-Type", "text/plain; charset=utf-8")
        self.finish("403: this server answers only under its own host names\n")


class _PromptWSHandler(WSHandler):
    """Bokeh's websocket with every frame sent at once. A message goes out as several frames
    (header, metadata, content); with Nagle's algorithm on, the second waits for the peer's
    acknowledgement of the first, which the peer delays by up to 40 ms: each answer to a drag
    would arrive tens of milliseconds late for no work at all."""

    def open(self) -> None:
        super().open()
        if self.ws_connection is not None:
            self.set_nodelay(True)


class HostCheckedTornado(BokehTornado):
    """Bokeh's application with the Host header checked before any handler runs.

    Bokeh checks a websocket's Origin but not the Host header, so a foreign page whose name
    resolves to this machine (DNS rebinding) would be served the page and its session token under
    its own name, and its websocket would pass the Origin check. Every request, page, resource and
    websocket alike, is routed to a refusal unless its Host is one of `hosts`.
    """

    def __init__(self, *args: Any, hosts: Sequence[str], **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.served_hosts = [name.lower() for name in hosts]

    def find_handler(self, request: HTTPServerRequest, **kwargs: Any) -> Any:
        # Tornado puts 127.0.0.1 in `request.host` when an HTTP/1.0 request has no Host header;
        # the header itself is what a browser sends and what is judged.
        host = request.headers.get("Host", "").strip().lower()
        if not host or not check_allowlist(host, self.served_hosts):
            log.warning("refusing a request for host %r: this server answers only under %s", host, self.served_hosts)
            return self.get_handler_delegate(request, _ForeignHost)
        delegate = super().find_handler(request, **kwargs)
        if getattr(delegate, "handler_class", None) is WSHandler:
            delegate.handler_class = _PromptWSHandler
        return delegate


@dataclass
class ExplorerServer:
    """A running explorer: the Bokeh server, its URL, and the worker pools its pages compute on."""

    server: BaseServer
    url: str
    updates: BoundedPool
    maps: BoundedPool

    def stop(self) -> None:
        self.server.stop()
        for pool in (self.updates, self.maps):
            pool.shutdown(wait=True, cancel_futures=True)


def update_workers() -> int:
    """Worker processes for page updates: one per core, at least two so that one session's long
    update leaves another a worker, at most four (an update is short; more only costs memory)."""
    return max(2, min(4, os.cpu_count() or 1))


def map_workers() -> int:
    """Worker processes for design maps: all cores but one, which stays for the event loop and
    the updates (a map is the one long computation a page asks for), at least one."""
    return max(1, (os.cpu_count() or 1) - 1)


def start_server(
    host: str = LOOPBACK,
    port: int = DEFAULT_PORT,
    allow_origins: Sequence[str] = (),
    on_page: Callable[[ExplorerPage], None] | None = None,
) -> ExplorerServer:
    """Binds the socket, starts the server on the current IOLoop and returns it with its URL.
    `on_page` hears of each page the server makes, one per browser session.

    Port 0 takes a free port; the URL names the one bound. The server answers only under the
    address it is served on (and `localhost` for the loopback), plus `allow_origins`, both in the
    Host header of every request and in the websocket's Origin: the one keeps a page whose name
    rebinds to this machine from getting a session, the other keeps other sites' pages from
    driving a local server through the visitor's browser.
    """
    sockets, bound = bind_sockets(host, port)
    pools: list[BoundedPool] = []
    try:
        hosts = served_hosts(host, bound, allow_origins)
        updates = BoundedPool(update_workers(), UPDATE_TIME_LIMIT, memory_headroom=WORKER_MEMORY, name="update")
        pools.append(updates)
        maps = BoundedPool(
            map_workers(), MAP_TIME_LIMIT, memory_headroom=WORKER_MEMORY, name="map", niceness=MAP_NICENESS
        )
        pools.append(maps)
        make_page = functools.partial(build_page, executor=updates, map_executor=maps, on_page=on_page)
        application = Application(FunctionHandler(make_page))
        url = f"http://{_url_host(host)}:{bound}/"
        tornado_app = HostCheckedTornado(
            {"/": application}, hosts=hosts, extra_websocket_origins=hosts, absolute_url=url
        )
        http = HTTPServer(tornado_app)
        http.add_sockets(sockets)
    except BaseException:
        for sock in sockets:
            sock.close()
        for pool in pools:
            pool.shutdown(wait=False, cancel_futures=True)
        raise
    server = BaseServer(IOLoop.current(), tornado_app, http)
    server.start()
    return ExplorerServer(server, url, updates, maps)


def one_blas_thread() -> None:
    """Limits NumPy's and SciPy's BLAS to one thread in this process.

    The page's linear algebra works on matrices of a dozen rows, where BLAS threads gain nothing;
    on a machine whose cores are busy they wait for a core at every call. Measured on two cores,
    each kept busy by another process: one update of the DC servo's fourth-order loop took a median
    130 ms with NumPy's default BLAS threads and 43 ms with one (9 ms either way on idle cores).
    """
    # SciPy's linear algebra loads its own BLAS: import it first, so that the limit reaches it too.
    import scipy.linalg  # type: ignore[import-untyped]  # noqa: F401
    from threadpoolctl import threadpool_limits  # type: ignore[import-untyped]

    threadpool_limits(limits=1, user_api="blas")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m plantwright_lab.explorer",
        description="Serve the plantwright explorer: pick a target pole in the browser and see the "
        "controller designed, checked and drawn. Opens no browser; open the printed URL.",
    )
    parser.add_argument(
        "--port", type=int, default=DEFAULT_PORT, help=f"port to listen on (default {DEFAULT_PORT}; 0 picks a free one)"
    )
    parser.add_argument(
        "--host",
        default=None,
        help=f"address to listen on (default {LOOPBACK}, this machine only); any other "
        "address lets other machines use the explorer, without authentication",
    )
    parser.add_argument(
        "--allow-origin",
        action="append",
        default=[],
        metavar="HOST[:PORT]",
        help="a further host name under which browsers may open the page, such as "
        "the machine's name when listening on 0.0.0.0 (repeatable)",
    )
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    if not 0 <= args.port <= 65535:
        print(f"error: --port must be between 0 and 65535, not {args.port}", file=sys.stderr)
        return 2
    host = LOOPBACK if args.host is None else args.host
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    one_blas_thread()
    try:
        running = start_server(host, args.port, args.allow_origin)
    except OSError as error:
        hint = "; pass --port 0 for a free port" if args.port else ""
        print(f"error: cannot listen on {host}:{args.port}: {error.strerror or error}{hint}", file=sys.stderr)
        return 1
    if args.host is not None and not _is_loopback(host):
        print(
            f"warning: listening on {host}, not only on this machine: anyone who can reach "
            f"this address can use the explorer (it has no authentication)",
            file=sys.stderr,
            flush=True,
        )
    print(f"plantwright explorer: {running.url}", flush=True)
    try:
        running.server.io_loop.start()
    except KeyboardInterrupt:
        print("stopped", flush=True)
    finally:
        running.stop()
    return 0
