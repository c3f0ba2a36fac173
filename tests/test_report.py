"""The design report's channel: file descriptor 1 itself, whole messages, a descriptor that cannot be
written never costing the design its result, and a writer that never holds the interpreter while
it waits for a reader."""

import io
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest
from conftest import assert_same_text
from design_cases import build

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL = os.path.join(os.path.dirname(HERE), "model")


def test_report_bypasses_sys_stdout(capfd, monkeypatch):
    buffer = io.StringIO()
    monkeypatch.setattr(sys, "stdout", buffer)
    plant, spec = build("pd_zero_added")
    plant.pd_control(spec)
    monkeypatch.undo()
    assert buffer.getvalue() == ""
    assert capfd.readouterr().out.startswith("Plantwright\n===========\n\nPD CONTROLLER DESIGN\n\n")


# -- a descriptor that cannot be written -----------------------------------------------------------

# The child designs both controllers with fd 1 in a given state and reports on stderr.
CHILD = textwrap.dedent(
    """
    import os, signal, sys
    sys.path[:0] = [{here!r}, {model!r}]
    from design_cases import build
    {setup}
    plant, spec = build("lead_lag_every_stage")
    lead_lag = plant.lead_lag_control(spec)
    plant, spec = build("pd_zero_added")
    pd = plant.pd_control(spec)
    sys.stderr.write("designed %s %s\\n" % (lead_lag.gain.hex(), pd.gain.hex()))
    {after}
    """
)

EXPECTED = "designed 0x1.2d3fc8234a877p+16 0x1.7ffffffffffffp+1\n"


def run_child(setup, after="", **popen):
    script = CHILD.format(here=HERE, model=MODEL, setup=textwrap.dedent(setup), after=textwrap.dedent(after))
    return subprocess.run([sys.executable, "-c", script], stderr=subprocess.PIPE, text=True, timeout=120, **popen)


UNWRITABLE = {
    "closed": "os.close(1)",
    # a vanished reader, with SIGPIPE ignored (the interpreter's default): EPIPE only
    "broken-pipe": "r, w = os.pipe(); os.dup2(w, 1); os.close(r)",
    "full-device": "os.dup2(os.open('/dev/full', os.O_WRONLY), 1)",
    "read-only": "os.dup2(os.open(os.devnull, os.O_RDONLY), 1)",
}


@pytest.mark.parametrize("state", UNWRITABLE)
def test_unwritable_stdout_still_returns_the_controller(state):
    if state == "full-device" and not os.path.exists("/dev/full"):
        pytest.skip("/dev/full, a device that is always full, does not exist on this system")
    child = run_child(UNWRITABLE[state], stdout=subprocess.DEVNULL)
    assert child.returncode == 0, child.stderr
    assert child.stderr == EXPECTED


# A program that restored SIGPIPE's default chose to die on a broken pipe; the report writes as
# every other writer in the process does, so a design ends it exactly as print would.
@pytest.mark.parametrize("write", ["plant.pd_control(spec)", "print('x', flush=True)"], ids=["design", "print"])
def test_broken_pipe_with_sigpipe_default_ends_the_process_like_print(write):
    script = textwrap.dedent(
        f"""
        import os, signal, sys
        sys.path[:0] = [{HERE!r}, {MODEL!r}]
        from design_cases import build
        plant, spec = build("pd_zero_added")
        r, w = os.pipe(); os.dup2(w, 1); os.close(r)
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        {write}
        sys.stderr.write("survived\\n")
        """
    )
    child = subprocess.run([sys.executable, "-c", script], stderr=subprocess.PIPE, text=True, timeout=60)
    assert child.returncode == -signal.SIGPIPE, child.stderr


