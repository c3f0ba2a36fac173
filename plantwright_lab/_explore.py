"""explore(): the browser explorer in a Jupyter notebook, from the lab's namespace.

The explorer needs the web library (the ``explorer`` extra); it is imported only when called, so
that importing the lab does not import it.
"""

from typing import TYPE_CHECKING

from plantwright import ControllerSpec, System

if TYPE_CHECKING:
    from .explorer.notebook import Explorer


def explore(plant: System | None = None, spec: ControllerSpec | None = None) -> "Explorer":
    """Opens the explorer in the notebook's output, starting from `plant` and `spec`, and returns
    its handle.

    The explorer is the browser page of ``python -m plantwright_lab.explorer``: it runs on a
    thread of this process, served on this machine's loopback address (the browser showing the
    notebook must run on the same machine), and appears in the cell as a frame. Without a
    notebook, open ``handle.url`` in a browser.

    The handle reads the design back into Python: ``handle.design`` is the lab's ``Design`` of the
    page changed last (``LookupError`` before a page has shown one), ``handle.plant`` and
    ``handle.spec`` its plant and requirements; ``handle.stop()`` ends the server.

    `plant` (a ``System``) and `spec` (a ``ControllerSpec``, as ``requirements()`` makes) are held
    to the ranges the page accepts: ``TypeError`` for other types, ``ValueError`` naming the
    argument and the range otherwise. None takes the page's own first plant or target.

    >>> from plantwright_lab import explore, requirements, system, target  # doctest: +SKIP
    >>> handle = explore(system([], [0, -1, -5]), requirements(target(zeta=0.5, wn=2)))  # doctest: +SKIP
    >>> handle.design.controller  # after a click on the s-plane  # doctest: +SKIP
    """
    try:
        from .explorer.notebook import FRAME_HEIGHT, start
    except ImportError as error:
        extra = 'pip install "plantwright[explorer]"'
        raise ImportError(f"explore() needs the explorer extra: {extra} ({error})") from error
    handle = start(plant, spec)
    try:
        from IPython import get_ipython
        from IPython.display import IFrame, display
    except ImportError:
        return handle  # no notebook: the handle's url opens the page
    if get_ipython() is not None:
        display(IFrame(handle.url, width="100%", height=FRAME_HEIGHT))  # type: ignore[no-untyped-call]
    return handle
