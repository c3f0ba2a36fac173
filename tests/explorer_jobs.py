"""Stand-ins for the explorer's update job that misbehave, run in its worker processes by the
tests (a worker imports them by name, so they live in a module of their own), and the event
loop's stand-in of the child processes that drive a page."""

import os
import queue


class Ticks:
    """The document's next-tick callbacks, run when the test says so (a server would run them on
    its event loop)."""

    def __init__(self):
        self.callbacks = queue.SimpleQueue()

    def add_next_tick_callback(self, callback):
        self.callbacks.put(callback)

    def run_next(self):
        self.callbacks.get(timeout=60)()


def endless(*args):
    """Never returns, as a simulation whose time step underflows would not."""
    while True:
        pass


def hog(*args):
    """Takes memory until there is none."""
    held = []
    while True:
        held.append(bytearray(10**7))


def crash(*args):
    """Ends the worker process without an answer."""
    os._exit(3)
