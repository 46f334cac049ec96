"""The README's Python example runs as written, after the README's first command."""

import re
import subprocess

from conftest import EXAMPLES, REPOSITORY


def readme_example():
    text = (REPOSITORY / "README.md").read_text()
    section = text.split("\n## Python module\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(blocks) == 1, "the section holds one Python example"
    return blocks[0]


def test_the_readme_example_runs(binary, tmp_path, monkeypatch):
    (tmp_path / "examples").symlink_to(EXAMPLES)
    (tmp_path / "out").mkdir()
    files = sorted(str(f) for f in EXAMPLES.glob("conf*.txt"))
    subprocess.run([binary, "1", "1", "64", "64", *files], cwd=tmp_path / "out", check=True,
                   capture_output=True)
    monkeypatch.chdir(tmp_path)
    exec(compile(readme_example(), "README.md", "exec"), {})
