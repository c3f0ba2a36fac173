"""Runs code in a real Jupyter kernel and returns what reached the notebook as standard output.

A kernel captures its descriptor 1 through a pipe that a thread of its own drains into the cell's
output; what a cell writes there may still be in the pipe when the cell's reply arrives. So the
code ends by writing a mark through the same descriptor, after everything it wrote, and short
cells run until the mark has come through: whatever the machine's load, nothing written before it
is still on its way.
"""

import nbclient
import nbformat

MARK = "--- the end of the cell's descriptor-1 output ---"
# Each waiting cell sleeps this long; the waiting ends after this many, an ample bound that only
# a kernel that lost output reaches.
PAUSE_SECONDS = 0.05
MAX_WAITS = 2400


def kernel_stdout(source: str) -> str:
    """The standard output of `source` run in a fresh python3 kernel, the mark removed. The
    kernel captures descriptor 1 only when it does not believe it runs inside pytest: the caller
    removes PYTEST_CURRENT_TEST from the environment."""
    ending = f"import os as _os\n_os.write(1, {(MARK + chr(10)).encode()!r})\n"
    notebook = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(source.rstrip("\n") + "\n" + ending)])
    client = nbclient.NotebookClient(notebook, timeout=300, kernel_name="python3")

    def text() -> str:
        return "".join(
            output.get("text", "")
            for cell in notebook.cells
            for output in cell.outputs
            if output.get("name") == "stdout"
        )

    with client.setup_kernel():
        client.execute_cell(notebook.cells[0], 0)
        for index in range(1, MAX_WAITS + 1):
            if MARK in text():
                break
            notebook.cells.append(nbformat.v4.new_code_cell(f"import time; time.sleep({PAUSE_SECONDS})"))
            client.execute_cell(notebook.cells[index], index)
    output = text()
    assert output.endswith(MARK + "\n"), f"the kernel lost the end of the output: {output[-300:]!r}"
    return output[: -len(MARK) - 1]
