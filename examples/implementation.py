"""A designed controller carried to C: discretised, generated, compiled, and run in a simulated
loop against the plant, beside the continuous loop.

The servo 1 / (s (s + 1) (s + 5)) gets the README's lead/lag controller (damping ratio 0.5 at
2 rad/s, ramp error at most 5 %). The controller is discretised by Tustin's method at the sample
period dt, written as C by to_c (once without limits, once with the command limited to ±limit
and anti-windup), compiled with the system's C compiler into a shared library, and stepped
through ctypes once per sample against the plant sampled with a zero-order hold by SciPy. The
script prints the step figures of the continuous loop and of the sampled loops, and draws their
step responses and commands into one PNG; docs/implementation.png is its output.

    python implementation.py [--dt 0.05] [--limit 5] [--output implementation.png]

Needs a C compiler (cc, gcc or clang).
"""

import argparse
import ctypes
import shutil
import subprocess
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path
from typing import Any

import matplotlib

matplotlib.use("Agg")  # files only: no display needed
import matplotlib.pyplot as plt
import numpy as np
import numpy.typing as npt
from scipy import signal  # type: ignore[import-untyped]

from plantwright_lab import CCode, as_array, design, discretize, requirements, step_response, system, target, to_c

FLAGS = ["-std=c99", "-O2", "-Wall", "-Wextra", "-Werror", "-pedantic", "-fPIC", "-shared"]

# <name>_init(state) and <name>_step(state, error) -> command, as loaded by ctypes
Init = Callable[[Any], None]
Step = Callable[[Any, float], float]


def compiled_step(code: CCode, directory: str, compiler: str) -> tuple[Init, Step]:
    """The generated controller's <name>_init and <name>_step, compiled and loaded."""
    _, source = code.write(directory)
    library_path = Path(directory) / f"lib{code.name}.so"
    subprocess.run([compiler, *FLAGS, "-o", str(library_path), str(source)], check=True)
    library = ctypes.CDLL(str(library_path))
    step = getattr(library, f"{code.name}_step")
    step.restype = ctypes.c_double
    step.argtypes = [ctypes.c_void_p, ctypes.c_double]
    init: Init = getattr(library, f"{code.name}_init")
    return init, step


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.add_argument("--dt", type=float, default=0.05, help="sample period in seconds (default: %(default)s)")
    parser.add_argument("--limit", type=float, default=5.0, help="command limit ± (default: %(default)s)")
    parser.add_argument("--output", default="implementation.png", help="PNG file to write (default: %(default)s)")
    args = parser.parse_args()
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        sys.exit("this example needs a C compiler (cc, gcc or clang)")

    plant = system(poles=[0, -1, -5])
    made = design(plant, requirements(target(zeta=0.5, wn=2.0), ramp_error=0.05))
    discrete = discretize(made.controller, args.dt)
    print(discrete, flush=True)

    a, b, c, _, _ = signal.cont2discrete(
        signal.zpk2ss(as_array(plant.zeros), as_array(plant.poles), plant.gain), args.dt
    )

    def sampled_loop(
        init: Init, step: Step, samples: int, clamp: float | None = None
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        state = ctypes.create_string_buffer(2 * ctypes.sizeof(ctypes.c_double) * len(discrete.sos))
        init(state)
        x = np.zeros(a.shape[0])
        outputs: list[float] = []
        commands: list[float] = []
        for _ in range(samples):
            output = float((c @ x)[0])
            command = step(state, 1.0 - output)
            if clamp is not None:
                command = min(max(command, -clamp), clamp)
            x = a @ x + b[:, 0] * command
            outputs.append(output)
            commands.append(command)
        return np.array(outputs), np.array(commands)

    def figures(outputs: npt.NDArray[np.float64]) -> str:
        outside = np.flatnonzero(np.abs(outputs - 1.0) > 0.02)
        return f"overshoot {100 * (outputs.max() - 1.0):.1f} %, settling time {(outside[-1] + 1) * args.dt:.2f} s"

    samples = round(30.0 / args.dt)
    with tempfile.TemporaryDirectory() as directory:
        free = compiled_step(to_c(discrete, name="servo", plant=plant, spec=made.spec), directory, compiler)
        held = compiled_step(
            to_c(discrete, name="servo_limited", limits=(-args.limit, args.limit), plant=plant, spec=made.spec),
            directory,
            compiler,
        )
        sampled, _ = sampled_loop(*free, samples)
        limited, limited_commands = sampled_loop(*held, samples)
        wound, wound_commands = sampled_loop(*free, samples, clamp=args.limit)

    continuous = step_response(plant, made.controller)
    print(f"continuous loop: overshoot {continuous.overshoot:.1f} %, settling time {continuous.settling_time:.2f} s")
    print(f"sampled loop: {figures(sampled)}")
    print(f"sampled, |command| <= {args.limit:g}, back-calculation: {figures(limited)}")
    print(f"sampled, |command| <= {args.limit:g}, clamp alone: {figures(wound)}")

    time = np.arange(samples) * args.dt
    figure, (top, bottom) = plt.subplots(2, 1, figsize=(8, 6), sharex=True, height_ratios=[2, 1], layout="constrained")
    top.plot(continuous.time, continuous.output, color="black", label="continuous loop")
    top.step(time, sampled, where="post", label=f"sampled, dt = {args.dt:g} s")
    top.step(time, limited, where="post", label=f"sampled, |command| ≤ {args.limit:g}, back-calculation")
    top.step(time, wound, where="post", linestyle="--", label=f"sampled, |command| ≤ {args.limit:g}, clamp alone")
    top.set(xlim=(0, 25), ylabel="output", title="Step response of the servo with the generated controller")
    top.legend(loc="lower right")
    bottom.step(time, limited_commands, where="post", color="C1")
    bottom.step(time, wound_commands, where="post", color="C2", linestyle="--")
    bottom.set(xlabel="time (s)", ylabel="command", ylim=(-1.2 * args.limit, 1.2 * args.limit))
    figure.savefig(args.output, dpi=90)
    plt.close(figure)
    print(f"step responses written to {args.output}", flush=True)


if __name__ == "__main__":
    main()
