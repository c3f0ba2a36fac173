"""Builds model/format_check.cpp with src/core/number_format.cpp: shared by the suite's short run
(tests/test_number_format.py) and the long proof (benchmarks/format_proof.py)."""

import os
import pathlib
import shlex
import subprocess

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
# The module's own warnings and floating-point flags, so that the build checked here is the one
# that ships (the CMake build adds the same to every target).
FLAGS = ["-std=c++20", "-O2", "-ffp-contract=off", "-fno-fast-math", "-Wall", "-Wextra", "-Wpedantic"]
SANITIZE = ["-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=undefined", "-fno-omit-frame-pointer"]
# The counts of decimals the integer path serves, and some it leaves to std::to_chars.
SERVED = list(range(1, 10))
FALLBACK = [0, 10, 17]


def compiler():
    return shlex.split(os.environ.get("CXX") or "c++")


def build(directory, sanitize=False):
    """Compiles the check program into `directory`; returns its path and the compiler's messages."""
    program = pathlib.Path(directory) / ("format_check-sanitize" if sanitize else "format_check")
    command = [
        *compiler(),
        *FLAGS,
        *(SANITIZE if sanitize else []),
        f"-I{ROOT / 'src' / 'core'}",
        "-o",
        str(program),
        str(HERE / "format_check.cpp"),
        str(ROOT / "src" / "core" / "number_format.cpp"),
    ]
    # The sanitizer run preloads its runtime into every child; the compiler is not ours to check.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"{shlex.join(command)} failed:\n{done.stderr}")
    return program, done.stderr
