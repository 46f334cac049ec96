"""read_map and write_map: the matrix-file reader and writer of the tool."""

import subprocess

import dislocorr
import numpy as np
import pytest

from conftest import EXAMPLES


@pytest.fixture(scope="module")
def result_files(tmp_path_factory, binary):
    directory = tmp_path_factory.mktemp("result-files")
    files = [str(f) for f in sorted(EXAMPLES.glob("conf*.txt"))]
    subprocess.run([binary, "1", "1", "24", "16", *files], cwd=directory, check=True,
                   capture_output=True)
    return directory, dislocorr.correlate(files, (1, 1), (24, 16))


def test_a_result_file_reads_back_as_the_map_to_six_digits(result_files):
    directory, result = result_files
    for name in ("pp", "pm_simmet"):
        read = dislocorr.read_map(directory / f"{name}00")
        assert read.shape == (24, 16) and read.dtype == np.float64
        expected = getattr(result, name)
        assert np.allclose(read, expected, rtol=1e-5, atol=1e-12)
        assert not np.array_equal(read, expected), "the files carry only six digits"
        # What was read writes back to the same bytes.
        again = directory / f"{name}-again"
        dislocorr.write_map(again, read)
        assert again.read_bytes() == (directory / f"{name}00").read_bytes()


@pytest.mark.parametrize("mode", range(5))
def test_every_layout_round_trips(mode, tmp_path):
    cells = np.arange(12, dtype=float).reshape(3, 4) / 8 - 0.5
    path = tmp_path / f"mode{mode}"
    dislocorr.write_map(path, cells, mode=mode)
    assert np.array_equal(dislocorr.read_map(path, mode=mode), cells)


def test_the_layout_of_mode_4(tmp_path):
    # Column blocks of indexed lines, and a closing row and column of zeros.
    path = tmp_path / "m"
    dislocorr.write_map(path, np.array([[1.5, 2.0]]))
    assert path.read_text() == "0\t0\t1.5\n1\t0\t0\n\n0\t1\t2\n1\t1\t0\n\n0\t2\t0\n1\t2\t0\n"


def test_failures_are_os_errors_and_value_errors(tmp_path):
    with pytest.raises(OSError, match="unable to open .*missing"):
        dislocorr.read_map(tmp_path / "missing")
    with pytest.raises(OSError, match="unable to open"):
        dislocorr.read_map(tmp_path)
    with pytest.raises(OSError):
        dislocorr.write_map(tmp_path / "no" / "such" / "dir", np.zeros((2, 2)))
    with pytest.raises(ValueError, match="mode must be one of the matrix-file layouts 0 to 4, not 5"):
        dislocorr.read_map(tmp_path / "x", mode=5)
    with pytest.raises(ValueError, match="two-dimensional"):
        dislocorr.write_map(tmp_path / "x", np.zeros(3))
