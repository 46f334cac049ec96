"""Blocks, groups, the series, the counts and the like-sign maps: the command line's files,
from the arrays."""

import shutil

import dislocorr
import numpy as np
import pytest

from conftest import EXAMPLES

KINDS = ("pp", "pm", "mm")


def read_counts(path):
    rows = np.loadtxt(path, dtype=np.int64)
    nx, ny = int(rows[:, 0].max()), int(rows[:, 1].max())
    return rows[:, 2].reshape(ny + 1, nx + 1).T[:nx, :ny]


def test_series_and_counts_are_those_of_the_command_line(run_command_line, generate, tmp_path):
    files = generate(6, 300, 23, pattern="dipoles-walls")
    listed = [*files[:3], tmp_path / "missing.txt", *files[3:]]
    cli = run_command_line(listed, (1, 1), (16, 12),
                           options=("--series", "series", "--near", "0.2", "--counts"))
    assert cli.status == 0, cli.stderr
    with pytest.warns(dislocorr.DislocorrWarning):
        result = dislocorr.correlate(listed, (1, 1), (16, 12), series=True, near=0.2, counts=True)
    series = result.series
    assert series["names"] == [str(name) for name in listed]
    assert series["valid"].dtype == bool and list(series["valid"]) == [1, 1, 1, 0, 1, 1, 1]
    assert series["n_plus"].dtype == np.int64
    columns = np.loadtxt(cli.directory / "series", quotechar='"', usecols=range(1, 10))
    np.testing.assert_array_equal(columns[:, 1], series["n_plus"])
    np.testing.assert_array_equal(columns[:, 2], series["n_minus"])
    for k, kind in enumerate(KINDS):
        # The file holds six digits of the doubles.
        np.testing.assert_allclose(columns[:, 3 + 2 * k], series[f"{kind}_integral"], rtol=1e-5,
                                   atol=1e-12)
        np.testing.assert_allclose(columns[:, 4 + 2 * k], series[f"{kind}_near"], rtol=1e-5)
    assert np.isnan(series["pm_near"][3])
    for kind in KINDS:
        counts = result.counts[kind]
        assert counts.dtype == np.uint64 and counts.shape == (16, 12)
        np.testing.assert_array_equal(read_counts(cli.directory / f"{kind}_counts00"), counts)
        assert result.count_totals["pairs"][kind] == int(counts.sum())
    # A plus-plus pair is never a dislocation with itself: n (n - 1) pairs a file.
    n_plus = series["n_plus"][series["valid"]]
    assert result.count_totals["pairs"]["pp"] == int((n_plus * (n_plus - 1)).sum())


def test_errors_over_blocks_and_groups_are_those_of_the_batch_means(generate, tmp_path):
    files = generate(6, 200, 31)
    # Three directories of two files each: the groups.
    grouped = []
    for k, name in enumerate(files):
        directory = tmp_path / f"run{k // 2}"
        directory.mkdir(exist_ok=True)
        grouped.append(shutil.copy(name, directory))
    singles = [dislocorr.correlate([name], (1, 1), (8, 8)) for name in grouped]
    for keywords, batches in (({"blocks": 4}, [[0, 1, 2, 3], [4, 5]]),
                              ({"groups": True}, [[0, 1], [2, 3], [4, 5]])):
        result = dislocorr.correlate(grouped, (1, 1), (8, 8), errors=True, threads=3, **keywords)
        for kind in KINDS:
            means = np.array([np.mean([getattr(singles[f], kind) for f in batch], axis=0)
                              for batch in batches])
            expected = means.std(axis=0, ddof=1) / np.sqrt(len(batches))
            np.testing.assert_allclose(result.errors[kind], expected, rtol=1e-9, atol=1e-15)
            # The maps are those of the files, whatever the batches.
            np.testing.assert_array_equal(
                getattr(result, kind), getattr(dislocorr.correlate(grouped, (1, 1), (8, 8)), kind))


def test_like_pair_maps_are_zero_on_average_for_uniform_positions(generate):
    files = generate(20, 100, 5)
    result = dislocorr.correlate(files, (1, 1), (8, 8), like_pairs=True, counts=True)
    for kind in ("pp", "mm"):
        like = result.like_maps[kind]
        # The same counts over n (n - 1) instead of n * n.
        assert abs(result.like_integrals[kind]) < 1e-12
        assert abs(result.integrals[kind] + 1 / 50) < 1e-12  # 50 entries of each sign a file
        assert like.shape == (8, 8)
    np.testing.assert_allclose(result.like_maps["pp_simmet"].mean(), 0.0, atol=1e-12)


@pytest.mark.parametrize("keywords, message", [
    ({"blocks": 3}, "blocks needs errors=True or profiles=True"),
    ({"groups": True}, "groups needs errors=True or profiles=True"),
    ({"errors": True, "blocks": 2, "groups": True}, "blocks and groups exclude each other"),
    ({"errors": True, "blocks": -1}, "blocks must be a whole number"),
    ({"near": 0.1}, "near needs series=True or errors=True"),
    ({"series": True, "near": 0.0}, "near must be a positive length"),
    ({"series": True, "window": 0.2}, "need the whole mesh"),
])
def test_campaign_keywords_are_checked_as_the_options(keywords, message):
    with pytest.raises(ValueError, match=message):
        dislocorr.correlate(sorted(EXAMPLES.glob("conf*.txt")), (1, 1), (8, 8), **keywords)
