"""The documentation site: it builds with warnings as errors (a broken link between the documents,
a docstring that is not valid reStructuredText, a page left out of the navigation all fail), and
its API reference has an entry for every public name of the module and of the lab."""

import os
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

import plantwright

pytest.importorskip("sphinx")
pytest.importorskip("myst_parser")
pytest.importorskip("furo")
plantwright_lab = pytest.importorskip("plantwright_lab", exc_type=ImportError)  # autodoc imports the lab

ROOT = Path(__file__).resolve().parent.parent
# The README, docs/ and examples/ are the site's pages; a build takes 10 to 30 s. The sanitizer and
# Clang runs, which test another build of the module, leave it out: it proves the documents.
pytestmark = [
    pytest.mark.source_tree,
    pytest.mark.slow,
    pytest.mark.skipif(bool(os.environ.get("PLANTWRIGHT_MODULE_DIR")), reason="the site is built in the main run"),
]


def inventory(path):
    """{(domain:role, name)} of a Sphinx objects.inv (version 2: four lines of header, then one
    zlib stream of "name domain:role priority uri display name" lines)."""
    data = path.read_bytes()
    header_end = 0
    for _ in range(4):
        header_end = data.index(b"\n", header_end) + 1
    assert data.startswith(b"# Sphinx inventory version 2\n"), data[:40]
    entries = set()
    for line in zlib.decompress(data[header_end:]).decode().splitlines():
        name, role = line.split(" ", 2)[:2]
        entries.add((role, name))
    return entries


def public_names():
    """Every name the reference must document, with the kind of entry that documents it."""
    names = []
    for name in plantwright.__all__:
        cls = getattr(plantwright, name)
        names.append(("py:class", f"plantwright.{name}"))
        names += [("py:", f"plantwright.{name}.{member}") for member in vars(cls) if not member.startswith("_")]
    names += [("py:", f"plantwright_lab.{name}") for name in plantwright_lab.__all__]
    return names


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    out = tmp_path_factory.mktemp("site") / "html"
    done = subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "docs.py"), str(out)],
        capture_output=True,
        text=True,
        timeout=900,
        cwd=ROOT,
    )
    assert done.returncode == 0, f"the site did not build cleanly:\n{done.stdout[-4000:]}{done.stderr[-6000:]}"
    return out


def test_every_public_name_has_an_entry_in_the_reference(site):
    entries = inventory(site / "objects.inv")
    missing = [name for role, name in public_names() if not any(r.startswith(role) and n == name for r, n in entries)]
    assert not missing, f"the API reference has no entry for {missing}"


def test_every_document_example_and_picture_is_in_the_site(site):
    pages = ["index.html", "examples.html", *(f"docs/{p.stem}.html" for p in (ROOT / "docs").glob("*.md"))]
    assert [page for page in pages if not (site / page).is_file()] == []
    examples = (site / "examples.html").read_text()
    assert all(f"examples/{script.name}" in examples for script in (ROOT / "examples").glob("*.py"))
    pictures = {p.name for p in (site / "_images").iterdir()}
    assert {p.name for p in (ROOT / "docs").glob("*.png")} <= pictures
    # The README's links to the documents lead to their pages, not to the Markdown files.
    assert 'href="docs/lab.html"' in (site / "index.html").read_text()
