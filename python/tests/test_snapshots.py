"""Snapshots in memory are read by the rules of a file: the same maps, the same warnings."""

import warnings

import dislocorr
import numpy as np
import pytest

from conftest import EXAMPLES, MAP_NAMES

# Every rule of a record: b = 2 and -1.00001 enter twice, |b| <= 1e-5 not at all, a record at the
# origin or with |b| >= 2^31 is dropped with a warning.
RECORDS = """0.1 0.2 1
0.0 0.0 1
0.3 0.4 2
0.5 0.6 -1.00001
0.7 0.8 3e9
0.9 0.1 0.000001
0.25 0.75 -1
0.6 0.3 -2147483648
0.15 0.45 1
"""


def same_maps(a, b):
    return all(getattr(a, name).tobytes() == getattr(b, name).tobytes() for name in MAP_NAMES)


def recorded_warnings(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, [str(w.message) for w in caught]


@pytest.mark.parametrize("threads", [1, 3])
def test_loaded_files_give_the_maps_of_the_files(threads, generate):
    for files, box, mesh in [(sorted(EXAMPLES.glob("conf*.txt")), (1, 1), (64, 64)),
                             (generate(3, 2500, 5, lx=3, ly=2), (3, 2), (30, 20))]:
        snapshots = (np.loadtxt(f) for f in files)  # any iterable, a generator too
        from_arrays = dislocorr.correlate_snapshots(snapshots, box, mesh, threads=threads)
        from_files = dislocorr.correlate(files, box, mesh, threads=threads)
        assert from_arrays.valid_files == from_files.valid_files == len(files)
        assert same_maps(from_arrays, from_files)
        assert from_arrays.integrals == from_files.integrals


def test_the_record_rules_and_their_warnings_are_those_of_a_file(tmp_path, run_command_line):
    path = tmp_path / "records.txt"
    path.write_text(RECORDS)
    rows = np.loadtxt(path)
    other = np.loadtxt(EXAMPLES / "conf0001.txt")
    expected = run_command_line([path, EXAMPLES / "conf0001.txt"], (1, 1), (8, 8))
    from_files, file_messages = recorded_warnings(
        lambda: dislocorr.correlate([path, EXAMPLES / "conf0001.txt"], (1, 1), (8, 8)))
    from_arrays, array_messages = recorded_warnings(
        lambda: dislocorr.correlate_snapshots([rows, other], (1, 1), (8, 8)))
    assert same_maps(from_arrays, from_files)
    # The command line's standard error, one warning at a time; the origin warning has no line
    # feed and runs into the next.
    assert file_messages == [
        "Warning: Dislocation in the origin!",
        f"dislocorr warning: {path}: line 5: dislocation with |b| of 2^31 or more dropped",
        f"dislocorr warning: {path}: line 8: dislocation with |b| of 2^31 or more dropped",
    ]
    assert expected.stderr == file_messages[0] + " " + "\n".join(file_messages[1:]) + "\n"
    assert array_messages == [
        "Warning: Dislocation in the origin!",
        "dislocorr warning: snapshot 0: row 4: dislocation with |b| of 2^31 or more dropped",
        "dislocorr warning: snapshot 0: row 7: dislocation with |b| of 2^31 or more dropped",
    ]


def test_copies_follow_the_burgers_vector():
    # Two plus records at one place and one record of b = 2 there are the same snapshot.
    spread = np.array([[0.1, 0.2, 1], [0.1, 0.2, 1], [0.6, 0.7, -1], [0.3, 0.9, -1]])
    doubled = np.array([[0.1, 0.2, 2], [0.6, 0.7, -1], [0.3, 0.9, -1], [0.5, 0.5, 1e-5]])
    a = dislocorr.correlate_snapshots([spread], (1, 1), (4, 4))
    b = dislocorr.correlate_snapshots([doubled], (1, 1), (4, 4))
    assert same_maps(a, b)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_a_value_that_is_not_finite_ends_the_snapshot(bad):
    rows = np.loadtxt(EXAMPLES / "conf0001.txt")[:50].copy()
    rows[20, 1] = bad
    cut, messages = recorded_warnings(
        lambda: dislocorr.correlate_snapshots([rows], (1, 1), (8, 8)))
    assert messages == ["dislocorr warning: snapshot 0: reading stopped at row 20: not a finite number"]
    assert same_maps(cut, dislocorr.correlate_snapshots([rows[:20]], (1, 1), (8, 8)))


def test_other_layouts_and_types_are_converted():
    rows = np.loadtxt(EXAMPLES / "conf0002.txt")
    reference = dislocorr.correlate_snapshots([rows], (1, 1), (16, 16))
    strided = np.repeat(rows, 2, axis=0)[::2]
    for given in (np.asfortranarray(rows), rows.tolist(), strided, tuple(map(tuple, rows))):
        assert same_maps(dislocorr.correlate_snapshots([given], (1, 1), (16, 16)), reference)


# Neither counts as a snapshot without dislocations, which would halve every map here.
def test_an_empty_snapshot_is_left_out_as_an_empty_file_is(tmp_path):
    empty = tmp_path / "empty.txt"
    empty.write_text("")
    with pytest.warns(dislocorr.DislocorrWarning) as from_file_warnings:
        from_file = dislocorr.correlate([empty, EXAMPLES / "conf0003.txt"], (1, 1), (4, 4))
    with pytest.warns(dislocorr.DislocorrWarning) as from_arrays_warnings:
        from_arrays = dislocorr.correlate_snapshots(
            [np.empty((0, 3)), np.loadtxt(EXAMPLES / "conf0003.txt")], (1, 1), (4, 4))
    assert from_arrays.valid_files == from_file.valid_files == 1
    assert same_maps(from_arrays, from_file)
    assert same_maps(from_file, dislocorr.correlate([EXAMPLES / "conf0003.txt"], (1, 1), (4, 4)))
    assert [str(w.message) for w in from_file_warnings] == [
        f"dislocorr warning: {empty}: no record could be read (the file is empty); "
        "left out of the mean"]
    assert [str(w.message) for w in from_arrays_warnings] == [
        "dislocorr warning: snapshot 0: no record could be read (it has no rows); "
        "left out of the mean"]
