# SPDX-License-Identifier: GPL-3.0-or-later
"""How a Python test of the suite ends when it cannot run.

CTest shows it as skipped, never as passed: the test exits with SKIPPED,
which its add_test registers as SKIP_RETURN_CODE. In CI (the environment
variable CI is "true") the machine has everything scripts/setup.sh installs,
so a test that lacks a tool there fails instead.
"""
import os
import sys

SKIPPED = 77


def cannot_run(test, why, machine_lacks_a_tool=True):
    """Ends the test. machine_lacks_a_tool: a missing interpreter module or
    program (a failure in CI); False for a run that the machine's load
    spoiled in every attempt (a skip everywhere)."""
    if machine_lacks_a_tool and os.environ.get("CI", "").lower() == "true":
        sys.exit(f"{test}: {why}; in CI every tool is installed, so this is a failure")
    print(f"{test}: skipped: {why}", file=sys.stderr)
    sys.exit(SKIPPED)
