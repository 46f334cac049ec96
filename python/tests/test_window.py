"""window= keeps the cells near zero separation: the whole mesh's values in those cells, placed
by the result's x and y, and the maps of the command line's windowed files."""

import subprocess

import dislocorr
import numpy as np
import pytest

from conftest import EXAMPLES, MAP_NAMES

FILES = sorted(EXAMPLES.glob("conf*.txt"))


@pytest.mark.parametrize("mesh, window", [((64, 64), 0.15), ((63, 45), (0.2, 0.1))])
def test_kept_cells_are_the_whole_mesh_cells_at_their_separations(mesh, window):
    whole = dislocorr.correlate(FILES, (1, 1), mesh, errors=True)
    kept = dislocorr.correlate(FILES, (1, 1), mesh, errors=True, window=window, threads=3)
    first_x = int(np.searchsorted(whole.x, kept.x[0]))
    first_y = int(np.searchsorted(whole.y, kept.y[0]))
    np.testing.assert_array_equal(whole.x[first_x:first_x + len(kept.x)], kept.x)
    np.testing.assert_array_equal(whole.y[first_y:first_y + len(kept.y)], kept.y)
    half_x, half_y = (window, window) if np.isscalar(window) else window
    assert np.all(np.abs(kept.x) <= half_x) and np.all(np.abs(kept.y) <= half_y)
    block = (slice(first_x, first_x + len(kept.x)), slice(first_y, first_y + len(kept.y)))
    for name in MAP_NAMES:
        assert getattr(kept, name).shape == (len(kept.x), len(kept.y))
        assert getattr(kept, name).tobytes() == getattr(whole, name)[block].tobytes()
        assert kept.errors[name].tobytes() == whole.errors[name][block].tobytes()


def test_window_maps_are_those_of_the_command_lines_files(binary, tmp_path):
    subprocess.run([binary, "--window", "0.1,0.15", "1", "1", "40", "40"] + [str(f) for f in FILES],
                   cwd=tmp_path, check=True, capture_output=True)
    kept = dislocorr.correlate(FILES, (1, 1), (40, 40), window=(0.1, 0.15))
    header = (tmp_path / "pm00").read_text().splitlines()[0].split()
    keys = dict(zip(header[2::2], header[3::2]))
    first_ix, n_x, l_x = int(keys["first_ix"]), int(keys["N_x"]), float(keys["L_x"])
    assert kept.x[0] == pytest.approx(-l_x / 2 + first_ix * l_x / n_x)
    for name in MAP_NAMES:
        read = dislocorr.read_map(tmp_path / f"{name}00")
        np.testing.assert_allclose(read, getattr(kept, name), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("window, message", [
    (0, "lengths greater than 0"), (-1, "lengths greater than 0"), (float("nan"), "greater than 0"),
    ((0.1, 0.6), "more than half the box"), ((0.1,), r"W or \(WX, WY\)"),
])
def test_bad_windows_are_value_errors(window, message):
    with pytest.raises(ValueError, match=message):
        dislocorr.correlate(FILES, (1, 1), (64, 64), window=window)


def test_a_mesh_too_large_as_a_whole_is_fine_with_a_window():
    snapshot = np.array([[10.0, 20.0, 1.0], [30.0, 40.0, -1.0], [10.01, 20.02, 1.0]])
    kept = dislocorr.correlate_snapshots([snapshot], (1000, 1000), (100000, 100000), window=0.2)
    assert kept.pp.shape == (41, 41)
    assert kept.x[20] == 0.0
