"""Fixtures of the module's tests: the built command line, the generator, and runs of both."""

import os
import pathlib
import subprocess

import pytest

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = REPOSITORY / "examples"

# The six maps by the stems of their result files, in the order of the result object.
MAP_NAMES = ("pp", "pm", "mm", "pp_simmet", "pm_simmet", "mm_simmet")


def built(variable):
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        pytest.exit(f"{variable} must name a built program (python/run-pytest sets it)", 2)
    return path


@pytest.fixture(scope="session")
def binary():
    return built("DISLOCORR_BINARY")


@pytest.fixture(scope="session")
def generate(tmp_path_factory):
    """generate(files, dislocations, seed, lx=1, ly=1, pattern="uniform"): sorted file paths."""
    program = built("DISLOCORR_MAKE_CONFIGURATIONS")

    def make(files, dislocations, seed, lx=1.0, ly=1.0, pattern="uniform"):
        out = tmp_path_factory.mktemp(f"conf-{pattern}-{seed}")
        subprocess.run([program, "--out", str(out), "--files", str(files),
                        "--dislocations", str(dislocations), "--lx", str(lx), "--ly", str(ly),
                        "--seed", str(seed), "--pattern", pattern], check=True,
                       stdout=subprocess.DEVNULL)
        return sorted(out.glob("*.txt"))

    return make


class CommandLineRun:
    def __init__(self, directory, completed):
        self.directory = directory
        self.status = completed.returncode
        self.stdout = completed.stdout.decode()
        self.stderr = completed.stderr.decode()

    def result_file(self, name):
        return self.directory / f"{name}00"


@pytest.fixture
def run_command_line(binary, tmp_path):
    """Runs the tool, invoked as "dislocorr", in a fresh directory; returns a CommandLineRun."""
    count = 0

    def run(files, box, mesh, threads=None, options=()):
        nonlocal count
        count += 1
        directory = tmp_path / f"cli-{count}"
        directory.mkdir()
        options = [*options] if threads is None else ["--threads", str(threads), *options]
        arguments = ["dislocorr", *options, *map(str, box), *map(str, mesh), *map(str, files)]
        completed = subprocess.run(arguments, executable=binary, cwd=directory,
                                   capture_output=True, check=False)
        return CommandLineRun(directory, completed)

    return run
