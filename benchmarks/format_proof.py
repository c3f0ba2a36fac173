"""The long proof that the number formatter's integer path prints what std::to_chars prints.

Run:  python benchmarks/format_proof.py [--count 10000000] [--seed 1] [--jobs 2] [--sanitize]

Builds model/format_check.cpp with src/core/number_format.cpp (with $CXX, or c++) and runs it
for every count of decimals the integer path serves (1 to 9) and a few it leaves to
std::to_chars (0, 10, 17): --count random doubles for each, plus every constructed tie and
boundary, compared byte for byte. The counts of decimals are shared among --jobs processes.
--sanitize builds with AddressSanitizer and UndefinedBehaviorSanitizer (slower; use a smaller
--count). Exits 1 and prints the first differing value in hex if any text differs.
"""

import argparse
import concurrent.futures
import pathlib
import re
import subprocess
import sys
import time

import format_check  # the build is shared with the suite's short run (model/ is on PYTHONPATH)

HERE = pathlib.Path(__file__).resolve().parent


def run(program, seed, count, digits):
    started = time.monotonic()
    done = subprocess.run([str(program), str(seed), str(count), *map(str, digits)], capture_output=True, text=True)
    return done, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=10_000_000, help="random doubles per count of decimals")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=2, help="processes to share the counts of decimals among")
    parser.add_argument(
        "--digits",
        type=int,
        nargs="+",
        default=format_check.SERVED + format_check.FALLBACK,
        help="counts of decimals to check (default: 1-9 and 0, 10, 17)",
    )
    parser.add_argument("--sanitize", action="store_true", help="build with ASan and UBSan")
    args = parser.parse_args()

    build = HERE / "build"
    build.mkdir(exist_ok=True)
    version = subprocess.run([*format_check.compiler(), "--version"], capture_output=True, text=True).stdout
    print(f"compiler: {version.splitlines()[0] if version else ' '.join(format_check.compiler())}")
    program, messages = format_check.build(build, sanitize=args.sanitize)
    if messages:
        print(messages, end="")
    shares = [args.digits[i :: args.jobs] for i in range(args.jobs) if args.digits[i :: args.jobs]]

    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(len(shares)) as pool:
        results = list(pool.map(lambda share: run(program, args.seed, args.count, share), shares))
    elapsed = time.monotonic() - started

    total, failed = 0, False
    for share, (done, seconds) in zip(shares, results, strict=True):
        print(f"$ {program.name} {args.seed} {args.count} {' '.join(map(str, share))}   ({seconds:.1f} s)")
        print(done.stdout + done.stderr, end="")
        closing = re.fullmatch(r"checked (\d+) values, 0 differ", done.stdout.splitlines()[-1] if done.stdout else "")
        if done.returncode != 0 or closing is None:
            failed = True
        else:
            total += int(closing.group(1))
    if failed:
        print("DIFFERENCE FOUND (or a run failed): see above")
        sys.exit(1)
    print(f"identical: {total} values over {len(args.digits)} counts of decimals in {elapsed:.1f} s")


if __name__ == "__main__":
    main()
