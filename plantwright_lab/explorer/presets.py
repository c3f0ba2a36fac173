"""Textbook plants offered on the page, each with a target the classic exercise asks for.

They are written as the user would type them, so that choosing one fills the fields and goes
through the same reader as typed text. Their titles fit the list's width on the page.
"""

from __future__ import annotations

from dataclasses import dataclass

__all__ = ["PRESETS", "Preset"]


@dataclass(frozen=True)
class Preset:
    title: str
    gain: str
    zeros: str
    poles: str
    zeta: float
    wn: float


PRESETS: tuple[Preset, ...] = (
    Preset("DC servo 1/(s(s+1)(s+5))", "1", "", "0, -1, -5", 0.5, 2.0),
    Preset("Process 10/((s+1)(s+2)(s+10))", "10", "", "-1, -2, -10", 0.6, 3.0),
    Preset("Fourth order (four poles, a zero)", "20", "-3", "-1, -2, -4, -8", 0.6, 4.0),
    Preset("Unstable plant 1/((s-1)(s+4))", "1", "", "1, -4", 0.7, 3.0),
    Preset("Lightly damped 4/(s((s+0.2)\u00b2+4))", "4", "", "0, -0.2+2j", 0.5, 1.0),
    Preset("Double integrator 1/s\u00b2", "1", "", "0, 0", 0.7, 1.0),
    Preset("Lead on 1/s\u00b2: (s+1)/(s\u00b2(s+10))", "1", "-1", "0, 0, -10", 0.5, 1.5),
)
