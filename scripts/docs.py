"""Builds the documentation site: `python scripts/docs.py OUT` (make docs writes build/docs).

The pages are the repository's own Markdown, copied unchanged beside each other as they sit in the
repository (README.md at the top, docs/ below it), so that every relative link the files hold on
GitHub resolves in the site too. What is generated here, from the installed packages at build
time: the API reference, one entry per name of plantwright.__all__ (with each class's public
members) and of plantwright_lab.__all__, so that a new public name appears without editing any
file; and a page of the examples with their sources. Sphinx runs with warnings as errors.
"""

import argparse
import ast
import inspect
import re
import shutil
import sys
import typing
from pathlib import Path

import plantwright
import plantwright_lab

ROOT = Path(__file__).resolve().parent.parent
SITE = ROOT / "docs" / "site"  # conf.py
# The guide that closes the navigation: it is for those who build the project, not use it.
LAST = "maintainers"


def sources_dir(out):
    return out.with_name(out.name + "-src")


def assemble(src):
    """The sources as Sphinx reads them, in a fresh folder: the repository's files where they sit,
    plus the generated pages."""
    shutil.rmtree(src, ignore_errors=True)
    (src / "docs").mkdir(parents=True)
    shutil.copy2(ROOT / "README.md", src / "README.md")
    for path in sorted((ROOT / "docs").iterdir()):
        if path.suffix in (".md", ".png"):
            shutil.copy2(path, src / "docs" / path.name)
    shutil.copytree(ROOT / "examples", src / "examples", ignore=shutil.ignore_patterns("__pycache__"))
    (src / "index.md").write_text(index_page())
    (src / "reference").mkdir()
    (src / "reference" / "plantwright.md").write_text(native_reference())
    (src / "reference" / "plantwright_lab.md").write_text(lab_reference())
    (src / "examples.md").write_text(examples_page())


def guide_order():
    """docs/*.md in the order the README first links them, then any it does not link (a new
    document appears without editing anything), the maintainers' guide last."""
    names = sorted(path.stem for path in (ROOT / "docs").glob("*.md"))
    linked = list(dict.fromkeys(re.findall(r"\]\(docs/([\w-]+)\.md\)", (ROOT / "README.md").read_text())))
    ordered = [name for name in linked if name in names] + [name for name in names if name not in linked]
    return [name for name in ordered if name != LAST] + ([LAST] if LAST in names else [])


def index_page():
    """The landing page: the README, with the navigation of the guides, the examples and the
    reference."""
    guides = "\n".join(f"docs/{name}" for name in guide_order())
    return (
        "```{include} README.md\n```\n\n"
        f"```{{toctree}}\n:hidden:\n:caption: Guides\n\nself\n{guides}\nexamples\n```\n\n"
        "```{toctree}\n:hidden:\n:caption: API reference\n\nreference/plantwright\nreference/plantwright_lab\n```\n"
    )


def rst(*lines):
    """A block of reStructuredText inside a MyST page (autodoc's directives are reST ones)."""
    return "```{eval-rst}\n" + "\n".join(lines) + "\n```\n"


def native_reference():
    """The native module: each class of __all__ with every public member, in the module's order."""
    parts = [
        "# `plantwright`: the native module\n",
        f"{inspect.getdoc(plantwright)}\n",
        "Signatures and types are the stub's (`plantwright-stubs`, installed with the module); the texts are the "
        "module's own docstrings. The [API guide](../docs/api.md) shows every member at work.\n",
    ]
    for name in plantwright.__all__:
        parts.append(rst(f".. autoclass:: plantwright.{name}", "   :members:", "   :undoc-members:"))
    return "\n".join(parts)


def lab_reference():
    """The lab: every name of plantwright_lab.__all__, whatever kind of object it is."""
    parts = [
        "# `plantwright_lab`: the lab\n",
        "Every public name of the lab, from its docstrings and type annotations. [The lab's guide](../docs/lab.md) "
        "shows them at work.\n",
    ]
    for name in plantwright_lab.__all__:
        item = getattr(plantwright_lab, name)
        if inspect.isclass(item):
            directive = "autoclass"
        elif inspect.isroutine(item):
            directive = "autofunction"
        elif typing.get_origin(item) is not None:  # a type alias: its value is what documents it
            directive = "autodata"
        else:  # a constant, such as a table: its whole value would flood the page
            parts.append(rst(f".. autodata:: plantwright_lab.{name}", "   :no-value:"))
            continue
        parts.append(rst(f".. {directive}:: plantwright_lab.{name}"))
    return "\n".join(parts)


def examples_page():
    """Each script of examples/ with its docstring as the text and its source below."""
    parts = [
        "# Examples\n",
        "Short scripts in `examples/`, each runnable on its own (`python examples/pd_design.py`); the test suite "
        "runs every one. The pictures are the ones `examples/root_locus.py` and `examples/design_map.py` draw.\n",
    ]
    for script in sorted((ROOT / "examples").glob("*.py")):
        text = ast.get_docstring(ast.parse(script.read_text())) or ""
        parts.append(f"## `examples/{script.name}`\n\n{text}\n")
        if script.stem == "root_locus":
            parts.append("![Root locus and step response](docs/design.png)\n")
        elif script.stem == "design_map":
            parts.append("![Design map](docs/design_map.png)\n")
        parts.append(f"```{{literalinclude}} examples/{script.name}\n:language: python\n```\n")
    return "\n".join(parts)


def build(out):
    from sphinx.cmd.build import build_main

    out = Path(out).resolve()
    src = sources_dir(out)
    assemble(src)
    shutil.rmtree(out, ignore_errors=True)
    # -W --keep-going: every warning is reported, and any one fails the build. -E and a fresh
    # doctree folder: nothing from an earlier build hides a warning.
    doctrees = out.with_name(out.name + "-doctrees")
    shutil.rmtree(doctrees, ignore_errors=True)
    return build_main(["-W", "--keep-going", "-E", "-q", "-b", "html", "-c", str(SITE), "-d", str(doctrees),
                       str(src), str(out)])  # fmt: skip


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out", nargs="?", default=str(ROOT / "build" / "docs"), help="the site's folder")
    status = build(parser.parse_args(argv).out)
    if status == 0:
        print(f"the site is in {Path(parser.parse_args(argv).out).resolve() / 'index.html'}", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
