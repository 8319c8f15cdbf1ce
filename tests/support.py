"""Shared helpers for the test modules."""

import gc
import os
import signal
import subprocess
import sys
import textwrap
import time
import traceback
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_python(code, check=True, timeout=120):
    """Runs code in a fresh interpreter that imports from this checkout.

    Returns the CompletedProcess; with check, a non-zero exit fails loudly
    with the child's output.
    """
    env = dict(os.environ)
    # Keep the caller's path first: a sanitizer build puts its own package there.
    # -P keeps the working directory (the checkout, with its own build of the
    # package) from shadowing that path.
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH"), REPO) if p)
    proc = subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError("child failed with %d\nstdout:\n%s\nstderr:\n%s"
                             % (proc.returncode, proc.stdout, proc.stderr))
    return proc


def allocated_growth(fn, repeat=10000, warmup=200):
    """Memory blocks still allocated after running fn repeat times.

    The warm-up fills free lists and caches so that only real leaks remain.
    """
    for _ in range(warmup):
        fn()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(repeat):
        fn()
    gc.collect()
    return sys.getallocatedblocks() - before


class LeakCheck:
    """Mixin for TestCase: assertNoLeak(fn) runs fn many times and checks that
    the allocated block count stays flat."""

    def assertNoLeak(self, fn, repeat=10000, slack=50):
        # A real leak grows the count on every attempt; the host's caches and
        # free lists settling can make a single attempt overshoot.
        for _ in range(3):
            growth = allocated_growth(fn, repeat)
            if growth < slack:
                return
        self.fail("leaked %d blocks over %d runs" % (growth, repeat))


if os.environ.get("PYTHONMALLOC") == "malloc":
    # Under the sanitizer build the block counter is meaningless.
    def allocated_growth(fn, repeat=10000, warmup=200):  # noqa: F811
        for _ in range(min(repeat, 100)):
            fn()
        return 0


class Mortal:
    """An object to place inside a reference cycle: it counts its own
    finalisation, so a test sees whether the collector freed the cycle."""

    deaths = 0

    def __del__(self):
        Mortal.deaths += 1


def cycle_is_collected(make):
    """Builds a garbage cycle with make(mortal), which must keep no reference
    to what it builds, and answers whether gc.collect() freed the mortal."""
    gc.collect()
    before = Mortal.deaths
    make(Mortal())
    gc.collect()
    return Mortal.deaths > before


def native_tb(exc):
    """(frame, line) of each synthetic "qelvani.native" frame of the
    exception's traceback, outermost first."""
    return [(f, line) for f, line in traceback.walk_tb(exc.__traceback__)
            if f.f_globals.get("__name__") == "qelvani.native"]


class Enough(Exception):
    """Ends a consumer loop from its body once a BlockProbe has measured."""


class BlockProbe:
    """Called once per item by a consumer loop's body: notes the allocated
    block count at item `first` and at item `last`, then ends the loop by
    raising Enough."""

    def __init__(self, first=200, last=5200):
        self.k = 0
        self.first = first
        self.last = last
        self.marks = [0, 0]

    def __call__(self):
        self.k += 1
        if self.k == self.first:
            self.marks[0] = sys.getallocatedblocks()
        elif self.k == self.last:
            self.marks[1] = sys.getallocatedblocks()
            raise Enough
        return None

    @property
    def growth(self):
        return self.marks[1] - self.marks[0]


class Alarm(Exception):
    """Raised by the handler of alarm_handler_installed at the alarm."""


def alarm_handler_installed(test):
    """Installs a SIGALRM handler that raises Alarm, for the rest of the
    test."""
    def handler(signum, frame):
        raise Alarm

    previous = signal.signal(signal.SIGALRM, handler)
    test.addCleanup(signal.signal, signal.SIGALRM, previous)


def assert_alarm_ends(test, run, after=0.05):
    """run() (an endless loop) is ended by an alarm `after` seconds on,
    well before a minute has passed."""
    started = time.monotonic()
    signal.setitimer(signal.ITIMER_REAL, after)
    try:
        with test.assertRaises(Alarm):
            run()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    test.assertLess(time.monotonic() - started, 60)


def run_threads(target, args_list, interval=1e-6):
    """Runs target(*args) in one thread per entry of args_list, all at once,
    with the host switching threads every `interval` seconds so that their
    steps interleave; returns when every thread has ended."""
    import threading
    old = sys.getswitchinterval()
    sys.setswitchinterval(interval)
    try:
        threads = [threading.Thread(target=target, args=args) for args in args_list]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
