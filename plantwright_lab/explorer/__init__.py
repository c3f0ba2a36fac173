"""The browser explorer: pick a target pole on the s-plane and see the controller designed, checked
and drawn as you move it.

Run it with `python -m plantwright_lab.explorer` (it needs the `explorer` extra, which brings Bokeh).
The page's computations are the lab's own (`design`, `check`, `root_locus`, `step_response`,
`design_map`); this subpackage only reads what the user types, lays out the page and serves it.
"""
