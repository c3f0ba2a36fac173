"""capture_report() and silence_report(): the design report caught at file descriptor 1, whatever
its size, with descriptor 1 restored on every path, and one process-wide lock between them."""

import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

pytest.importorskip("plantwright_lab", exc_type=ImportError)  # the lab needs its extra

from plantwright_lab import capture_report, requirements, silence_report, system

ROOT = Path(__file__).resolve().parent.parent
PLANT = system(poles=[0, -1])
SPEC = requirements(-2 + 2j)


def test_capture_holds_the_whole_report_and_nothing_reaches_the_terminal(capfd):
    expected = PLANT.pd_control(SPEC)  # the report as pytest sees it at the descriptor
    reference = capfd.readouterr().out
    with capture_report() as report:
        controller = PLANT.pd_control(SPEC)
    assert report.text == reference and reference.startswith("Plantwright\n===========\n")
    assert capfd.readouterr().out == ""
    assert controller.gain == expected.gain


def test_lines_printed_before_and_inside_keep_their_place():
    """In a process of its own, where sys.stdout writes to descriptor 1 (a pipe, so buffered)."""
    script = (
        "import os, sys\n"
        "from plantwright_lab import capture_report\n"
        "print('before', end='|')\n"  # left in sys.stdout's buffer: flushed to the old fd 1 first
        "with capture_report() as report:\n"
        "    print('inside', end='|')\n"
        "    os.write(1, b'raw|')\n"
        "print('after', end='|')\n"
        "sys.stderr.write(report.text)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, cwd=ROOT)
    assert (done.stdout, done.stderr) == ("before|after|", "inside|raw|")


def test_more_than_a_pipe_holds_is_captured_without_blocking():
    chunk = b"x" * 1_000_000  # a pipe would fill at 64 KiB and block this write forever
    with capture_report() as report:
        os.write(1, chunk)
        for _ in range(300):
            PLANT.pd_control(SPEC)
        assert len(report.text) > len(chunk)  # readable while the block still runs
    assert report.text.count("PD CONTROLLER DESIGN") == 300 and report.text.startswith("x" * 1000)


def test_descriptor_1_is_restored_when_the_block_raises(capfd):
    before = os.fstat(1)
    with pytest.raises(KeyError), capture_report() as report:
        os.write(1, b"partial")
        raise KeyError("boom")
    assert report.text == "partial"
    after = os.fstat(1)
    assert (after.st_dev, after.st_ino) == (before.st_dev, before.st_ino)
    os.write(1, b"still here")
    assert capfd.readouterr().out == "still here"


def test_silence_report_discards_and_restores(capfd):
    with silence_report():
        PLANT.pd_control(SPEC)
        os.write(1, b"hidden")
    with pytest.raises(ValueError), silence_report():
        raise ValueError
    os.write(1, b"visible")
    assert capfd.readouterr().out == "visible"


def test_nested_in_one_thread():
    with capture_report() as outer:
        os.write(1, b"a")
        with capture_report() as inner:
            os.write(1, b"b")
        with silence_report():
            os.write(1, b"c")
        os.write(1, b"d")
    assert (outer.text, inner.text) == ("ad", "b")


def test_a_second_capture_waits_for_the_first():
    """Thread B asks for a capture while A holds one; whatever the scheduling, A's text is all
    A's and B's all B's, because B's capture can only start once A's has ended."""
    b_asked = threading.Event()
    results = {}

    def thread_b():
        b_asked.set()
        with capture_report() as report:
            os.write(1, b"B")
        results["b"] = report.text

    with capture_report() as a:
        os.write(1, b"A1")
        other = threading.Thread(target=thread_b)
        other.start()
        b_asked.wait()
        os.write(1, b"A2")
    other.join()
    assert (a.text, results["b"]) == ("A1A2", "B")


def test_designs_in_other_threads_write_whole_reports_into_the_capture():
    done = threading.Barrier(5)
    texts = []

    def designer():
        PLANT.pd_control(SPEC)
        done.wait()

    with capture_report() as report:
        threads = [threading.Thread(target=designer) for _ in range(4)]
        for t in threads:
            t.start()
        done.wait()  # all four reports written while the capture holds descriptor 1
        for t in threads:
            t.join()
        texts.append(report.text)
    with capture_report() as single:
        PLANT.pd_control(SPEC)
    assert report.text == single.text * 4


def test_a_pipe_read_by_a_thread_keeps_working_after_a_capture():
    """Jupyter's kernel points descriptor 1 at a pipe and reads it from a thread. A capture must
    leave that arrangement as it found it."""
    read_end, write_end = os.pipe()
    saved = os.dup(1)
    received = bytearray()

    def reader():
        while chunk := os.read(read_end, 65536):
            received.extend(chunk)

    thread = threading.Thread(target=reader)
    thread.start()
    try:
        os.dup2(write_end, 1)
        os.write(1, b"cell 1|")
        with capture_report() as report:
            PLANT.pd_control(SPEC)
        os.write(1, b"cell 2|")
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(write_end)
        thread.join()
        os.close(read_end)
    assert bytes(received) == b"cell 1|cell 2|"
    assert "PD CONTROLLER DESIGN" in report.text


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded")  # the very situation under test
def test_a_fork_while_another_thread_holds_the_lock_leaves_the_child_free():
    holding, release = threading.Event(), threading.Event()

    def holder():
        with silence_report():
            holding.set()
            release.wait()

    thread = threading.Thread(target=holder)
    thread.start()
    holding.wait()
    try:
        pid = os.fork()
        if pid == 0:  # the child: the holder thread does not exist here
            signal.alarm(20)  # a child stuck on the inherited lock dies instead of hanging the suite
            with capture_report() as report:
                os.write(1, b"child")
            os._exit(0 if report.text == "child" else 1)
        _, status = os.waitpid(pid, 0)
    finally:
        release.set()
        thread.join()
    assert os.waitstatus_to_exitcode(status) == 0


def test_in_a_jupyter_kernel_the_capture_keeps_the_report_and_the_cell_output_goes_on(capfd, monkeypatch):
    """A real kernel captures fd 1 through a pipe that a thread of its own drains: a capture takes
    the report out of the cell's output, and fd 1 is the kernel's pipe again afterwards."""
    pytest.importorskip("nbformat")
    pytest.importorskip("nbclient")
    from kernel_output import kernel_stdout

    source = (
        "from plantwright_lab import capture_report, requirements, system\n"
        "plant, spec = system(poles=[0, -1]), requirements(-2 + 2j)\n"
        "with capture_report() as report:\n"
        "    plant.pd_control(spec)\n"
        "print('captured', len(report.text), 'characters', flush=True)\n"
        "plant.pd_control(spec)\n"
    )
    PLANT.pd_control(SPEC)
    reference = capfd.readouterr().out  # the report, as it reaches the descriptor here
    monkeypatch.delenv("PYTEST_CURRENT_TEST")  # the kernel captures fd 1 only outside pytest
    text = kernel_stdout(source)
    capfd.readouterr()  # the kernel echoes its output to the descriptor it inherited
    assert text == f"captured {len(reference)} characters\n" + reference, text[:300]
