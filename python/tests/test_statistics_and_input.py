"""Error maps, profiles and the input options: the command line's files, from the arrays."""

import gzip
import shutil
import warnings

import dislocorr
import numpy as np
import pytest

from conftest import EXAMPLES, MAP_NAMES

THREAD_COUNTS = (1, 3, 0)




def profile_file_text(kind, rows):
    first = {"radial": "r", "angular": "angle_deg", "cut_x": "x", "cut_y": "y"}[kind]
    lines = [f"# {first}\tmean\tstderr\tcells\n"]
    for centre, mean, stderr, cells in rows:
        assert cells == int(cells)
        lines.append(f"{centre:g}\t{mean:g}\t{stderr:g}\t{int(cells)}\n")
    return "".join(lines)


def identical(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


PROFILE_KINDS = ("radial", "angular", "cut_x", "cut_y")

# Each case: name, the files, box, mesh, and the ring (None for the default one).
CASES = [
    ("examples", lambda g: sorted(EXAMPLES.glob("conf*.txt")), (1, 1), (64, 64), None),
    ("generated-odd-mesh-ring", lambda g: g(4, 400, 13, lx=1.5, ly=1.0), (1.5, 1.0), (9, 7),
     (0.1, 0.6, 5)),
    ("generated-walls", lambda g: g(3, 3000, 17, lx=2.0, ly=3.0, pattern="dipoles-walls"),
     (2.0, 3.0), (40, 24), (0.0, 0.5, 12)),
]


@pytest.mark.parametrize("name,files,box,mesh,ring", CASES, ids=[case[0] for case in CASES])
def test_errors_and_profiles_are_the_command_lines_files(name, files, box, mesh, ring, generate,
                                                         run_command_line, tmp_path):
    files = files(generate)
    options = ["--errors", "--profiles"]
    if ring is not None:
        options += ["--ring", ",".join(map(str, ring))]
    expected = run_command_line(files, box, mesh, options=options)
    assert expected.status == 0, expected.stderr
    first = None
    for threads in THREAD_COUNTS:
        result = dislocorr.correlate(files, box, mesh, threads=threads, errors=True,
                                     profiles=True, ring=ring)
        assert set(result.errors) == set(MAP_NAMES)
        for map_name in MAP_NAMES:
            written = tmp_path / f"{map_name}_err-{threads}"
            dislocorr.write_map(written, result.errors[map_name])
            assert written.read_bytes() == expected.result_file(f"{map_name}_err").read_bytes(), \
                f"{name}: {map_name}_err with threads={threads}"
            label = f"{map_name}00:\t"
            assert f"\t{label}{result.integral_errors[map_name]:g}\n" in \
                expected.stdout.split("Standard errors of the integrals:\n")[1]
        assert len(result.profiles) == 24
        for map_name in MAP_NAMES:
            for kind in PROFILE_KINDS:
                rows = result.profiles[f"{map_name}_{kind}"]
                assert rows.ndim == 2 and rows.shape[1] == 4 and rows.dtype == np.float64
                assert profile_file_text(kind, rows) == \
                    expected.result_file(f"{map_name}_{kind}").read_text(), \
                    f"{name}: {map_name}_{kind} with threads={threads}"
        if first is None:
            first = result
            continue
        for map_name in MAP_NAMES:
            assert identical(result.errors[map_name], first.errors[map_name])
        for key, rows in first.profiles.items():
            assert identical(result.profiles[key], rows)
        assert result.integral_errors == first.integral_errors


def test_without_statistics_there_are_none():
    result = dislocorr.correlate([EXAMPLES / "conf0001.txt"], (1, 1), (8, 8))
    assert result.errors is None and result.integral_errors is None and result.profiles is None


def test_errors_of_one_valid_file_warn_as_the_command_line(run_command_line, tmp_path):
    files = [EXAMPLES / "conf0001.txt"]
    expected = run_command_line(files, (1, 1), (8, 8), options=["--errors"])
    assert expected.status == 0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = dislocorr.correlate(files, (1, 1), (8, 8), errors=True)
    assert [str(w.message) for w in caught] == expected.stderr.rstrip("\n").split("\n")
    assert result.errors is None and result.integral_errors is None


def wide_snapshot_files(generate, directory):
    """Generated snapshots rewritten as "id b y x" lines, shifted out of the box by one length
    along x, so that the box rule matters: (files, arrays)."""
    files, arrays = [], []
    for k, source in enumerate(generate(3, 500, 23, lx=2.0, ly=1.0)):
        x, y, b = np.loadtxt(source, unpack=True)
        table = np.column_stack([np.arange(len(x)), b, y, x + 2.0 * (np.arange(len(x)) % 2)])
        path = directory / f"wide{k}.txt"
        np.savetxt(path, table, fmt="%.17g")
        files.append(path)
        arrays.append(np.loadtxt(path))
    return files, arrays


@pytest.mark.parametrize("wrap", [False, True])
def test_columns_wrap_and_compressed_files_give_the_command_lines_files(wrap, generate,
                                                                        run_command_line,
                                                                        tmp_path):
    files, arrays = wide_snapshot_files(generate, tmp_path)
    compressed = []
    for path in files:
        packed = path.with_suffix(".txt.gz")
        with open(path, "rb") as plain, gzip.open(packed, "wb") as out:
            shutil.copyfileobj(plain, out)
        compressed.append(packed)
    options = ["--columns", "4,3,2"] + (["--wrap"] if wrap else [])
    box, mesh = (2.0, 1.0), (20, 10)
    expected = run_command_line(files, box, mesh, options=options)
    assert expected.status == 0, expected.stderr
    # Without wrap the run warns of positions too far apart, once per file, as the command line.
    cli_warnings = expected.stderr.rstrip("\n").split("\n") if expected.stderr else []
    assert len(cli_warnings) == (0 if wrap else 3)
    runs = [
        ("files", lambda t: dislocorr.correlate(files, box, mesh, threads=t, columns=(4, 3, 2),
                                                wrap=wrap)),
        ("gzip files", lambda t: dislocorr.correlate(compressed, box, mesh, threads=t,
                                                     columns=(4, 3, 2), wrap=wrap)),
        ("arrays", lambda t: dislocorr.correlate_snapshots(arrays, box, mesh, threads=t,
                                                           columns=(4, 3, 2), wrap=wrap)),
    ]
    for label, call in runs:
        for threads in (1, 3):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                result = call(threads)
            messages = [str(w.message) for w in caught]
            if label == "arrays":
                # The snapshot is named in place of the file.
                cli = [m.replace(str(f), f"snapshot {k}")
                       for k, (m, f) in enumerate(zip(cli_warnings, files))]
                assert messages == cli
            elif label == "files":
                assert messages == cli_warnings
            for map_name in MAP_NAMES:
                written = tmp_path / f"{map_name}-{label}-{threads}"
                dislocorr.write_map(written, getattr(result, map_name))
                assert written.read_bytes() == expected.result_file(map_name).read_bytes(), \
                    f"{label}: {map_name} with threads={threads}"


BAD_KEYWORDS = [
    ({"columns": (1, 2)}, ValueError, "columns must be (x, y, b)"),
    ({"columns": (1, 1, 3)}, ValueError, "three different field numbers"),
    ({"columns": (0, 2, 3)}, ValueError, "from 1 to 999999"),
    ({"columns": (1, 2, 1000000)}, ValueError, "from 1 to 999999"),
    ({"columns": (1, 2, 3.0)}, TypeError, "whole number"),
    ({"columns": "1,2,3"}, ValueError, "columns must be"),
    ({"ring": (0, 0.3, 8)}, ValueError, "ring needs profiles=True"),
    ({"profiles": True, "ring": (0.3, 0.3, 8)}, ValueError, "0 <= inner < outer"),
    ({"profiles": True, "ring": (-0.1, 0.3, 8)}, ValueError, "0 <= inner < outer"),
    ({"profiles": True, "ring": (0, float("inf"), 8)}, ValueError, "0 <= inner < outer"),
    ({"profiles": True, "ring": (0, 0.3, 0)}, ValueError, "1 to 3600 sectors"),
    ({"profiles": True, "ring": (0, 0.3, 3601)}, ValueError, "1 to 3600 sectors"),
    ({"profiles": True, "ring": (0, 0.3)}, ValueError, "ring must be"),
    ({"profiles": True, "ring": ("0", 0.3, 8)}, TypeError, "must be a number"),
]


@pytest.mark.parametrize("keywords,error,text", BAD_KEYWORDS, ids=[str(k) for k, _, _ in
                                                                   BAD_KEYWORDS])
def test_bad_options_are_refused_before_the_run(keywords, error, text):
    for call in (lambda: dislocorr.correlate([EXAMPLES / "conf0001.txt"], (1, 1), (8, 8),
                                             **keywords),
                 lambda: dislocorr.correlate_snapshots([np.zeros((1, 5))], (1, 1), (8, 8),
                                                       **keywords)):
        with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
            call()


@pytest.mark.parametrize("shape,columns", [((4, 3), (1, 2, 4)), ((4, 4), None), ((4,), None),
                                           ((4, 5), (6, 1, 2))])
def test_snapshot_shapes_that_do_not_hold_the_columns(shape, columns):
    with pytest.raises(ValueError, match="snapshot 0 must have shape"):
        dislocorr.correlate_snapshots([np.ones(shape)], (1, 1), (8, 8), columns=columns)


def test_max_copies_drops_the_records_the_command_line_drops(run_command_line, tmp_path):
    path = tmp_path / "heavy.txt"
    path.write_text("0.1 0.2 1\n0.3 0.4 5\n0.5 0.6 -2.5\n0.7 0.8 -1\n0.2 0.9 1\n")
    expected = run_command_line([path], (1, 1), (8, 8), options=["--max-copies", "2"])
    assert expected.status == 0, expected.stderr
    for call in (lambda: dislocorr.correlate([path], (1, 1), (8, 8), max_copies=2),
                 lambda: dislocorr.correlate_snapshots([np.loadtxt(path)], (1, 1), (8, 8),
                                                       max_copies=2)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = call()
        messages = [str(w.message).replace("snapshot 0: row 1", f"{path}: line 2")
                    .replace("snapshot 0: row 2", f"{path}: line 3") for w in caught]
        assert messages == expected.stderr.rstrip("\n").split("\n")
        for map_name in MAP_NAMES:
            written = tmp_path / f"{map_name}-copies"
            dislocorr.write_map(written, getattr(result, map_name))
            assert written.read_bytes() == expected.result_file(map_name).read_bytes()
    for bad in (0, -1, 2**31 + 1):
        with pytest.raises(ValueError, match="max_copies must be a whole number from 1 to"):
            dislocorr.correlate([path], (1, 1), (8, 8), max_copies=bad)


def test_a_mesh_that_cannot_fit_in_memory_is_refused_before_the_run():
    with pytest.raises(MemoryError, match="mesh needs about"):
        dislocorr.correlate([EXAMPLES / "conf0001.txt"], (1, 1), (46340, 46340))
