"""The single-loop path of margins() and check() against the batched path they replace for one
loop: every field of Margins, the step figures and the findings (codes and levels) must be the
same, on a table of loops chosen for what makes margins and verdicts hard and on a few hundred
seeded random loops. The batched path is itself tested against independent arithmetic
(test_lab_frequency.py, test_lab_verdict.py); here it is the reference.
"""

import dataclasses
import math

import pytest

pytest.importorskip("plantwright_lab", exc_type=ImportError)  # the lab needs its extra

import numpy as np

import plantwright_lab._verdict as verdict_module
from plantwright_lab import check, design, margins, requirements, system, target
from plantwright_lab._frequency import Margins, loop_margins, margins_of, one_loop_margins

RTOL = 1e-9


def same(ours, theirs):
    """Equal as figures: to RTOL relative, NaN and infinities exactly, tuples element by element."""
    if isinstance(ours, tuple) or isinstance(theirs, tuple):
        return (
            isinstance(ours, tuple)
            and isinstance(theirs, tuple)
            and len(ours) == len(theirs)
            and all(same(a, b) for a, b in zip(ours, theirs, strict=True))
        )
    if ours is None or theirs is None or isinstance(ours, bool) or isinstance(theirs, bool):
        return ours == theirs and type(ours) is type(theirs)
    ours, theirs = complex(ours), complex(theirs)
    if not (np.isfinite(ours) and np.isfinite(theirs)):
        return (np.isnan(ours) and np.isnan(theirs)) or ours == theirs
    return abs(ours - theirs) <= RTOL * max(abs(ours), abs(theirs))


def differences(ours: Margins, theirs: Margins) -> list[str]:
    return [
        f"{f.name}: {getattr(ours, f.name)!r} != {getattr(theirs, f.name)!r}"
        for f in dataclasses.fields(Margins)
        if not same(getattr(ours, f.name), getattr(theirs, f.name))
    ]


def batched(zeros, poles, gain):
    found = loop_margins(np.asarray(zeros, complex)[None, :], np.asarray(poles, complex)[None, :], np.array([gain]))
    return margins_of(found, 0), bool(found.valid[0])


# (name, zeros, poles, gain): the loops whose margins are hard in one way or another.
TABLE = [
    ("textbook type 1", [], [0, -1, -2], 2.0),
    ("unstable at k = 1", [], [0, -1, -2], 10.0),
    ("conditionally stable", [-0.5, -0.5], [0, 0, -10, -20], 60.0),
    ("non-minimum-phase", [1.0], [-1, -2, -3], -2.0),
    ("double integrator with lead", [-0.5], [0, 0, -5], 8.0),
    ("repeated poles", [], [-1, -1, -1], 4.0),
    ("repeated pairs", [-3], [-1 + 2j, -1 - 2j, -1 + 2j, -1 - 2j], 5.0),
    ("lightly damped flexible mode", [-2], [0, -1, -0.02 + 4j, -0.02 - 4j], 3.0),
    ("biproper, high-frequency gain below 1", [-1, -2], [-3, -4], 0.5),
    ("biproper, high-frequency gain above 1", [-1, -2], [-3, -4], 2.5),
    ("biproper, negative gain", [-1], [-2], -0.5),
    ("biproper, high-frequency gain exactly 1", [-1], [-2], 1.0),
    ("zero at the origin", [0], [-1, -2], 3.0),
    ("unstable open loop stabilised", [-1], [1, -5], 10.0),
    ("no crossover", [], [-1, -2], 0.1),
    ("undamped poles on the axis", [-1], [2j, -2j, -4], 1.5),
    ("static loop", [], [], 2.0),
    ("integrators only", [], [0, 0, 0], 5.0),
    ("wide spread of scales", [-1e-3], [0, -1e-4, -1e3, -1e4], 1e4),
    ("tiny numbers", [-2e-7], [-1e-7, -3e-7, -5e-7], 1e-7),
]
# Loops the single path leaves to the batched one, which decides them as before.
DECLINED = [
    ("non-finite gain", [], [-1, -2], math.inf),
    ("NaN pole", [], [-1, math.nan], 1.0),
    ("unpaired complex pole", [], [-1 + 1j, -2], 1.0),
    ("pole and zero both at the origin", [0, -1], [0, -2, -3], 4.0),
    ("double integrator, L = -1 to the last bit at the crossover", [], [0, 0], 1.106012805185184),
]


