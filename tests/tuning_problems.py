"""Textbook design problems for tune(): plants and requirements from the books, and for each a
design of the method that meets them (found once by the brute-force search of
benchmarks/tuning_feasibility.py and recorded here, so that feasibility is re-verified quickly).

Where a book states a requirement relative to the uncompensated loop ("a threefold reduction in
settling time"), the figure here is derived from that loop: the gain-only design on the same
damping-ratio line, its dominant pair read off the root locus, with the usual Ts = 4/(ζωn) and
Tp = π/ωd of the books' own working. Where a book asks for zero steady-state error (an
integrator), a small step error stands for it, as noted.
"""

from dataclasses import dataclass, field

NISE = "Nise, Control Systems Engineering, 6th ed."
OGATA = "Ogata, Modern Control Engineering"
DORF = "Dorf and Bishop, Modern Control Systems"
FPE = "Franklin, Powell and Emami-Naeini, Feedback Control of Dynamic Systems"


@dataclass(frozen=True)
class Feasible:
    """A design of the method that meets the problem's requirements."""

    method: str
    target: complex
    pz_ratio: float = 10.0
    zt_ratio: float = 10.0
    balanced: bool = False


@dataclass(frozen=True)
class Problem:
    name: str
    source: str
    poles: tuple[complex, ...]
    bounds: dict[str, float]
    zeros: tuple[complex, ...] = ()
    gain: float = 1.0
    feasible: Feasible | None = None
    margins: bool = field(init=False)

    def __post_init__(self) -> None:
        object.__setattr__(
            self, "margins", any(k in self.bounds for k in ("phase_margin", "gain_margin", "sensitivity_peak"))
        )


