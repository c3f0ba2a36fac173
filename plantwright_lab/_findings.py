"""What a verdict can find, in one table: each finding's code, level, threshold and reference.

The table drives everything that shows findings (``str``, HTML, the explorer, the docs), so a
code means one thing everywhere and is never reused for another meaning.
"""

from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Literal

Level = Literal["error", "warning", "note"]
LEVELS: tuple[Level, ...] = ("error", "warning", "note")


@dataclass(frozen=True)
class Finding:
    """One problem (or remark) a check found: its `level` ("error", "warning" or "note"), its
    `code` from the documented list (``FINDING_CODES``) and a plain sentence."""

    level: Level
    code: str
    message: str

    def __str__(self) -> str:
        return f"{self.level}: {self.message}"


class Judged:
    """What every verdict says from its findings alone; the verdict's dataclass holds them."""

    __slots__ = ()
    # The first word of the text form: what kind of check this is.
    TITLE = "Check"
    if TYPE_CHECKING:
        findings: tuple[Finding, ...]

        def _verdict(self) -> str: ...
        def _rows(self) -> list[tuple[str, str]]: ...
        def to_html(self) -> str: ...

    def __str__(self) -> str:
        lines = [f"{self.TITLE}: {self._verdict()}"]
        rows = self._rows()
        width = max(len(name) for name, _ in rows)
        lines += [f"  {name:<{width}}  {value}" for name, value in rows]
        lines += [f"  {f.level}: {f.message}" for f in self.findings]
        return "\n".join(lines)

    def _repr_html_(self) -> str:
        return self.to_html()

    @property
    def warnings(self) -> tuple[str, ...]:
        """The messages of the errors and warnings, errors first."""
        return tuple(f.message for f in self.findings if f.level != "note")

    @property
    def errors(self) -> tuple[Finding, ...]:
        """The findings at level error."""
        return tuple(f for f in self.findings if f.level == "error")

    @property
    def ok(self) -> bool:
        """True when the check found no error and no warning (notes do not spoil it)."""
        return not self.warnings


@dataclass(frozen=True)
class Code:
    """A row of the table: what a code means, its level, and the rule behind it."""

    code: str
    level: Level
    meaning: str
    rule: str
    reference: str


class CodeTable(Mapping[str, Code]):
    """The finding codes, each with its level, meaning, rule and reference: the table that
    ``str``, HTML, the explorer and the docs show. Read-only to callers, since a level changed
    from outside would change every verdict after it in silence."""

    def __init__(self, rows: dict[str, Code]) -> None:
        self._rows = rows

    def __getitem__(self, code: str) -> Code:
        return self._rows[code]

    def __iter__(self) -> Iterator[str]:
        return iter(self._rows)

    def __len__(self) -> int:
        return len(self._rows)

    def __repr__(self) -> str:
        return f"CodeTable({self._rows!r})"


_CODES: dict[str, Code] = {}
FINDING_CODES = CodeTable(_CODES)


def register(code: str, level: Level, meaning: str, rule: str = "", reference: str = "") -> Code:
    """Adds a code to the table; a code is registered once, with one meaning."""
    if code in FINDING_CODES:
        raise ValueError(f"finding code {code!r} is registered already")
    if level not in LEVELS:
        raise ValueError(f"level must be one of {LEVELS}, got {level!r}")
    row = Code(code, level, meaning, rule, reference)
    _CODES[code] = row
    return row


def finding(code: str, message: str) -> Finding:
    """A finding of a registered code, at the code's level."""
    return Finding(FINDING_CODES[code].level, code, message)


def ordered(findings: list[Finding] | tuple[Finding, ...]) -> tuple[Finding, ...]:
    """Errors first, then warnings, then notes; in the order found within a level."""
    return tuple(sorted(findings, key=lambda f: LEVELS.index(f.level)))
