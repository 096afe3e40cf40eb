"""Builds the extension with the project's own CMake build, from the checkout around this folder."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(Sonvar VERSION ([0-9.]+)", text)
    if not found:
        raise RuntimeError("no project version in CMakeLists.txt")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not (ROOT / "SND" / "Sonvaral.cpp").is_file():
            raise RuntimeError(f"{ROOT} is not a Sonvar checkout; install from one with `pip install ./python`")
        build = pathlib.Path(os.environ.get("SONVAR_CMAKE_BUILD_DIR") or pathlib.Path(self.build_temp) / "cmake")
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(4, os.cpu_count() or 1))
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "sonvar_python", "-j", jobs], check=True)
        built = sorted((build / "python" / "sonvar").glob("_sonvar*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one extension in {build / 'python' / 'sonvar'}, found {built}")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    version=project_version(),
    packages=["sonvar"],
    package_data={"sonvar": ["*.pyi", "py.typed"]},
    ext_modules=[Extension("sonvar._sonvar", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
