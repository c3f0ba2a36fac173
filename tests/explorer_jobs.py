"""Stand-ins for the explorer's update job that misbehave, run in its worker processes by the
tests (a worker imports them by name, so they live in a module of their own)."""

import os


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
