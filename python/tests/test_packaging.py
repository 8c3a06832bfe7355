"""The package installs as a Debian user expects: pip offline, cmake --install
into Debian's dist-packages, and the library found by its soname."""
import json
import os
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

import quazel
from quazel import sim

from conftest import SOURCE_DIR

PACKAGE = SOURCE_DIR / "python"
BUILD = Path(os.environ.get("QUAZEL_QZ_SIM", "build/bin/qz-sim")).resolve().parents[1]


def plain_env(**extra):
    env = {k: v for k, v in sim._command_env().items()
           if not k.startswith("QUAZEL_") and k != "PYTHONPATH"}
    env.update(extra)
    return env


def built_for_this_machine(program):
    """Whether a program is built for the machine this Python is (ELF class and machine)."""
    def header(path):
        with open(path, "rb") as f:
            head = f.read(20)
        return head[4], head[18:20]
    return header(program) == header(sys.executable)


def run(*command, **kwargs):
    return subprocess.run([str(c) for c in command], capture_output=True, text=True, check=True,
                          **kwargs)


def test_pip_installs_offline_with_the_system_setuptools(tmp_path):
    source = tmp_path / "source"
    shutil.copytree(PACKAGE, source, ignore=shutil.ignore_patterns("tests", "examples",
                                                                    "__pycache__"))
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", "--system-site-packages", venv)
    run(venv / "bin" / "python", "-m", "pip", "install", "--no-build-isolation", "--no-index",
        "--quiet", source, env=plain_env())
    where = run(venv / "bin" / "python", "-c",
                "import quazel; print(quazel.__version__, quazel.__file__)",
                cwd=tmp_path, env=plain_env()).stdout.split()
    assert where[0] == quazel.__version__
    assert Path(where[1]).is_relative_to(venv)
    shown = run(venv / "bin" / "python", "-m", "pip", "show", "quazel", cwd=tmp_path,
                env=plain_env()).stdout
    assert "License: MIT\n" in shown


@pytest.mark.parametrize("prefix, subdir", [
    ("/usr", "lib/python3/dist-packages"),
    ("/usr/local", "lib/python{0}.{1}/dist-packages".format(*sys.version_info)),
])
def test_cmake_install_puts_the_package_where_debians_python_looks(tmp_path, prefix, subdir):
    cmake = shutil.which("cmake")
    if not cmake or not built_for_this_machine(cmake):
        # The board's userland of the ARM tests has no cmake: the PC's is
        # not started from a program of the board.
        pytest.skip("no cmake for this machine")
    run("cmake", "--install", BUILD, "--prefix", prefix, env=plain_env(DESTDIR=str(tmp_path)))
    site = Path(prefix) / subdir
    # Where Debian's python3, installed under /usr as on a board or a PC, looks.
    debian = run(sys.executable, "-c", "import json, site; "
                 "print(json.dumps(site.getsitepackages(['/usr'])))").stdout
    assert str(site) in json.loads(debian)
    installed = tmp_path / site.relative_to("/")
    assert (installed / "quazel" / "__init__.py").is_file()
    assert not list(installed.glob("quazel/**/*.pyc"))
    # Its metadata, as pip show and importlib.metadata find it: pyproject.toml's.
    found = json.loads(run(sys.executable, "-c", "import importlib.metadata as m, json; "
                           "d = m.distribution('quazel'); print(json.dumps("
                           "[d.version, d.metadata['Summary'], d.metadata['License'], d.requires]))",
                           cwd=tmp_path, env=plain_env(PYTHONPATH=str(installed))).stdout)
    project = tomllib.loads((PACKAGE / "pyproject.toml").read_text())["project"]
    assert found == [quazel.__version__, project["description"], project["license"]["text"],
                     project["dependencies"]]
    libdir = next(p.parent for p in (tmp_path / prefix.lstrip("/")).glob("lib/**/libqz.so.1"))
    # The installed package, finding the installed library by its soname.
    search = os.pathsep.join(filter(None, [str(libdir), os.environ.get("LD_LIBRARY_PATH")]))
    version = run(sys.executable, "-c", "import quazel; print(quazel.version())", cwd=tmp_path,
                  env=plain_env(PYTHONPATH=str(installed), LD_LIBRARY_PATH=search)).stdout
    assert version.strip() == quazel.version()
