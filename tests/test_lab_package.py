"""plantwright_lab as a package: the extra it names when its dependencies are missing, one
version, strict typing, docstring examples that run, and a release build (sdist and wheel that
twine accepts, the sdist installed into a fresh environment)."""

import doctest
import importlib
import importlib.metadata
import os
import pkgutil
import subprocess
import sys
import tomllib
import typing
import venv
import zipfile
from pathlib import Path

import pytest

pytest.importorskip("plantwright_lab", exc_type=ImportError)  # the lab needs its extra

import plantwright_lab

ROOT = Path(__file__).resolve().parent.parent
MODULES = sorted(p.stem for p in (ROOT / "plantwright_lab").glob("*.py") if p.stem != "__init__")

BLOCKER = """
import sys
blocked = set(sys.argv[1].split(","))
class Blocker:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in blocked:
            raise ImportError(f"No module named {name!r}")
sys.meta_path.insert(0, Blocker())
import plantwright  # the extension needs nothing
try:
    import plantwright_lab
except ImportError as error:
    print(error)
else:
    print("imported")
"""


@pytest.mark.parametrize("blocked", ["numpy", "scipy", "matplotlib", "numpy,scipy,matplotlib"])
def test_import_without_the_lab_extra_names_it(blocked):
    done = subprocess.run(
        [sys.executable, "-c", BLOCKER, blocked], capture_output=True, text=True, timeout=120, cwd=ROOT
    )
    assert done.returncode == 0, done.stderr
    assert 'plantwright_lab needs NumPy, SciPy and matplotlib: pip install "plantwright[lab]"' in done.stdout


def test_one_version():
    declared = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    assert plantwright_lab.__version__ == importlib.metadata.version("plantwright") == declared


def test_every_public_name_is_exported_and_documented():
    lab_docs = (ROOT / "docs" / "lab.md").read_text()
    for name in plantwright_lab.__all__:
        item = getattr(plantwright_lab, name)
        if typing.get_origin(item) is typing.Literal:  # an alias has no docstring of its own
            assert f"`{name}`" in lab_docs, name
        else:
            assert item.__doc__ and len(item.__doc__.strip()) > 20, name
    assert (ROOT / "plantwright_lab" / "py.typed").is_file()


def test_no_public_name_is_a_submodule():
    # A function named like its module hides the module: `import plantwright_lab.x as m` would
    # give the function.
    modules = {info.name for info in pkgutil.iter_modules(plantwright_lab.__path__)}
    assert modules.isdisjoint(plantwright_lab.__all__), modules & set(plantwright_lab.__all__)
    assert all(name.startswith("_") or name == "explorer" for name in modules), modules


@pytest.mark.parametrize("module", MODULES)
def test_docstring_examples_run(module):
    result = doctest.testmod(importlib.import_module(f"plantwright_lab.{module}"), optionflags=doctest.ELLIPSIS)
    assert result.failed == 0


@pytest.mark.slow
def test_mypy_strict_is_clean(tmp_path):
    pytest.importorskip("mypy")
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--cache-dir",
            str(tmp_path / "cache"),
            str(ROOT / "plantwright_lab"),
        ],
        capture_output=True,
        text=True,
        timeout=900,
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stdout + done.stderr


# The release build compiles the extension twice (the wheel, then the sdist in a fresh environment)
# and fetches the build requirements from PyPI, so it runs once per suite run: scripts/dev sets
# PLANTWRIGHT_SKIP_RELEASE_BUILD for the second interpreter, and the sanitizer run (whose
# preloaded runtime would reach every compiler process) skips it too.
release = pytest.mark.skipif(
    bool(os.environ.get("PLANTWRIGHT_SKIP_RELEASE_BUILD") or os.environ.get("PLANTWRIGHT_MODULE_DIR")),
    reason="the release build runs once per suite run, on the first interpreter",
)


