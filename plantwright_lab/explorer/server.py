"""The explorer's command line: a Bokeh server for the page on this machine's loopback address."""

from __future__ import annotations

import argparse
import ipaddress
import logging
import sys
from collections.abc import Sequence

from bokeh.application import Application
from bokeh.application.handlers.function import FunctionHandler
from bokeh.server.server import BaseServer, bind_sockets
from bokeh.server.tornado import BokehTornado
from bokeh.server.util import create_hosts_allowlist
from tornado.httpserver import HTTPServer
from tornado.ioloop import IOLoop

from .page import build_page

__all__ = ["main", "one_blas_thread", "start_server"]

LOOPBACK = "127.0.0.1"
DEFAULT_PORT = 5006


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


def start_server(
    host: str = LOOPBACK, port: int = DEFAULT_PORT, allow_origins: Sequence[str] = ()
) -> tuple[BaseServer, str]:
    """Binds the socket, starts the server on the current IOLoop and returns it with its URL.

    Port 0 takes a free port; the URL names the one bound. Browsers may open the page only from
    the address it is served on (and `localhost` for the loopback), plus `allow_origins`: the
    check on the websocket's Origin keeps other sites' pages from driving a local server.
    """
    sockets, bound = bind_sockets(host, port)
    try:
        url_host = _url_host(host)
        origins = [f"{url_host}:{bound}"]
        if host == LOOPBACK:
            origins.append(f"localhost:{bound}")
        origins += create_hosts_allowlist(list(allow_origins), bound) if allow_origins else []
        application = Application(FunctionHandler(build_page))
        url = f"http://{url_host}:{bound}/"
        tornado_app = BokehTornado({"/": application}, extra_websocket_origins=origins, absolute_url=url)
        http = HTTPServer(tornado_app)
        http.add_sockets(sockets)
    except BaseException:
        for sock in sockets:
            sock.close()
        raise
    server = BaseServer(IOLoop.current(), tornado_app, http)
    server.start()
    return server, url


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
        server, url = start_server(host, args.port, args.allow_origin)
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
    print(f"plantwright explorer: {url}", flush=True)
    try:
        server.io_loop.start()
    except KeyboardInterrupt:
        print("stopped", flush=True)
    finally:
        server.stop()
    return 0
