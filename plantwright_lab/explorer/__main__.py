from .server import main

# Guarded: the worker processes import the main module of the process that starts them.
if __name__ == "__main__":
    raise SystemExit(main())
