# Every target but system-deps and browser creates or reuses a virtual environment (.venv-3.x)
# and installs what it needs.
# PYTHON=/path/to/python3.12 picks the interpreter; otherwise the CPython >= 3.12 found.
.PHONY: demo test test-fast lint format test-sanitize test-clang bench explore wheel docs system-deps browser

demo:
	@scripts/dev demo

# the whole suite, on every CPython >= 3.12 found
test:
	@scripts/dev test

# the edit loop: the suite on the first interpreter, without the slow tooling tests (marked slow)
test-fast:
	@scripts/dev test-fast

# ruff (Python lint and format) and clang-format (C++): any finding fails
lint:
	@scripts/dev lint

# rewrites the files as the linters want them
format:
	@scripts/dev format

# the whole suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer
test-sanitize:
	@scripts/dev test-sanitize

# the whole suite against a build with Clang and libc++, warnings as errors
test-clang:
	@scripts/dev test-clang

# side-by-side timings against built-in complex, NumPy, python-control and plain Python
bench:
	@scripts/dev bench

# the browser explorer on http://127.0.0.1:5006/ (ARGS="--port 0" picks a free port)
explore:
	@scripts/dev explore $(ARGS)

# the sdist and a manylinux wheel per CPython >= 3.12 found into dist/, each checked by auditwheel
# and twine and tested installed in a fresh environment outside the source tree
wheel:
	@scripts/dev wheel

# the documentation site, with its API reference, into build/docs/ (warnings are errors)
docs:
	@scripts/dev docs

# the Debian packages the commands above need beyond the compiler and the interpreter (as root)
system-deps:
	@scripts/dev system-deps

# only Debian's Chromium and chromium-driver, for the explorer's browser tests (as root)
browser:
	@scripts/dev browser
