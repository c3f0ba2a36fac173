"""Instructions per formatted number, counted by callgrind inside append_fixed.

Run:  python benchmarks/format_cost.py [--source FILE] [--rounds N]

The values are every fixed-point number in the golden reports (tests/golden/*.txt), each with the
number of decimals it is printed with there: angles, gains, locations, near-zero and negative
values, in the proportions a design prints them. benchmarks/format_cost.cpp formats them
--rounds times; callgrind counts only what runs inside append_fixed (the function and what it
calls), so the figure is the formatter's own cost, free of start-up and file reading. --source
measures another version of src/core/number_format.cpp, for example the one on main:

    git show main:src/core/number_format.cpp > /tmp/number_format_main.cpp
    python benchmarks/format_cost.py --source /tmp/number_format_main.cpp
"""

import argparse
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
FLAGS = ["-std=c++20", "-O2", "-g", "-ffp-contract=off", "-fno-fast-math"]
NUMBER = re.compile(r"-?\d+\.(\d+)")


def report_values():
    """(digits, text) for every fixed-point number printed in the golden reports."""
    values = []
    for golden in sorted((ROOT / "tests" / "golden").glob("*.txt")):
        for match in NUMBER.finditer(golden.read_text()):
            values.append((len(match.group(1)), match.group(0)))
    return values


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--source",
        type=pathlib.Path,
        default=ROOT / "src" / "core" / "number_format.cpp",
        help="the number_format.cpp to measure (default: this tree's)",
    )
    parser.add_argument("--rounds", type=int, default=200, help="times the whole list is formatted")
    args = parser.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("valgrind is needed (Debian: apt-get install valgrind)")

    build = HERE / "build"
    build.mkdir(exist_ok=True)
    values = report_values()
    values_file = build / "format_cost_values.txt"
    values_file.write_text("".join(f"{digits} {text}\n" for digits, text in values))
    program = build / "format_cost"
    compiler = shlex.split(os.environ.get("CXX", "c++"))
    subprocess.run(
        [
            *compiler,
            *FLAGS,
            f"-I{ROOT / 'src' / 'core'}",
            "-o",
            str(program),
            str(HERE / "format_cost.cpp"),
            str(args.source.resolve()),
        ],
        check=True,
    )

    out_file = build / "format_cost.callgrind"
    command = [
        "valgrind",
        "--tool=callgrind",
        f"--callgrind-out-file={out_file}",
        "--toggle-collect=plantwright::append_fixed(*",
        str(program),
        str(values_file),
        str(args.rounds),
    ]
    print("$", shlex.join(command))
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    print(done.stdout.strip())
    totals = [line for line in out_file.read_text().splitlines() if line.startswith(("summary:", "totals:"))]
    instructions = int(totals[-1].split()[1])
    count = len(values) * args.rounds
    digits = sorted({d for d, _ in values})
    print(
        f"{len(values)} report values (decimals {', '.join(map(str, digits))}) x {args.rounds} rounds = {count} numbers"
    )
    print(f"instructions inside append_fixed: {instructions}")
    print(f"instructions per number: {instructions / count:.1f}")


if __name__ == "__main__":
    main()
