"""Ctrl-C stops a call within a block of pairs or a chunk of a file, as it stops Python code.

Each case runs in a Python process of its own, which the test interrupts with SIGINT once the
call is under way; the process reports how long the call went on after the signal.
"""

import os
import signal
import subprocess
import sys
import time

import pytest

SCRIPT = r"""
import signal, sys, time
import numpy as np
import dislocorr

# A process started in the background of a non-interactive shell inherits SIGINT ignored, and
# Python then leaves it ignored: take the usual Ctrl-C handler whatever the parent left.
signal.signal(signal.SIGINT, signal.default_int_handler)

call, threads = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(3)
n = 40000
rows = np.column_stack([rng.random(n), rng.random(n), rng.choice([-1.0, 1.0], n)])
np.savetxt("big.txt", rows)
print("ready", flush=True)
try:
    if call == "snapshots":
        # About 1.6e9 pairs a snapshot: seconds on every thread count.
        dislocorr.correlate_snapshots([rows] * 6, (1, 1), (64, 64), threads=threads)
    elif call == "files":
        dislocorr.correlate(["big.txt"] * 6, (1, 1), (64, 64), threads=threads, errors=True)
    else:
        dislocorr.read_map("/dev/urandom")  # endless lines that are no cells
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""

# The call must end this soon after the signal: a block of pairs on a busy machine, and the GIL
# taken back from another process's load.
PATIENCE = 2.0


@pytest.mark.parametrize("call,threads", [
    ("snapshots", 1), ("snapshots", 4), ("files", 1), ("files", 3), ("read_map", 1)])
def test_sigint_stops_a_call_soon(call, threads, tmp_path):
    child = subprocess.Popen([sys.executable, "-c", SCRIPT, call, str(threads)], cwd=tmp_path,
                             stdout=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    words = out.split()
    assert words[:1] == ["interrupted"], out
    assert float(words[1]) - sent < PATIENCE
