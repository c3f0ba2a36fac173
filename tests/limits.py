"""Whether an address-space limit can be put on a child process of this test run."""

import os

# The address sanitizer reserves terabytes of address space for its shadow memory when a process
# starts, so under it no address-space limit lets a process start at all; there a child's time
# limit alone has to catch work that does not end.
ADDRESS_SPACE_LIMITS = "asan" not in os.environ.get("LD_PRELOAD", "")
