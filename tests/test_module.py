"""Import-level facts: the module object, its registration, its exported symbols, and the
refusal of sub-interpreters."""

import shutil
import subprocess
import sys
import textwrap

import pytest

import plantwright


def test_module_holds_only_the_classes_and_all():
    public = {name for name in dir(plantwright) if not name.startswith("__")}
    assert public == set(plantwright.__all__)
    assert plantwright.__all__ == ["System", "Complex", "ControllerSpec"]
    assert plantwright.__doc__
    assert plantwright.__name__ == "plantwright"


def test_reimport_returns_the_same_module_object():
    first = sys.modules.pop("plantwright")
    try:
        import plantwright as again

        assert again is first
        assert again.Complex is first.Complex
    finally:
        sys.modules["plantwright"] = first


def test_classes_are_builtins_heap_types():
    for name in plantwright.__all__:
        cls = getattr(plantwright, name)
        assert cls.__module__ == "builtins"
        assert cls.__name__ == cls.__qualname__ == name
        assert repr(cls) == f"<class 'builtins.{name}'>"
        assert cls.__bases__ == (object,)
        assert "__dict__" not in dir(cls) and "__weakref__" not in dir(cls)


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


@pytest.mark.skipif(
    not is_elf(plantwright.__file__), reason="the module is not an ELF shared object: no dynamic symbol table to read"
)
@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed to list the exported symbols")
def test_only_the_init_function_is_exported():
    out = subprocess.run(
        [shutil.which("nm"), "-D", "--defined-only", plantwright.__file__], capture_output=True, text=True, check=True
    )
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_plantwright"]


# Imports plantwright in the main interpreter and in a legacy sub-interpreter (one that may import
# single-phase modules) or an isolated one, in the order given, and prints how each attempt ended.
SUBINTERPRETERS = textwrap.dedent(
    """
    import sys
    order, kind = sys.argv[1].split(","), sys.argv[2]
    try:
        import _interpreters as I
        create = lambda: I.create(I.new_config(kind))
    except ImportError:
        import _xxsubinterpreters as I
        create = lambda: I.create(isolated=kind == "isolated")

    def in_sub():
        interp = create()
        try:
            failure = I.run_string(interp, "import plantwright")
        except Exception as error:  # 3.12 raises where 3.13 returns the failure
            failure = error
        I.destroy(interp)
        return "imported" if failure is None else "refused: " + str(failure)

    def in_main():
        try:
            import plantwright
        except ImportError as error:
            return "refused: " + str(error)
        controller = plantwright.System(1.0, [], [plantwright.Complex(-1, 0)]).compose(
            plantwright.System(2.0, [], []))
        return "imported" if controller.gain == 2.0 else "broken"

    for where in order:
        print(where, (in_main if where == "main" else in_sub)())
    """
)


@pytest.mark.parametrize("kind", ["legacy", "isolated"])
@pytest.mark.parametrize("order", ["main,sub", "sub,main", "sub,main,sub"])
def test_only_the_main_interpreter_gets_the_module(order, kind):
    out = subprocess.run(
        [sys.executable, "-c", SUBINTERPRETERS, order, kind], capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert [line.split()[0] for line in lines] == order.split(",")
    for line in lines:
        where, outcome = line.split(" ", 1)
        if where == "main":
            assert outcome == "imported"
        else:
            # A legacy sub-interpreter reaches the module's own refusal; an isolated one may be refused
            # by the interpreter first, as it refuses every single-phase module.
            refusals = ["plantwright does not support sub-interpreters"]
            if kind == "isolated":
                refusals.append("module plantwright does not support loading in subinterpreters")
            assert outcome.startswith("refused: ") and "ImportError" in outcome, outcome
            assert any(refusal in outcome for refusal in refusals), outcome
