# Every target creates or reuses a virtual environment (.venv-3.x) and installs what it needs.
# PYTHON=/path/to/python3.12 picks the interpreter; otherwise the CPython >= 3.12 found.
.PHONY: demo test test-sanitize bench explore browser

demo:
	@scripts/dev demo

# the whole suite, on every CPython >= 3.12 found
test:
	@scripts/dev test

# the whole suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer
test-sanitize:
	@scripts/dev test-sanitize

# side-by-side timings against built-in complex, NumPy, python-control and plain Python
bench:
	@scripts/dev bench

# the browser explorer on http://127.0.0.1:5006/ (ARGS="--port 0" picks a free port)
explore:
	@scripts/dev explore $(ARGS)

# Debian's Chromium and chromium-driver for the browser tests (apt-get, as root; quick when present)
browser:
	@scripts/dev browser