def designed_loops():
    """Loops as the lab designs them: PD and lead/lag, met and refused."""
    cases = [
        (system(poles=[0, -1, -5]), requirements(target(zeta=0.5, wn=2.0), ramp_error=0.05), "lead_lag"),
        (system(poles=[-1, -2, -10], gain=10.0), requirements(-2 + 2j, step_error=0.05), "lead_lag"),
        (system(poles=[0, -1, -5]), requirements(target(zeta=0.5, wn=2.0)), "pd"),
        (
            system(poles=[0, -1, -3, -0.2 + 4j, -0.2 - 4j, -8], zeros=[-2]),
            requirements(target(zeta=0.6, wn=1.5), ramp_error=0.2),
            "lead_lag",
        ),
        (system(poles=[1, -4]), requirements(target(zeta=0.7, wn=3.0)), "pd"),
        (system(poles=[0, -1, -5]), requirements(target(zeta=0.5, wn=8.0)), "pd"),  # refused
        (system(poles=[0, -1, -5]), requirements(-1 - 1.7j), "lead_lag"),  # below the axis: NaN sections
        (system(poles=[-1, -3]), requirements(-1 + 0j), "pd"),  # on a plant pole: a NaN PD zero
        (system(zeros=[2.0], poles=[-1, -3, -6], gain=-1.0), requirements(target(zeta=0.6, wn=0.8)), "lead_lag"),
    ]
    return [(plant, design(plant, spec, method), spec, method) for plant, spec, method in cases]


DESIGNED = designed_loops()


def random_roots(rng, count):
    roots = []
    while len(roots) < count:
        size = 10.0 ** rng.uniform(-2.0, 2.0)
        side = -1.0 if rng.random() < 0.85 else 1.0
        if count - len(roots) >= 2 and rng.random() < 0.45:
            angle = rng.uniform(0.02, math.pi / 2)
            root = complex(side * size * math.cos(angle), size * math.sin(angle))
            roots += [root, root.conjugate()]
        elif rng.random() < 0.1:
            roots.append(0j)
        else:
            roots.append(complex(side * size, 0.0))
    return np.array(roots, dtype=complex)


def random_loops(seed, count):
    rng = np.random.default_rng(seed)
    loops = []
    for index in range(count):
        order = int(rng.integers(1, 11))
        zeros, poles = random_roots(rng, int(rng.integers(0, order + 1))), random_roots(rng, order)
        gain = 10.0 ** rng.uniform(-2.0, 3.0) * (1.0 if rng.random() < 0.85 else -1.0)
        loops.append((f"random {index}", zeros, poles, gain))
    return loops


RANDOM = random_loops(seed=20261213, count=400)


@pytest.mark.parametrize("name, zeros, poles, gain", TABLE, ids=[row[0] for row in TABLE])
def test_the_table_of_loops_has_the_same_margins_both_ways(name, zeros, poles, gain):
    zeros, poles = np.array(zeros, dtype=complex), np.array(poles, dtype=complex)
    ours = one_loop_margins(zeros, poles, gain)
    theirs, valid = batched(zeros, poles, gain)
    assert valid and ours is not None, "the single path must judge this loop itself"
    assert differences(ours, theirs) == []


def test_random_loops_have_the_same_margins_both_ways():
    judged = stable = conditional = crossed = 0
    wrong = []
    for name, zeros, poles, gain in RANDOM:
        ours = one_loop_margins(zeros, poles, gain)
        theirs, _ = batched(zeros, poles, gain)
        if ours is None:
            # only a loop with a pole and a zero both at the origin is declined here
            assert (zeros == 0).any() and (poles == 0).any(), name
            continue
        judged += 1
        stable += theirs.stable
        conditional += theirs.conditionally_stable
        crossed += len(theirs.critical_gains) > 1
        found = differences(ours, theirs)
        if found:
            wrong.append((name, found))
    assert wrong == []
    # the sample reaches what makes the two paths differ, if anything does
    assert judged > 350 and stable > 100 and judged - stable > 100 and conditional >= 5 and crossed > 50


@pytest.mark.parametrize("name, zeros, poles, gain", DECLINED, ids=[row[0] for row in DECLINED])
def test_what_the_single_path_declines_is_decided_as_before(name, zeros, poles, gain):
    zeros, poles = np.array(zeros, dtype=complex), np.array(poles, dtype=complex)
    assert one_loop_margins(zeros, poles, gain) is None
    theirs, valid = batched(zeros, poles, gain)
    if valid:  # margins() answers by the batched path
        assert differences(margins(system(zeros, poles, gain)), theirs) == []
    else:
        with pytest.raises(ValueError):
            margins(system(zeros, poles, gain))


