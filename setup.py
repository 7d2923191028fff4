"""pip's build of the Python module adpcm: setuptools runs CMake on this project for the
compiled part, _adpcm, with adptool's reading (libsndfile and libsoxr) unless ADP_PYTHON_READER=0
asks for the coder alone. Its version is the project's (CMakeLists.txt)."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(adpenc VERSION ([0-9.]+)", text).group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        reader = os.environ.get("ADP_PYTHON_READER", "1") != "0"
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
             "-DADP_BUILD_PYTHON=ON", f"-DADP_BUILD_TOOLS={'ON' if reader else 'OFF'}",
             "-DADP_BUILD_TESTS=OFF", "-DADP_BUILD_BENCHMARKS=OFF", "-DADP_INSTALL=OFF",
             f"-DPython3_EXECUTABLE={sys.executable}"],
            check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 1, 6))
        subprocess.run(["cmake", "--build", str(build), "--target", "_adpcm", "-j", jobs],
                       check=True)
        built = list((build / "python" / "adpcm").glob("_adpcm*.so"))
        if len(built) != 1:
            raise RuntimeError(f"CMake built {built} in {build}/python/adpcm, not one _adpcm")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(version=version(), ext_modules=[CMakeExtension("adpcm._adpcm")],
      cmdclass={"build_ext": CMakeBuild})
