"""Result.x, Result.y and Result.extent place every cell where the binning put its pairs, and
Result.plot exists exactly where matplotlib can be imported and draws with them."""

import os
import pathlib
import subprocess
import sys
import textwrap

import dislocorr
import numpy as np
import pytest

from conftest import MAP_NAMES


def pair_at(separation, box, mesh):
    """A run on one snapshot of a plus dislocation and a minus one SEPARATION apart."""
    plus = np.array([0.3 * box[0], 0.4 * box[1]])
    minus = plus + np.asarray(separation)
    rows = np.array([[*plus, 1.0], [*minus, -1.0]])
    return dislocorr.correlate_snapshots([rows], box, mesh, threads=1)


# Even and odd meshes, square and oblong boxes; the separation is the centre of cell (kx, ky)
# by the rule x[k] = -L/2 + k L/N, away from every cell boundary.
@pytest.mark.parametrize("box,mesh,cell", [
    ((1.0, 1.0), (8, 8), (6, 3)),
    ((2.0, 1.0), (8, 4), (1, 2)),
    ((1.0, 3.0), (5, 7), (4, 1)),
    ((16.0, 16.0), (9, 6), (7, 5)),
])
def test_the_pair_lands_in_the_cell_at_its_separation(box, mesh, cell):
    separation = [-box[d] / 2 + cell[d] * box[d] / mesh[d] for d in (0, 1)]
    result = pair_at(separation, box, mesh)
    x, y = result.x, result.y
    assert x.shape == (mesh[0],) and y.shape == (mesh[1],)
    np.testing.assert_allclose(x, -box[0] / 2 + np.arange(mesh[0]) * (box[0] / mesh[0]),
                               rtol=0, atol=1e-13 * box[0])
    np.testing.assert_allclose(y, -box[1] / 2 + np.arange(mesh[1]) * (box[1] / mesh[1]),
                               rtol=0, atol=1e-13 * box[1])
    # pm counts the pair once, from the plus to the minus dislocation: its one highest cell is
    # the one centred on the separation.
    pm = result.pm
    peaks = [(float(x[ix]), float(y[iy])) for ix, iy in zip(*np.nonzero(pm == pm.max()))]
    assert len(peaks) == 1, peaks
    assert peaks[0] == pytest.approx(tuple(separation), abs=1e-12)


# The whole mesh, and with a window only the cells kept.
@pytest.mark.parametrize("box,mesh,window", [
    ((1.0, 1.0), (64, 64), None),
    ((2.0, 0.5), (5, 8), None),
    ((1.0, 1.0), (64, 64), 0.15),
    ((2.0, 1.0), (63, 45), (0.3, 0.1)),
])
def test_the_extent_is_the_outer_edges_of_the_outer_cells(box, mesh, window):
    rows = np.array([[0.3, 0.4, 1.0], [0.31, 0.42, -1.0]])
    result = dislocorr.correlate_snapshots([rows], box, mesh, threads=1, window=window)
    left, right, bottom, top = result.extent
    cell_x, cell_y = box[0] / mesh[0], box[1] / mesh[1]
    assert (left, right) == pytest.approx((result.x[0] - cell_x / 2, result.x[-1] + cell_x / 2),
                                          abs=1e-14)
    assert (bottom, top) == pytest.approx((result.y[0] - cell_y / 2, result.y[-1] + cell_y / 2),
                                          abs=1e-14)
    # As many cells between the edges as the maps have.
    assert (right - left) / cell_x == pytest.approx(result.pm.shape[0])
    assert (top - bottom) / cell_y == pytest.approx(result.pm.shape[1])


def test_every_attribute_has_its_own_docstring():
    names = [name for name in dir(dislocorr.Result) if not name.startswith("_")]
    assert set(MAP_NAMES) | {"x", "y", "extent"} <= set(names)
    for name in names:
        doc = getattr(dislocorr.Result, name).__doc__ or ""
        assert len(doc) > 20 and "(self:" not in doc.splitlines()[0], name


# A stand-in for matplotlib that records what the helper asks of it, so that the helper is
# tested where matplotlib is not installed.
FAKE_PYPLOT = '''
calls = []
class Figure:
    def colorbar(self, image, ax=None, label=None):
        calls.append(("colorbar", label))
class Axes:
    figure = Figure()
    def imshow(self, cells, **keywords):
        calls.append(("imshow", cells, keywords))
        return "image"
    def set_xlabel(self, text): calls.append(("xlabel", text))
    def set_ylabel(self, text): calls.append(("ylabel", text))
    def set_title(self, text): calls.append(("title", text))
def gca():
    return Axes()
'''


def run_python(code, tmp_path, extra_path=None):
    path = [str(p) for p in (extra_path,) if p] + [os.environ.get("PYTHONPATH", "")]
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=environment,
                          cwd=tmp_path, capture_output=True, text=True)


def test_plot_draws_the_map_transposed_on_its_extent(tmp_path):
    fake = tmp_path / "fake"
    (fake / "matplotlib").mkdir(parents=True)
    (fake / "matplotlib" / "__init__.py").write_text("")
    (fake / "matplotlib" / "pyplot.py").write_text(FAKE_PYPLOT)
    completed = run_python('''
        import numpy as np
        import dislocorr
        import matplotlib.pyplot as pyplot
        rows = np.array([[0.3, 0.4, 1.0], [0.45, 0.5, -1.0], [0.7, 0.2, 1.0]])
        result = dislocorr.correlate_snapshots([rows], (1.0, 2.0), (8, 6), threads=1)
        assert result.plot(ax=pyplot.gca()) == "image"
        kind, cells, keywords = pyplot.calls[0]
        assert kind == "imshow"
        assert np.array_equal(cells, result.pm_simmet.T)
        assert keywords["extent"] == result.extent and keywords["origin"] == "lower"
        limit = np.percentile(np.abs(result.pm_simmet), 99)
        assert keywords["vmin"] == -limit and keywords["vmax"] == limit
        assert ("colorbar", "g - 1") in pyplot.calls and ("title", "pm_simmet") in pyplot.calls
        pyplot.calls.clear()
        result.plot("pp", limit=0.5, colorbar=False, cmap="viridis", origin="upper")
        kind, cells, keywords = pyplot.calls[0]
        assert np.array_equal(cells, result.pp.T)
        assert keywords["vmin"] == -0.5 and keywords["cmap"] == "viridis"
        assert keywords["origin"] == "upper"
        assert not any(call[0] == "colorbar" for call in pyplot.calls)
        try:
            result.plot("pp00")
        except ValueError as error:
            assert "name must be one of pp" in str(error)
        else:
            raise AssertionError("plot('pp00') did not raise")
        print("drawn")
    ''', tmp_path, fake)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.strip() == "drawn"


def test_without_matplotlib_there_is_no_plot_and_the_import_works(tmp_path):
    completed = run_python('''
        import sys
        sys.modules["matplotlib"] = None
        import dislocorr
        print(hasattr(dislocorr.Result, "plot"), "matplotlib" in sys.modules and sys.modules["matplotlib"] is not None)
    ''', tmp_path)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.split() == ["False", "False"]


def test_plot_with_the_real_matplotlib_colours_the_pair(tmp_path):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot
    result = pair_at((0.25, 0.25), (1.0, 1.0), (8, 8))
    figure, ax = pyplot.subplots()
    image = result.plot("pm", ax=ax)
    pyplot.close(figure)
    np.testing.assert_array_equal(image.get_array(), result.pm.T)
    assert tuple(image.get_extent()) == pytest.approx(result.extent)
