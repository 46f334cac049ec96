"""Bad arguments are Python exceptions that name what is wrong; a failed run raises OSError."""

import os
import pathlib
import threading
import time
import warnings

import dislocorr
import numpy as np
import pytest

from conftest import EXAMPLES

FILES = [EXAMPLES / "conf0001.txt"]
ROWS = [np.loadtxt(FILES[0])]


# The geometry checks of the command line, with its messages.
@pytest.mark.parametrize("box,mesh,error,message", [
    ((0, 1), (4, 4), ValueError, "L_x must be a finite length from 1e-150 to 1e150, not '0'"),
    ((1, float("inf")), (4, 4), ValueError, "L_y must be a finite length from 1e-150 to 1e150, not 'inf'"),
    ((1, float("nan")), (4, 4), ValueError, "L_y must be a finite length"),
    ((1, 1e151), (4, 4), ValueError, "L_y must be a finite length"),
    ((1, 1), (0, 4), ValueError, "N_x must be a number of cells from 1 to 2147483647, not '0'"),
    ((1, 1), (4, 2**31), ValueError, "N_y must be a number of cells from 1 to 2147483647"),
    ((1, 1), (4, -2**70), ValueError, "N_y must be a number of cells"),
    ((1, 1), (65536, 65536), ValueError, "the mesh N_x x N_y = 65536 x 65536 has more than 2147483647 cells"),
    ((1,), (4, 4), ValueError, "box must be (L_x, L_y), not (1,)"),
    ((1, 1), (4, 4, 4), ValueError, "mesh must be (N_x, N_y)"),
    ("11", (4, 4), ValueError, "box must be (L_x, L_y)"),
    (("1", 1), (4, 4), TypeError, "L_x must be a number, not '1'"),
    ((1, 1), (4.0, 4), TypeError, "N_x must be a whole number of cells, not 4.0"),
])
def test_a_bad_geometry_names_the_value(box, mesh, error, message):
    for call in (lambda: dislocorr.correlate(FILES, box, mesh),
                 lambda: dislocorr.correlate_snapshots(ROWS, box, mesh)):
        with pytest.raises(error) as raised:
            call()
        assert message in str(raised.value)


def test_numpy_scalars_are_numbers():
    a = dislocorr.correlate(FILES, (np.float64(1), np.float32(1)), (np.int64(8), np.uint8(8)))
    b = dislocorr.correlate(FILES, (1, 1), (8, 8))
    assert a.pp.tobytes() == b.pp.tobytes()


@pytest.mark.parametrize("snapshot,message", [
    (np.zeros((4, 2)), "snapshot 1 must have shape (n, 3), rows of x, y, b; it has shape (4, 2)"),
    (np.zeros(3), "snapshot 1 must have shape (n, 3), rows of x, y, b; it has shape (3,)"),
    (np.zeros((2, 2, 3)), "it has shape (2, 2, 3)"),
    ([["a", "b", "c"]], "snapshot 1 is not an array of numbers"),
])
def test_a_snapshot_of_another_shape_is_a_value_error(snapshot, message):
    with pytest.raises(ValueError) as raised:
        dislocorr.correlate_snapshots([ROWS[0], snapshot], (1, 1), (4, 4))
    assert message in str(raised.value)


@pytest.mark.parametrize("call,error,message", [
    (lambda: dislocorr.correlate([], (1, 1), (4, 4)), ValueError, "files is empty"),
    (lambda: dislocorr.correlate_snapshots([], (1, 1), (4, 4)), ValueError, "snapshots is empty"),
    (lambda: dislocorr.correlate(str(FILES[0]), (1, 1), (4, 4)), TypeError, "not a single name"),
    (lambda: dislocorr.correlate(FILES[0], (1, 1), (4, 4)), TypeError, "not a single name"),
    (lambda: dislocorr.correlate(FILES, (1, 1), (4, 4), threads=-1), ValueError,
     "threads must be 0 (every hardware thread) or a whole number from 1 to 999999, not -1"),
    (lambda: dislocorr.correlate(FILES, (1, 1), (4, 4), 2), TypeError, "incompatible function arguments"),
])
def test_bad_arguments(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert message in str(raised.value)


def test_no_file_that_could_be_opened_is_an_os_error(tmp_path):
    missing = [tmp_path / "a.txt", tmp_path]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(OSError, match="^no valid datafiles$"):
            dislocorr.correlate(missing, (1, 1), (4, 4))
    assert [str(w.message) for w in caught] == [
        f"dislocorr warning: unable to open {missing[0]}",
        f"dislocorr warning: unable to open {missing[1]}",
    ]


def test_a_warning_filter_that_makes_errors_raises():
    with warnings.catch_warnings():
        warnings.simplefilter("error", dislocorr.DislocorrWarning)
        with pytest.raises(dislocorr.DislocorrWarning, match="unable to open"):
            dislocorr.correlate(FILES + ["missing.txt"], (1, 1), (4, 4))


def test_names_may_be_str_bytes_or_path_like(tmp_path):
    odd = tmp_path / "name with blanks ä.txt"
    odd.write_bytes(FILES[0].read_bytes())

    class Named:
        def __fspath__(self):
            return str(odd)

    reference = dislocorr.correlate(FILES, (1, 1), (8, 8))
    for name in (str(odd), os.fsencode(odd), pathlib.Path(odd), Named()):
        assert dislocorr.correlate([name], (1, 1), (8, 8)).pp.tobytes() == reference.pp.tobytes()


def test_the_gil_is_released_while_pairs_are_counted():
    rng = np.random.default_rng(5)
    rows = np.column_stack([rng.random(20000), rng.random(20000), rng.choice([-1.0, 1.0], 20000)])
    started = threading.Event()
    spans = {}

    def count():
        started.set()
        begin = time.perf_counter()
        dislocorr.correlate_snapshots([rows] * 3, (1, 1), (32, 32), threads=1)
        spans["call"] = time.perf_counter() - begin

    worker = threading.Thread(target=count)
    worker.start()
    started.wait()
    steps = 0
    while worker.is_alive():
        steps += 1
    worker.join()
    # Held for the whole call, the GIL would have let this thread take hardly a step.
    assert spans["call"] > 0.05, "the call was too short to tell"
    assert steps > 10000


# A NUL byte would cut the name short, and another file be read than the one named: refused as
# Python's open refuses it (write_map opens through it), before anything is read.
@pytest.mark.parametrize("name", ["conf0001.txt\0.gz", b"conf\0", pathlib.PurePosixPath("a\0b")])
def test_a_name_with_a_nul_byte_is_refused_as_open_refuses_it(name, tmp_path):
    with pytest.raises(ValueError) as from_open:
        open(name, "rb")
    calls = [lambda: dislocorr.correlate(FILES + [name], (1, 1), (4, 4)),
             lambda: dislocorr.read_map(name),
             lambda: dislocorr.write_map(name, np.zeros((2, 2)))]
    for call in calls:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(ValueError) as raised:
                call()
        assert str(raised.value) == str(from_open.value)
