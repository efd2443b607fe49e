"""Cost of one virtual call from native code, with and without the override look-up.

Drives the test-only probe module (built with KESTROM_BUILD_PROBES=ON):
`call_count(obj)` calls the `count` entry of obj's virtual table with the
override-skip flag clear, the way framework code and the relay's bus handler
call overridable operations. Each case runs the same Python loop; the
"native" case (no look-up at all) is the floor the others are compared with.

    .venv/bin/python bench/bench_override.py [--calls N] [--repeat R]
    .venv/bin/python bench/bench_override.py --instructions

The second form runs each case under valgrind's cachegrind at two lengths
and prints instructions per call (the difference, so start-up cancels out):
unlike wall-clock time, it does not depend on the load of the machine.

Prints ns per call (best of R interleaved runs) and, where the probe module
has its allocation counter, allocation requests per call (the loops
themselves allocate nothing: they iterate with itertools.repeat).

To compare two builds, put a folder holding another build's kestrom_probes
package first on PYTHONPATH.
"""
import argparse
import os
import re
import subprocess
import sys
import time
from itertools import repeat

from kestrom_probes import binding_probe as probe


class Plain(probe.Widget):
    """A host-language subclass that overrides nothing."""


class OtherPlain(probe.Widget):
    pass


class Overriding(probe.Widget):
    def count(self):
        return 8


def run_native(calls):
    widget, call = probe.Widget(), probe.call_count
    for _ in repeat(None, calls):
        call(widget)


def run_subclass(calls):
    widget, call = Plain(), probe.call_count
    for _ in repeat(None, calls):
        call(widget)


# Storing the value a dictionary already holds leaves its version as it is,
# so these write two values in turn.
def run_attribute_written(calls):
    widget, call, first, second = Plain(), probe.call_count, object(), object()
    for _ in repeat(None, calls // 2):
        widget.value = first
        call(widget)
        widget.value = second
        call(widget)


def run_attribute_written_floor(calls):
    widget, first, second = Plain(), object(), object()
    for _ in repeat(None, calls // 2):
        widget.value = first
        widget.value = second


def run_two_instances(calls):
    first, second, call = Plain(), Plain(), probe.call_count
    first.value = second.value = None
    for _ in repeat(None, calls // 2):
        call(first)
        call(second)


def run_two_subclasses(calls):
    first, second, call = Plain(), OtherPlain(), probe.call_count
    for _ in repeat(None, calls // 2):
        call(first)
        call(second)


def run_override(calls):
    widget, call = Overriding(), probe.call_count
    for _ in repeat(None, calls):
        call(widget)


CASES = [
    ("native class, no look-up", run_native),
    ("subclass, no override", run_subclass),
    ("subclass, instance attribute written each call", run_attribute_written),
    ("  (floor: the attribute write alone)", run_attribute_written_floor),
    ("two instances with __dict__, alternating", run_two_instances),
    ("two subclasses, alternating", run_two_subclasses),
    ("subclass overriding count", run_override),
]


def ns_per_call(run, calls):
    start = time.perf_counter_ns()
    run(calls)
    return (time.perf_counter_ns() - start) / calls


def allocations_per_call(run, calls):
    count = getattr(probe, "count_allocations", None)
    if count is None:
        return float("nan")
    run(10)  # fills the caches the first look-up fills
    return count(run, calls) / calls


def instructions(case_index, calls):
    result = subprocess.run(
        ["valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=/dev/null",
         sys.executable, __file__, "--only", str(case_index), "--calls", str(calls)],
        capture_output=True, text=True, check=True, env={**os.environ, "PYTHONHASHSEED": "0"},
    )
    return int(re.search(r"I\s+refs:\s+([\d,]+)", result.stderr).group(1).replace(",", ""))


def print_instructions(calls):
    print(f"{probe.__file__}")
    print(f"{'case':50} {'instructions/call':>17}")
    for index, (name, _) in enumerate(CASES):
        per_call = (instructions(index, 2 * calls) - instructions(index, calls)) / calls
        print(f"{name:50} {per_call:17.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=500_000)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--instructions", action="store_true", help="count instructions under cachegrind")
    parser.add_argument("--only", type=int, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.only is not None:
        CASES[options.only][1](options.calls)
        return
    if options.instructions:
        print_instructions(min(options.calls, 20_000))
        return
    best = {name: float("inf") for name, _ in CASES}
    for _ in range(options.repeat):
        for name, run in CASES:
            best[name] = min(best[name], ns_per_call(run, options.calls))
    print(f"{probe.__file__}")
    print(f"{'case':50} {'ns/call':>8} {'allocations/call':>17}")
    for name, run in CASES:
        print(f"{name:50} {best[name]:8.1f} {allocations_per_call(run, 10_000):17.3f}")


if __name__ == "__main__":
    main()
