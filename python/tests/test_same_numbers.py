"""The arrays are the doubles of the command line's result files, for every thread count."""

import warnings

import dislocorr
import numpy as np
import pytest

from conftest import EXAMPLES, MAP_NAMES

THREAD_COUNTS = (1, 2, 3, 0)


def bundled(pattern):
    return lambda generate: sorted(EXAMPLES.glob(pattern))


# Each case: name, the snapshots (the bundled examples or seeded generated ones), box and mesh.
# The generated ones take a box and mesh that are neither square nor powers of two, and files
# large enough to be counted in blocks on several threads.
CASES = [
    ("examples", bundled("conf*.txt"), (1, 1), (64, 64)),
    ("examples-uniform", bundled("uniform/conf*.txt"), (1, 1), (32, 48)),
    ("generated-odd-mesh", lambda g: g(3, 300, 7, lx=1.5, ly=1.0), (1.5, 1.0), (7, 5)),
    ("generated-walls", lambda g: g(5, 240, 11, lx=2.0, ly=3.0, pattern="dipoles-walls"),
     (2.0, 3.0), (40, 24)),
    ("generated-large", lambda g: g(2, 6000, 3), (1, 1), (96, 80)),
]


def identical(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("name,files,box,mesh", CASES, ids=[case[0] for case in CASES])
def test_maps_written_are_the_command_lines_files(name, files, box, mesh, generate,
                                                  run_command_line, tmp_path):
    files = files(generate)
    expected = run_command_line(files, box, mesh)
    assert expected.status == 0, expected.stderr
    first = None
    for threads in THREAD_COUNTS:
        result = dislocorr.correlate(files, box, mesh, threads=threads)
        assert result.valid_files == len(files)
        for map_name in MAP_NAMES:
            array = getattr(result, map_name)
            assert array.shape == mesh and array.dtype == np.float64
            written = tmp_path / f"{map_name}-{threads}"
            dislocorr.write_map(written, array)
            assert written.read_bytes() == expected.result_file(map_name).read_bytes(), \
                f"{name}: {map_name} with threads={threads}"
        if first is None:
            first = result
            continue
        for map_name in MAP_NAMES:
            assert identical(getattr(result, map_name), getattr(first, map_name)), \
                f"{name}: {map_name} with threads={threads} differs from threads=1"
        assert result.integrals == first.integrals


def test_integrals_are_the_summary_of_the_command_line(run_command_line):
    files = sorted(EXAMPLES.glob("conf*.txt"))
    expected = run_command_line(files, (1, 1), (64, 64))
    result = dislocorr.correlate(files, (1, 1), (64, 64))
    assert set(result.integrals) == set(MAP_NAMES)
    # The summary labels the symmetrised maps pp_simmet0 and so on, and shows six digits.
    for map_name in MAP_NAMES:
        label = f"{map_name}00" if "simmet" not in map_name else f"{map_name}0"
        line = f"\t{label} integrálja:\t{result.integrals[map_name]:g}\n"
        assert line in expected.stdout
    assert f"File-ok száma:\t\t{result.valid_files}\n" in expected.stdout


def test_a_file_that_cannot_be_opened_is_skipped_with_the_command_lines_warning(
        run_command_line, tmp_path):
    files = [EXAMPLES / "conf0001.txt", tmp_path / "missing.txt", EXAMPLES / "conf0002.txt"]
    expected = run_command_line(files, (1, 1), (16, 16), threads=2)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = dislocorr.correlate(files, (1, 1), (16, 16), threads=2)
    assert result.valid_files == 2
    assert [str(w.message) for w in caught] == [expected.stderr.rstrip("\n")]
    assert all(w.category is dislocorr.DislocorrWarning for w in caught)
    assert issubclass(dislocorr.DislocorrWarning, UserWarning)
    written = tmp_path / "pp"
    dislocorr.write_map(written, result.pp)
    assert written.read_bytes() == expected.result_file("pp").read_bytes()