PROBLEMS = [
    # Nise, chapter 9, Example 9.3 (ideal derivative compensation): K/(s(s+4)(s+6)), 16 % overshoot
    # and a threefold reduction in settling time (the gain-only loop settles in 3.320 s).
    Problem(
        "nise-9.3",
        f"{NISE}, Example 9.3",
        (0, -4, -6),
        {"overshoot": 16.0, "settling_time": 1.107},
        feasible=Feasible(
            "lead_lag", complex(-6.747931611434246, 3.4570679073736255), pz_ratio=12.0, zt_ratio=10.0, balanced=False
        ),
    ),
    # Nise, chapter 9, Example 9.4 (lead compensation): the same plant, 30 % overshoot and a
    # twofold reduction in settling time (3.972 s uncompensated).
    Problem(
        "nise-9.4",
        f"{NISE}, Example 9.4",
        (0, -4, -6),
        {"overshoot": 30.0, "settling_time": 1.986},
        feasible=Feasible(
            "lead_lag", complex(-6.608904469450346, 3.385842189852718), pz_ratio=12.0, zt_ratio=10.0, balanced=False
        ),
    ),
    # Nise, chapter 9, Example 9.5 (PID design): K(s+8)/((s+3)(s+6)(s+10)), 20 % overshoot, a peak
    # time two-thirds of the uncompensated 0.297 s; the book's zero step error is 2 % here.
    Problem(
        "nise-9.5",
        f"{NISE}, Example 9.5",
        (-3, -6, -10),
        {"overshoot": 20.0, "peak_time": 0.198, "step_error": 0.02},
        zeros=(-8,),
        feasible=Feasible(
            "lead_lag", complex(-18.0005658754466, 5.916499887484345), pz_ratio=30.0, zt_ratio=30.0, balanced=False
        ),
    ),
    # Nise, chapter 9, Example 9.6 (lag-lead compensation): K/(s(s+6)(s+10)), 20 % overshoot, a
    # twofold reduction in settling time (2.230 s uncompensated) and a tenfold improvement of the
    # ramp error (Kv from 3.201 to 32.01).
    Problem(
        "nise-9.6",
        f"{NISE}, Example 9.6",
        (0, -6, -10),
        {"overshoot": 20.0, "settling_time": 1.115, "ramp_error": 0.03124},
        feasible=Feasible(
            "lead_lag", complex(-10.516609933879986, 5.38781908150603), pz_ratio=12.0, zt_ratio=100.0, balanced=False
        ),
    ),
    # Nise, chapter 9, Example 9.2 (lag compensation): K/((s+1)(s+2)(s+10)) at ζ = 0.174 (57.5 %
    # overshoot), the step error improved tenfold (Kp from 8.25 to 82.5).
    Problem(
        "nise-9.2",
        f"{NISE}, Example 9.2",
        (-1, -2, -10),
        {"overshoot": 57.5, "step_error": 0.0108},
        feasible=Feasible(
            "lead_lag", complex(-1.1934149476083633, 2.2412495602099374), pz_ratio=30.0, zt_ratio=10.0, balanced=False
        ),
    ),
    # Nise, chapter 8, Example 8.8 (gain design of a third-order loop): K(s+1.5)/(s(s+1)(s+10)) with
    # 1.52 % overshoot.
    Problem(
        "nise-8.8",
        f"{NISE}, Example 8.8",
        (0, -1, -10),
        {"overshoot": 1.52},
        zeros=(-1.5,),
        feasible=Feasible("pd", complex(-0.6824050699848547, 0.13856825952097857)),
    ),
    # Nise, chapter 11, Example 11.3 (lead compensation by the frequency response):
    # 100K/(s(s+36)(s+100)), 20 % overshoot, a peak time of 0.1 s and Kv = 40.
    Problem(
        "nise-11.3",
        f"{NISE}, Example 11.3",
        (0, -36, -100),
        {"overshoot": 20.0, "peak_time": 0.1, "ramp_error": 0.025},
        gain=100.0,
        feasible=Feasible(
            "lead_lag", complex(-51.561800446696566, 10.470070138584008), pz_ratio=30.0, zt_ratio=10.0, balanced=False
        ),
    ),
    # Nise, chapter 11, Example 11.4 (lag-lead compensation by the frequency response):
    # K/(s(s+1)(s+4)), 13.25 % overshoot, a peak time of 2 s and Kv = 12.
    Problem(
        "nise-11.4",
        f"{NISE}, Example 11.4",
        (0, -1, -4),
        {"overshoot": 13.25, "peak_time": 2.0, "ramp_error": 1 / 12},
        feasible=Feasible(
            "lead_lag", complex(-1.422345760415506, 0.4675024435171202), pz_ratio=12.0, zt_ratio=30.0, balanced=False
        ),
    ),
    # Ogata, 5th ed., chapter 6, Example 6-6 (lead compensation by the root locus): 10/(s(s+1)),
    # dominant poles at ζ = 0.5, ωn = 3 rad/s (16.3 % overshoot, Ts = 4/1.5 s).
    Problem(
        "ogata-6.6",
        f"{OGATA}, 5th ed., Example 6-6",
        (0, -1),
        {"overshoot": 16.3, "settling_time": 2.667},
        gain=10.0,
        feasible=Feasible(
            "lead_lag", complex(-3.2407921885872626, 1.380571691206321), pz_ratio=30.0, zt_ratio=10.0, balanced=False
        ),
    ),
    # Ogata, 4th ed., chapter 7, Example 7-1 (lead compensation by the root locus): 4/(s(s+2)),
    # desired poles -2 ± j2√3 (ζ = 0.5, ωn = 4: 16.3 % overshoot, Ts = 2 s).
    Problem(
        "ogata-7.1",
        f"{OGATA}, 4th ed., Example 7-1",
        (0, -2),
        {"overshoot": 16.3, "settling_time": 2.0},
        gain=4.0,
        feasible=Feasible(
            "lead_lag", complex(-5.414525126546338, 2.306578045133399), pz_ratio=30.0, zt_ratio=10.0, balanced=False
        ),
    ),
    # Ogata, 5th ed., chapter 6, Example 6-7 (lag compensation): 1.06/(s(s+1)(s+2)), Kv raised to
    # about 5 with the dominant poles kept near -0.3307 ± j0.5864 (ζ = 0.491: 17.1 % overshoot,
    # Ts = 12.1 s).
    Problem(
        "ogata-6.7",
        f"{OGATA}, 5th ed., Example 6-7",
        (0, -1, -2),
        {"overshoot": 17.1, "settling_time": 12.1, "ramp_error": 0.2},
        gain=1.06,
        feasible=Feasible(
            "lead_lag", complex(-1.194426463998683, 0.2425386380053823), pz_ratio=12.0, zt_ratio=30.0, balanced=False
        ),
    ),
    # Ogata, 5th ed., chapter 6, Example 6-8 (lag-lead compensation): 4/(s(s+0.5)), ζ = 0.5,
    # ωn = 5 rad/s (16.3 % overshoot, Ts = 1.6 s) and Kv = 80.
    Problem(
        "ogata-6.8",
        f"{OGATA}, 5th ed., Example 6-8",
        (0, -0.5),
        {"overshoot": 16.3, "settling_time": 1.6, "ramp_error": 0.0125},
        gain=4.0,
        feasible=Feasible(
            "lead_lag", complex(-9.182201538427993, 4.704181382595428), pz_ratio=30.0, zt_ratio=100.0, balanced=False
        ),
    ),
    # Dorf and Bishop, chapter 10, section "Phase-lead design using the root locus": K/s², ζ = 0.45
    # (20.5 % overshoot) and a 2 % settling time within 4 s.
    Problem(
        "dorf-10.lead",
        f"{DORF}, chapter 10, phase-lead design",
        (0, 0),
        {"overshoot": 20.5, "settling_time": 4.0},
        feasible=Feasible(
            "lead_lag", complex(-9.050477483136842, 4.636697147366292), pz_ratio=30.0, zt_ratio=10.0, balanced=False
        ),
    ),
    # Dorf and Bishop, chapter 10, section "Phase-lag design using the root locus": K/(s(s+2)),
    # ζ = 0.45 (20.5 % overshoot) kept, with its settling time of 4 s, and Kv = 20.
    Problem(
        "dorf-10.lag",
        f"{DORF}, chapter 10, phase-lag design",
        (0, -2),
        {"overshoot": 20.5, "settling_time": 4.0, "ramp_error": 0.05},
        feasible=Feasible(
            "lead_lag", complex(-4.249743495262654, 1.8103831480183303), pz_ratio=30.0, zt_ratio=100.0, balanced=False
        ),
    ),
    # The README's servo 1/(s(s+1)(s+5)) (a type-1 servo of the books' chapters on lead/lag
    # design) with the requirements of the README's example: ζ = 0.5, ωn = 2 (16.3 %, Ts = 4 s)
    # and Kv = 20.
    Problem(
        "readme-servo",
        "the README's servo, as in Ogata's and Nise's lead/lag chapters",
        (0, -1, -5),
        {"overshoot": 16.3, "settling_time": 4.0, "ramp_error": 0.05},
        feasible=Feasible(
            "lead_lag", complex(-1.9933882806642764, 0.6551950433041702), pz_ratio=30.0, zt_ratio=100.0, balanced=False
        ),
    ),
    # Ogata, 5th ed., chapter 7, Example 7-26 (lead compensation by the frequency response):
    # 4/(s(s+2)), Kv = 20, phase margin at least 50°, gain margin at least 10 dB.
    Problem(
        "ogata-7.26",
        f"{OGATA}, 5th ed., Example 7-26",
        (0, -2),
        {"ramp_error": 0.05, "phase_margin": 50.0, "gain_margin": 10.0},
        gain=4.0,
        feasible=Feasible("lead_lag", complex(-30.8, 25.521755425518833), pz_ratio=30.0, zt_ratio=10.0, balanced=False),
    ),
    # Ogata, 5th ed., chapter 7, Example 7-27 (lag compensation): 1/(s(s+1)(0.5s+1)), Kv = 5,
    # phase margin at least 40°, gain margin at least 10 dB.
    Problem(
        "ogata-7.27",
        f"{OGATA}, 5th ed., Example 7-27",
        (0, -1, -2),
        {"ramp_error": 0.2, "phase_margin": 40.0, "gain_margin": 10.0},
        gain=2.0,
        feasible=Feasible("lead_lag", complex(-16.4, 36.48342089223542), pz_ratio=30.0, zt_ratio=100.0, balanced=False),
    ),
    # Ogata, 5th ed., chapter 7, Example 7-28 (lag-lead compensation): K/(s(s+1)(s+2)), Kv = 10,
    # phase margin 50°, gain margin at least 10 dB.
    Problem(
        "ogata-7.28",
        f"{OGATA}, 5th ed., Example 7-28",
        (0, -1, -2),
        {"ramp_error": 0.1, "phase_margin": 50.0, "gain_margin": 10.0},
        feasible=Feasible(
            "lead_lag", complex(-2.913669995626822, 4.3106322336997795), pz_ratio=30.0, zt_ratio=30.0, balanced=False
        ),
    ),
    # Franklin, Powell and Emami-Naeini, chapter 6, lead compensation of the DC motor 1/(s(s+1)):
    # Kv = 10 and a phase margin of at least 45°.
    Problem(
        "fpe-6.lead",
        f"{FPE}, chapter 6, lead compensation of the DC motor",
        (0, -1),
        {"ramp_error": 0.1, "phase_margin": 45.0},
        feasible=Feasible("lead_lag", complex(-16.0, 11.999999999999996), pz_ratio=30.0, zt_ratio=10.0, balanced=False),
    ),
]
