"""The native code's layers and the one direction of dependence between them, read from the
#include lines of src/ and the libraries CMakeLists.txt links: core and binding know nothing of
each other, binding nothing of the operating system, and the module is where they meet."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

# Which other layers each layer may include and link. Core reaches the operating system only
# through the platform's small interface; binding is generic machinery over the C API.
MAY_USE = {
    "platform": set(),
    "core": {"platform"},
    "binding": set(),
    "module": {"platform", "core", "binding"},
}
# The interpreter's header comes in through binding/python.hpp alone, which refuses an interpreter
# the borrow state cannot work with.
PYTHON_HEADER_GATE = SRC / "binding" / "python.hpp"

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def sources(layer=None):
    folders = [SRC / layer] if layer else [SRC / name for name in MAY_USE]
    return sorted(path for folder in folders for path in folder.iterdir() if path.suffix in (".cpp", ".hpp"))


def includes(path):
    """(quoted, angled): the files a source includes by path, resolved, and the system headers."""
    quoted, angled = [], []
    for kind, name in INCLUDE.findall(path.read_text()):
        if kind == "<":
            angled.append(name)
            continue
        target = (path.parent / name).resolve()
        assert target.is_file(), f"{path.relative_to(ROOT)} includes {name}, which is not there"
        quoted.append(target)
    return quoted, angled


def layer_of(path):
    return path.relative_to(SRC).parts[0]


def test_every_source_belongs_to_a_layer():
    assert {path.name for path in SRC.iterdir()} == set(MAY_USE)


@pytest.mark.parametrize("layer", MAY_USE)
def test_a_layer_includes_only_the_layers_it_may_use(layer):
    allowed = MAY_USE[layer] | {layer}
    strays = [
        f"{path.relative_to(SRC)} -> {target.relative_to(SRC)}"
        for path in sources(layer)
        for target in includes(path)[0]
        if layer_of(target) not in allowed
    ]
    assert strays == []


# Core is standard C++ and runs no OS call of its own: the standard library's headers have no
# extension, and every other header (the interpreter's, POSIX's) has one.
@pytest.mark.parametrize("layer", MAY_USE)
def test_system_headers_by_layer(layer):
    strays = []
    for path in sources(layer):
        for name in includes(path)[1]:
            if name == "Python.h":
                ok = path == PYTHON_HEADER_GATE
            else:
                ok = layer == "platform" or "." not in name
            if not ok:
                strays.append(f"{path.relative_to(SRC)} -> <{name}>")
    assert strays == []


def test_the_includes_form_no_circle():
    graph = {path.resolve(): includes(path)[0] for path in sources()}
    done, on_path = set(), []

    def visit(node):
        if node in on_path:
            circle = [*on_path[on_path.index(node) :], node]
            raise AssertionError("include circle: " + " -> ".join(str(p.relative_to(SRC)) for p in circle))
        if node in done:
            return
        on_path.append(node)
        for target in graph[node]:
            visit(target)
        on_path.pop()
        done.add(node)

    for node in graph:
        visit(node)


LIBRARY = {
    "plantwright_platform": "platform",
    "plantwright_core": "core",
    "plantwright_binding": "binding",
    "plantwright": "module",
}


def test_the_libraries_link_as_the_layers_depend():
    cmake = (ROOT / "CMakeLists.txt").read_text()
    links = {}
    for target, arguments in re.findall(r"target_link_libraries\(\s*(\w+)([^)]*)\)", cmake):
        if target in LIBRARY:
            links.setdefault(LIBRARY[target], set()).update(LIBRARY[a] for a in arguments.split() if a in LIBRARY)
    assert set(links) == set(MAY_USE)
    for layer, linked in links.items():
        assert linked <= MAY_USE[layer], f"{layer} links {sorted(linked - MAY_USE[layer])}"
    # The module links every layer its files include, so that no layer passes another one on.
    assert links["module"] == MAY_USE["module"]
