"""The build's refusals: a system the code has no port to, and an interpreter without the lock
that the borrow state relies on. Both must fail at once with a message that says why."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
pytestmark = pytest.mark.source_tree  # CMakeLists.txt and the C++ headers


def tool(name, *candidates):
    """The first of the candidates found, else skips: these tests need the build's own tools."""
    for candidate in candidates:
        if candidate and shutil.which(candidate):
            return shutil.which(candidate)
    pytest.skip(f"no {name} to run ({', '.join(c for c in candidates if c)} not found)")


@pytest.mark.parametrize("system", ["Darwin", "Windows", "FreeBSD"])
def test_a_system_without_a_port_is_refused_before_any_compiler_is_sought(system, tmp_path):
    cmake = tool("cmake", str(Path(sys.executable).parent / "cmake"), "cmake")
    done = subprocess.run(
        [cmake, "-S", str(ROOT), "-B", str(tmp_path), f"-DCMAKE_SYSTEM_NAME={system}"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode != 0
    lines = [line.strip() for line in done.stderr.splitlines()]
    assert f"plantwright builds on Linux only: {system} is not supported until a port exists" in lines
    assert "compiler" not in done.stdout.lower()


# A stand-in for the interpreter's headers, so that the refusal is seen without a free-threaded
# CPython: it must come from what the headers define, as a real free-threaded pyconfig.h does.
FAKE_PYTHON_H = """
#define PY_VERSION_HEX 0x030D00F0
{gil}
"""


REFUSAL = (
    "plantwright needs the interpreter lock (a borrow is checked and taken in two steps): "
    "free-threaded CPython is not supported"
)


@pytest.mark.parametrize("free_threaded", [False, True], ids=["with-the-lock", "free-threaded"])
def test_a_free_threaded_interpreter_fails_the_compile_with_the_reason(free_threaded, tmp_path):
    cxx = tool("C++ compiler", os.environ.get("CXX"), "c++", "g++", "clang++")
    (tmp_path / "Python.h").write_text(FAKE_PYTHON_H.format(gil="#define Py_GIL_DISABLED 1" if free_threaded else ""))
    source = tmp_path / "unit.cpp"
    source.write_text('#include "binding/python.hpp"\n')
    done = subprocess.run(
        [cxx, "-std=c++20", "-fsyntax-only", f"-I{tmp_path}", f"-I{ROOT / 'src'}", str(source)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (done.returncode != 0) == free_threaded, done.stderr
    assert (REFUSAL in done.stderr) == free_threaded
