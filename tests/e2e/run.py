#!/usr/bin/python3
"""Run end-to-end test modules with unittest.

Usage: /usr/bin/python3 tests/e2e/run.py [-q] [-k PATTERN] MODULE [MODULE ...]
  e.g. run.py test_foundation
Exits 0 only if at least one test ran and none failed.
"""

import argparse
import signal
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent


def _interrupt(signum, _frame):
    # Turn SIGTERM (a test driver's timeout) into an exception so the harness tears down.
    raise KeyboardInterrupt(f"signal {signum}")


def module_name(arg):
    name = Path(arg).name
    return name[:-3] if name.endswith(".py") else name


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("modules", nargs="+")
    ap.add_argument("-k", dest="patterns", action="append", help="only tests whose name contains this")
    ap.add_argument("-q", "--quiet", action="store_true")
    opts = ap.parse_args(argv)

    sys.dont_write_bytecode = True  # keep the source tree clean
    sys.path.insert(0, str(HERE))
    signal.signal(signal.SIGTERM, _interrupt)

    loader = unittest.TestLoader()
    if opts.patterns:
        loader.testNamePatterns = [f"*{p}*" for p in opts.patterns]
    suite = loader.loadTestsFromNames([module_name(m) for m in opts.modules])
    result = unittest.TextTestRunner(verbosity=1 if opts.quiet else 2, stream=sys.stdout).run(suite)

    # Count tests, not sub-test failures; a failed setUpClass counts once.
    ran_failed, setup_failed = set(), set()
    for test, _ in result.failures + result.errors:
        test = getattr(test, "test_case", test)
        (ran_failed if isinstance(test, unittest.TestCase) else setup_failed).add(test.id())
    ran_failed |= {t.id() for t in result.unexpectedSuccesses}
    skipped = len(result.skipped)
    passed = max(result.testsRun - len(ran_failed) - skipped, 0)
    failed = len(ran_failed) + len(setup_failed)
    print(f"e2e: {passed} passed, {failed} failed, {skipped} skipped", flush=True)
    if result.testsRun == 0:
        print("e2e: no test ran", file=sys.stderr)
        return 1
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
