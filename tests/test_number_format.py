"""The integer path of the number formatter against std::to_chars, byte for byte: random doubles
over every exponent, every exact tie near zero and at the top of the double range, powers of two
and ten with their neighbours, subnormals, signed zeros and the special values. A fixed-seed
sample; benchmarks/format_proof.py runs the same program over 10^7 values per count of decimals."""

import re
import subprocess

import format_check
import pytest

SEED = 20240611
RANDOM_DRAWS = 20000


@pytest.fixture(scope="module")
def check_program(tmp_path_factory):
    program, messages = format_check.build(tmp_path_factory.mktemp("format_check"))
    # The formatter must compile without a warning under the module's flags (-Wpedantic and
    # the 128-bit type, shifts and conversions).
    assert messages == ""
    return program


@pytest.mark.source_tree  # compiles src/core/number_format.cpp with a checker
@pytest.mark.parametrize(
    "digits",
    [
        pytest.param(format_check.SERVED, id="counts-the-integer-path-serves"),
        pytest.param(format_check.FALLBACK, id="counts-left-to-to_chars"),
    ],
)
def test_formatter_matches_to_chars(check_program, digits):
    done = subprocess.run(
        [str(check_program), str(SEED), str(RANDOM_DRAWS), *map(str, digits)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    lines = done.stdout.splitlines()
    # One line per count of decimals: the random draws and the constructed cases all ran.
    per_count = [
        re.fullmatch(r"(\d+) decimals: (\d+) values checked \((\d+) random draws\)", line) for line in lines[:-1]
    ]
    assert [int(m.group(1)) for m in per_count] == digits
    assert all(int(m.group(3)) == RANDOM_DRAWS and int(m.group(2)) > 1_000_000 for m in per_count)
    assert lines[-1] == f"checked {sum(int(m.group(2)) for m in per_count)} values, 0 differ"
