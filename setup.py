"""Builds the extension module `mysql` with the project's CMake build.

setuptools drives the packaging; the one extension's build step configures
a Release tree without tests (build-release/ in the source folder, or the
folder named by ZQ_CMAKE_BUILD_DIR), builds the module target, installs it
with `cmake --install` into a staging prefix and copies the module from
there to where setuptools collects the wheel's files. A tree already built
by `scripts/build.sh release` is reused as it is: only what changed is
compiled again.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.path.abspath(os.environ.get("ZQ_CMAKE_BUILD_DIR") or os.path.join(ROOT, "build-release"))


def module_version():
    # The module's own version string is the one truth for the package's.
    header = os.path.join(ROOT, "src", "python", "Python_ModuleInfo.h")
    with open(header, encoding="utf-8") as f:
        m = re.search(r'GetVersion\(\) const override \{ return "([^"]+)"; \}', f.read())
    if not m:
        raise RuntimeError(f"no module version found in {header}")
    return m.group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def run(self):
        # The wheel takes whatever the lib folder holds; a tree a packaging
        # of another layout used before may have left files there.
        if not self.inplace:
            shutil.rmtree(self.build_lib, ignore_errors=True)
        super().run()

    def build_extension(self, ext):
        build_dir = BUILD_DIR
        # The interpreter behind a virtual environment owns the headers and
        # the ABI; naming it keeps a shared tree's cache valid after the
        # environment is gone.
        python = getattr(sys, "_base_executable", None) or sys.executable
        configure = ["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", "-DZQ_TESTS=OFF",
                     f"-DPython3_EXECUTABLE={python}"]
        # A tree keeps the generator it was first configured with.
        if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")) and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        # The cores this process may use (taskset narrows them), unless told.
        jobs = (os.environ.get("ZQ_JOBS") or os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or
                str(len(os.sched_getaffinity(0)) or 1))
        stage = os.path.join(os.path.abspath(self.build_temp), "cmake-install")
        shutil.rmtree(stage, ignore_errors=True)
        for cmd in (configure,
                    ["cmake", "--build", build_dir, "--target", "mysql", "--parallel", jobs],
                    ["cmake", "--install", build_dir, "--component", "python", "--prefix", stage]):
            self.announce(" ".join(cmd), level=2)
            subprocess.run(cmd, check=True)
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        built = glob.glob(os.path.join(stage, "**", "mysql" + suffix), recursive=True)
        if len(built) != 1:
            raise RuntimeError(f"cmake --install left {len(built)} files named mysql{suffix} under {stage}")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built[0], target)
        shutil.copymode(built[0], target)
        # The name helper goes beside the module, where the module looks for it.
        helper = os.path.join(os.path.dirname(built[0]), "mysql-resolve")
        if not os.path.exists(helper):
            raise RuntimeError(f"cmake --install left no mysql-resolve beside the module under {stage}")
        helper_target = os.path.join(os.path.dirname(target), "mysql-resolve")
        shutil.copyfile(helper, helper_target)
        shutil.copymode(helper, helper_target)


setup(
    version=module_version(),
    ext_modules=[CMakeExtension("mysql")],
    # The distribution is the module and its helper alone: without these,
    # setuptools would take every folder of src/ for a package and install
    # the C++ sources into site-packages (a "mysql" folder among them).
    packages=[],
    py_modules=[],
    cmdclass={"build_ext": CMakeBuild},
    # setuptools' own work folder lives in the CMake tree, not in the
    # development tree build/.
    options={"build": {"build_base": os.path.join(BUILD_DIR, "setuptools")}},
    zip_safe=False,
)