def test_signal_mask_and_pending_signals_are_left_as_they_were():
    # SIGPIPE blocked with one already pending: the design neither unblocks it (which would deliver
    # it and kill the process) nor consumes it.
    setup = """
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGPIPE})
        r, w = os.pipe(); os.close(r)
        try:
            os.write(w, b"x")
        except BrokenPipeError:
            pass
        assert signal.sigpending() == {signal.SIGPIPE}
    """
    after = """
        sys.stderr.write("mask %r pending %r\\n" % (sorted(signal.pthread_sigmask(signal.SIG_BLOCK, [])),
                                                   sorted(signal.sigpending())))
    """
    child = run_child(setup, after, stdout=subprocess.DEVNULL)
    assert child.returncode == 0, child.stderr
    assert child.stderr == EXPECTED + f"mask [{signal.SIGPIPE!r}] pending [{signal.SIGPIPE!r}]\n"


# -- a pipe whose reader is a thread of the same process --------------------------------------------


def scenario(name):
    """Runs one of fd1_scenarios.py's scenarios in a child and returns what it reported. A design
    that hangs there ends in the timeout, which fails the test instead of hanging the suite."""
    child = subprocess.run(
        [sys.executable, os.path.join(HERE, "fd1_scenarios.py"), name],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        timeout=300,
    )
    assert child.returncode == 0, child.stderr[-3000:]
    return json.loads(child.stderr.strip().splitlines()[-1])


def test_a_report_larger_than_the_pipe_reaches_a_reader_thread():
    seen = scenario("reader-thread")
    assert seen["size"] > 150_000
    assert seen["whole"]


def test_a_full_non_blocking_pipe_is_waited_on():
    seen = scenario("non-blocking")
    assert seen["capacity"] == 4096
    assert seen["whole"]


def test_an_exception_from_a_signal_handler_ends_the_design():
    seen = scenario("signal-raises")
    assert seen["outcome"] == "raised from the SIGALRM handler"
    assert seen["handler_ran"] and seen["prefix"] and seen["cut"]


def test_an_interrupted_write_runs_the_handler_and_goes_on():
    seen = scenario("signal-retries")
    assert seen["outcome"] == "returned"
    assert seen["handler_ran"] and seen["whole"]


def test_a_signal_handler_may_design_while_a_report_waits():
    seen = scenario("nested-design")
    assert seen["inner_gain"] == "0x1.7ffffffffffffp+1"
    assert seen["inner_whole"] and seen["outer_whole"]


def test_other_threads_use_the_plant_and_specification_while_a_design_waits():
    seen = scenario("assign-meanwhile")
    assert seen["borrow_errors"] == []
    assert seen["assigned"] == [5.0, 2, 4.0]
    assert seen["whole"] and seen["same_controller"]


def test_a_child_forked_while_a_report_waits_can_design():
    seen = scenario("fork-while-writing")
    assert seen["child"] == 0
    assert seen["whole"]


def test_concurrent_reports_into_a_pipe_stay_whole():
    seen = scenario("many-threads")
    assert seen["errors"] == []
    assert seen["starts_with_banner"] and seen["unknown"] == 0
    assert seen["counts_match"] and seen["reports"] == 8 * 40


# -- a Jupyter kernel, whose stdout is a pipe drained by a thread of the kernel ----------------------


def test_a_jupyter_kernel_gets_the_whole_report(capfd, monkeypatch):
    pytest.importorskip("nbformat")
    pytest.importorskip("nbclient")
    from kernel_output import kernel_stdout

    sys.path.insert(0, HERE)
    from fd1_scenarios import big_design, run

    run(*big_design())
    expected = capfd.readouterr().out
    source = textwrap.dedent(
        f"""
        import sys
        sys.path[:0] = [{HERE!r}, {MODEL!r}]
        from fd1_scenarios import big_design, run
        controller = run(*big_design())
        """
    )
    # The kernel captures its fd 1 only when it does not believe it runs inside pytest.
    monkeypatch.delenv("PYTEST_CURRENT_TEST")
    text = kernel_stdout(source)
    capfd.readouterr()  # the kernel echoes its output to the fd it inherited too
    assert_same_text(text, expected, "the kernel's stdout")