def test_an_improper_loop_is_refused_by_the_single_path_too():
    with pytest.raises(ValueError, match="improper"):
        one_loop_margins(np.array([-1, -2], dtype=complex), np.array([-3], dtype=complex), 1.0)


def test_the_margin_findings_of_one_loop_are_those_of_the_batch():
    counts = dict.fromkeys(("conditional", "phase-margin", "gain-margin", "sensitivity"), 0)
    for name, zeros, poles, gain in RANDOM + [(row[0], *map(np.array, row[1:3]), row[3]) for row in TABLE]:
        found = loop_margins(np.asarray(zeros, complex)[None, :], np.asarray(poles, complex)[None, :], np.array([gain]))
        codes = {code: bool(flag[0]) for code, flag in verdict_module.margin_codes(found).items()}
        assert verdict_module.margin_flags(margins_of(found, 0)) == codes, name
        for code, flag in codes.items():
            counts[code] += flag
    assert min(counts.values()) >= 3, counts


def check_fields(result):
    """What a DesignCheck says, with the figures as figures and the findings as (code, level)."""
    fields = {f.name: getattr(result, f.name) for f in dataclasses.fields(result) if f.name not in ("step", "findings")}
    fields["closed_loop_poles"] = tuple(complex(p) for p in np.sort_complex(result.closed_loop_poles))
    fields["findings"] = [(f.code, f.level) for f in result.findings]
    return fields


def batched_check(monkeypatch, *args, **kwargs):
    """check() with the single-loop path switched off: the batched path answers everything."""
    declined = []

    def decline(*loop):
        declined.append(loop)

    with monkeypatch.context() as patch:
        patch.setattr(verdict_module, "one_loop_margins", decline)
        result = check(*args, **kwargs)
    # (a check whose margins did not come through the switch would compare a path with itself)
    assert declined or result.margins is None
    return result


def assert_same_checks(ours, theirs):
    a, b = check_fields(ours), check_fields(theirs)
    assert a["findings"] == b["findings"]
    assert a.keys() == b.keys()
    for name in a:
        if name == "margins":
            assert (a[name] is None) == (b[name] is None)
            if a[name] is not None:
                assert differences(a[name], b[name]) == []
        elif name != "findings":
            assert same(a[name], b[name]), (name, a[name], b[name])


@pytest.mark.parametrize("index", range(len(DESIGNED)))
def test_designed_loops_get_the_same_verdict_both_ways(monkeypatch, index):
    plant, made, spec, method = DESIGNED[index]
    ours = check(plant, made.controller, spec, method=method)
    assert_same_checks(ours, batched_check(monkeypatch, plant, made.controller, spec, method=method))


def test_the_designed_loops_cover_what_they_should():
    results = [check(plant, made.controller, spec, method=method) for plant, made, spec, method in DESIGNED]
    codes = {f.code for result in results for f in result.findings}
    assert any(made.refused for _, made, _, _ in DESIGNED) and any(r.controller_nonfinite for r in results)
    assert sum(r.margins is not None for r in results) >= 3
    assert "conditional" in codes


@pytest.mark.parametrize("name, zeros, poles, gain", TABLE + DECLINED, ids=[row[0] for row in TABLE + DECLINED])
def test_table_loops_get_the_same_verdict_both_ways(monkeypatch, name, zeros, poles, gain):
    plant = system(zeros, poles, gain)
    spec = -1 + 1j
    assert_same_checks(check(plant, None, spec), batched_check(monkeypatch, plant, None, spec))


def test_random_loops_get_the_same_verdict_both_ways(monkeypatch):
    rng = np.random.default_rng(7)
    judged_margins, codes = 0, set()
    for _name, zeros, poles, gain in RANDOM[:200]:
        plant = system(zeros, poles, gain)
        spec = complex(-(10.0 ** rng.uniform(-1, 1)), 10.0 ** rng.uniform(-1, 1))
        ours = check(plant, None, spec)
        judged_margins += ours.margins is not None
        codes |= {f.code for f in ours.findings}
        assert_same_checks(ours, batched_check(monkeypatch, plant, None, spec))
    assert judged_margins > 50
    assert {"conditional", "phase-margin", "gain-margin", "sensitivity", "undershoot", "overshoot"} <= codes
