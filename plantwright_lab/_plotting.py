"""Small helpers shared by the plotting functions. matplotlib is imported only when one draws."""

from typing import TYPE_CHECKING, TypeVar

if TYPE_CHECKING:
    from matplotlib.axes import Axes

T = TypeVar("T")


def require_axes(ax: object, name: str = "ax") -> "Axes":
    """`ax` when it is matplotlib Axes; TypeError naming `name` otherwise (drawing on anything
    else fails later as an AttributeError about a missing method)."""
    from matplotlib.axes import Axes

    if not isinstance(ax, Axes):
        raise TypeError(f"{name} must be matplotlib Axes or None, got {type(ax).__name__}")
    return ax


def axes_or_new(ax: "Axes | None") -> "Axes":
    """The given axes, or new axes on a new pyplot figure (so that notebooks show it)."""
    if ax is not None:
        return require_axes(ax)
    import matplotlib.pyplot as plt

    _, new = plt.subplots(figsize=(6.4, 4.8), layout="constrained")
    return new


def optional_data(value: T | None, kind: type[T], name: str, source: str) -> T | None:
    """`value` when it is None or a `kind`; TypeError naming `name` and where such data comes from."""
    if value is not None and not isinstance(value, kind):
        raise TypeError(f"{name} must be a {kind.__name__} (from {source}) or None, got {type(value).__name__}")
    return value
