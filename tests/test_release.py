"""The release build (make wheel): the manylinux policy as read from auditwheel's report, and the
whole build, whose wheels pass the core suite installed outside the source tree."""

import importlib.util
import os
import platform
import re
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
pytestmark = pytest.mark.source_tree  # scripts/ and the sources the wheels are built from


@pytest.fixture(scope="module")
def release():
    """scripts/release.py as a module (loaded by a fixture: the run against an installed wheel has
    no scripts/ and leaves this file out by its marker, after collecting it)."""
    spec = importlib.util.spec_from_file_location("release", ROOT / "scripts" / "release.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


TAG = "manylinux_2_34_x86_64"
# A slice of the policy table: enough versions to place a wheel at the tag or beyond it.
ALLOWED = {
    "GLIBC": ["2.2.5", "2.3.2", "2.14", "2.32", "2.34"],
    "GLIBCXX": ["3.4", "3.4.20", "3.4.21", "3.4.29"],
    "CXXABI": ["1.3", "1.3.9"],
    "GCC": ["3.0"],
}
# What auditwheel show --json says of the module's wheel built here.
AT_THE_TAG = {
    "version": 1,
    "overall_tag": "linux_x86_64",
    "sym_tag": TAG,
    "external_libs": {},
    "versioned_symbols": {
        "libc.so.6": ["GLIBC_2.14", "GLIBC_2.2.5", "GLIBC_2.3.2", "GLIBC_2.34"],
        "libstdc++.so.6": ["CXXABI_1.3", "CXXABI_1.3.9", "GLIBCXX_3.4", "GLIBCXX_3.4.29"],
        "libgcc_s.so.1": ["GCC_3.0"],
    },
}
FFI = "/lib/x86_64-linux-gnu/libffi.so.8.1.2"


def report(**changes):
    return {**AT_THE_TAG, **changes}


@pytest.mark.parametrize(
    "auditwheel_report, expected",
    [
        # The wheel as built here: nothing to say.
        (AT_THE_TAG, []),
        # A library outside the manylinux set is named with its path.
        (
            report(external_libs={"libffi.so.8": FFI}, sym_tag="manylinux_2_27_x86_64"),
            ["the wheel needs shared libraries outside the manylinux set: libffi.so.8 "
             "(/lib/x86_64-linux-gnu/libffi.so.8.1.2)"],
        ),
        # A symbol version beyond the tag is named with its library (libstdc++ linked statically).
        (
            report(sym_tag="manylinux_2_36_x86_64", versioned_symbols={
                "libc.so.6": ["GLIBC_2.2.5", "GLIBC_2.32", "GLIBC_2.34", "GLIBC_2.36"], "libgcc_s.so.1": ["GCC_3.0"]}),
            [f"the wheel references symbol versions beyond {TAG}: GLIBC_2.36 (libc.so.6)"],
        ),
        # A wheel that needs less than the declared floor: the floor is out of date.
        (
            report(sym_tag="manylinux_2_28_x86_64", versioned_symbols={"libc.so.6": ["GLIBC_2.2.5"]}),
            ["auditwheel places the wheel's symbols at manylinux_2_28_x86_64, not at the declared "
             f"{TAG}: when that tag is the older one, lower MANYLINUX_FLOOR in scripts/release.py and its "
             "account in docs/maintainers.md"],
        ),
        # A report in a format this script does not know is refused, not read as clean.
        (
            {"version": 2, "wheel": "x.whl"},
            ["auditwheel show --json gave a report this script does not read (version 2, keys ['version', "
             "'wheel']); check the auditwheel version pinned in the release extra"],
        ),
    ],
    ids=["at-the-tag", "external-library", "symbol-beyond", "below-the-floor", "unknown-report"],
)  # fmt: skip
def test_policy_findings(release, auditwheel_report, expected):
    assert release.policy_findings(auditwheel_report, TAG, ALLOWED) == expected


def test_the_policy_table_is_read_for_the_declared_tag(release):
    pytest.importorskip("auditwheel")
    allowed = release.policy_symbol_versions(release.target_tag("x86_64"))
    assert "3.4.29" in allowed["GLIBCXX"] and "3.4.30" not in allowed["GLIBCXX"]
    assert "2.34" in allowed["GLIBC"] and "2.35" not in allowed["GLIBC"]


# The release build compiles the extension once per interpreter and fetches the build requirements
# from PyPI, so it runs once per suite run, for every interpreter at once: scripts/dev sets
# PLANTWRIGHT_SKIP_RELEASE_BUILD for the second interpreter's run, and the sanitizer run (whose
# preloaded runtime would reach every compiler process) skips it too.
@pytest.mark.skipif(
    bool(os.environ.get("PLANTWRIGHT_SKIP_RELEASE_BUILD") or os.environ.get("PLANTWRIGHT_MODULE_DIR")),
    reason="the release build runs once per suite run, on the first interpreter",
)
@pytest.mark.slow
def test_make_wheel_builds_repairs_and_tests_every_wheel(release, tmp_path):
    for tool in ("build", "twine", "auditwheel"):
        pytest.importorskip(tool)
    listed = subprocess.run([str(ROOT / "scripts" / "dev"), "interpreters"], capture_output=True, text=True, check=True)
    pythons = [line.split(" ", 1)[1] for line in listed.stdout.splitlines()]
    dist = tmp_path / "dist"
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    done = subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "release.py"), "wheels", "--dist", str(dist), *pythons],
        capture_output=True,
        text=True,
        timeout=3600,
        env=env,
    )
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-6000:]

    (sdist,) = dist.glob("*.tar.gz")
    top = tarfile.open(sdist).getnames()[0].split("/")[0]
    assert {f"{top}/LICENSE", f"{top}/CHANGELOG.md", f"{top}/plantwright_lab/py.typed"} <= set(
        tarfile.open(sdist).getnames()
    )
    wheels = sorted(dist.glob("*.whl"))
    tags = {wheel.name.split("-")[2] for wheel in wheels}
    versions = {
        "cp" + subprocess.run([p, "-c", "import sys; print('%d%d' % sys.version_info[:2])"], capture_output=True,
                              text=True, check=True).stdout.strip()
        for p in pythons
    }  # fmt: skip
    assert tags == versions and len(wheels) == len(pythons)
    for wheel in wheels:
        assert wheel.name.endswith(f"-{release.target_tag(platform.machine())}.whl"), wheel.name
        names = set(zipfile.ZipFile(wheel).namelist())
        assert {
            "plantwright_lab/__init__.py",
            "plantwright_lab/py.typed",
            "plantwright_lab/_templates/controller.c.tmpl",  # package data: the generated code's templates
            "plantwright-stubs/__init__.pyi",
        } <= names
        assert any(n.startswith("plantwright.cpython") and n.endswith(".so") for n in names)
        assert any(n.endswith(".dist-info/licenses/LICENSE") for n in names)
        assert not any(".libs/" in n for n in names), "the repair copied a library into the wheel"
    # Each wheel was tested installed: one pytest summary a wheel, with tests passed and none failed.
    summaries = re.findall(r"^(?:=+ )?(\d+) passed.*$", done.stdout, re.M)
    assert len(summaries) == len(pythons) and all(int(n) > 0 for n in summaries), done.stdout[-4000:]
