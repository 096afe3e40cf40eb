"""`pip install ./python` into a virtual environment, from a copy of the checkout."""

import os
import pathlib
import shutil
import subprocess

import numpy as np

import sonvar
from conftest import ROOT, profile_path, speechlike

# Only what a checkout holds: no build folders, no caches.
IGNORE = shutil.ignore_patterns("build", "build-*", ".git", "__pycache__", "*.egg-info", ".pytest_cache")


def test_pip_installs_a_working_package_into_a_venv(tmp_path):
    checkout = tmp_path / "checkout"
    shutil.copytree(ROOT, checkout, ignore=IGNORE)
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = venv / "bin" / "python3"
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env.update(PIP_NO_INDEX="1", PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1", CMAKE_BUILD_PARALLEL_LEVEL="4")
    r = subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-build-isolation", "./python"],
                       cwd=checkout, env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr

    # The installed package, imported away from the checkout, gives the build's results.
    x = speechlike(12000, 2, 16000, seed=21) / 32768.0
    np.save(tmp_path / "x.npy", x)
    script = (
        "import sys, numpy as np, sonvar\n"
        "x = np.load(sys.argv[1])\n"
        "np.save(sys.argv[2], sonvar.clean(x, 16000, sys.argv[3]))\n"
        "print(sonvar.__file__, sonvar.__version__)\n"
    )
    r = subprocess.run([str(python), "-c", script, str(tmp_path / "x.npy"), str(tmp_path / "y.npy"),
                        profile_path("podcast.ini")], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    where, version = r.stdout.split()
    assert pathlib.Path(where).resolve().is_relative_to(venv.resolve())
    assert version == sonvar.__version__
    assert np.array_equal(np.load(tmp_path / "y.npy"), sonvar.clean(x, 16000, profile_path("podcast.ini")))
    # The type hints travel with it.
    assert list(pathlib.Path(where).parent.glob("_sonvar.pyi")) and list(pathlib.Path(where).parent.glob("py.typed"))