@release
@pytest.mark.slow
def test_release_build_sdist_and_wheel(tmp_path):
    pytest.importorskip("build")
    pytest.importorskip("twine")
    dist = tmp_path / "dist"
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    # From a copy of the tracked files, as a fresh clone would give them (no build directory).
    tracked = (
        subprocess.run(
            ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            cwd=ROOT,
            capture_output=True,
            check=True,
        )
        .stdout.decode()
        .split("\0")
    )
    source = tmp_path / "source"
    for name in filter(None, tracked):
        if (ROOT / name).is_file():
            (source / name).parent.mkdir(parents=True, exist_ok=True)
            (source / name).write_bytes((ROOT / name).read_bytes())
    done = subprocess.run(
        [sys.executable, "-m", "build", "--outdir", str(dist), str(source)],
        capture_output=True,
        text=True,
        timeout=1800,
        env=env,
    )
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    (sdist,), (wheel,) = dist.glob("*.tar.gz"), dist.glob("*.whl")
    done = subprocess.run(
        [sys.executable, "-m", "twine", "check", "--strict", str(sdist), str(wheel)],
        capture_output=True,
        text=True,
        timeout=300,
        env=env,
    )
    assert done.returncode == 0, done.stdout + done.stderr

    names = zipfile.ZipFile(wheel).namelist()
    assert {
        "plantwright_lab/__init__.py",
        "plantwright_lab/py.typed",
        "plantwright_lab/_templates/controller.c.tmpl",  # package data: the generated code's templates
        "plantwright-stubs/__init__.pyi",
    } <= set(names)
    assert any(n.startswith("plantwright.cpython") and n.endswith(".so") for n in names)
    assert any(n.endswith(".dist-info/licenses/LICENSE") for n in names)
    import tarfile

    members = tarfile.open(sdist).getnames()
    top = members[0].split("/")[0]
    assert {f"{top}/LICENSE", f"{top}/CHANGELOG.md", f"{top}/plantwright_lab/py.typed"} <= set(members)

    # The sdist, installed into a fresh environment, gives both packages.
    fresh = tmp_path / "fresh"
    venv.create(fresh, with_pip=True)
    python = fresh / "bin" / "python"
    done = subprocess.run(
        [
            str(python),
            "-m",
            "pip",
            "install",
            "-q",
            "--disable-pip-version-check",
            f"plantwright[lab] @ {sdist.as_uri()}",
        ],
        capture_output=True,
        text=True,
        timeout=1800,
        env=env,
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    probe = (
        "import plantwright, plantwright_lab; "
        "c = plantwright_lab.design(plantwright_lab.system(poles=[0, -1]), plantwright_lab.requirements(-2+2j), 'pd')"
        ".controller; print(plantwright_lab.__version__, round(c.gain, 6), "
        f"plantwright.__file__.startswith({str(fresh)!r}))"
    )
    done = subprocess.run(
        [str(python), "-c", probe], capture_output=True, text=True, timeout=300, env=env, cwd=tmp_path
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [plantwright_lab.__version__, "3.0", "True"]


def test_the_lab_s_imports_form_no_circle():
    # Every import between the lab's modules, function-level ones included: a circle papered over
    # by an import inside a function is still a circle.
    import ast

    package = ROOT / "plantwright_lab"
    names = {p.relative_to(package).with_suffix("").as_posix().replace("/", "."): p for p in package.rglob("*.py")}
    graph = {}
    for name, path in names.items():
        here = name.split(".")[:-1]
        targets = set()
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom) and node.level:
                base = here[: len(here) - (node.level - 1)] if node.level > 1 else here
                module = ".".join([*base, *(node.module.split(".") if node.module else [])])
                candidates = [module] if node.module else [".".join([*base, alias.name]) for alias in node.names]
                targets |= {c.removesuffix(".__init__") for c in candidates}
        graph[name.removesuffix(".__init__")] = {
            t for t in targets if t in graph or t in {n.removesuffix(".__init__") for n in names}
        }
    # The package's own __init__ re-exports everything; an import of the package from a module
    # below it (the explorer's `from .. import ...`) is a use of the public names, not a circle.
    graph = {node: {t for t in edges if t not in ("", "explorer")} for node, edges in graph.items()}
    done, path = set(), []

    def visit(node):
        if node in path:
            raise AssertionError("import circle: " + " -> ".join([*path[path.index(node) :], node]))
        if node in done:
            return
        path.append(node)
        for target in sorted(graph.get(node, ())):
            visit(target)
        path.pop()
        done.add(node)

    for node in sorted(graph):
        visit(node)
