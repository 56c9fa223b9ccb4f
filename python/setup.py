"""Build of the Python package `vorn`.

The extension module compiles the library sources of the repository
(../src/{kernel,subproblem,estimate,screen}/*.cpp, the files the CMake build
globs) together with the binding in src/, with the floating-point flags of
the CMake build, and links the system BLAS and LAPACK. Build it from a
checkout (pip builds in the tree, so ../src is reachable):

    python3 -m pip install --no-build-isolation ./python
"""
import glob
import os
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
library_src = os.path.join(root, "src")

if not os.path.isfile(os.path.join(root, "include", "vorn.h")):
    sys.exit("vorn: build from a checkout of the repository (python/ next to src/ "
             "and include/)")

sources = [os.path.join(here, "src", "vorn_module.cpp")]
for layer in ("kernel", "subproblem", "estimate", "screen"):
    sources += sorted(glob.glob(os.path.join(library_src, layer, "*.cpp")))


def numpy_include():
    import numpy
    return numpy.get_include()


def pybind11_include():
    import pybind11
    return pybind11.get_include()


def compile_in_parallel(compiler, jobs):
    """Makes compiler.compile run its sources' compile commands `jobs` at a
    time (the same commands, objects in the same order, as the serial
    compile)."""
    from concurrent.futures import ThreadPoolExecutor

    def compile(sources, output_dir=None, macros=None, include_dirs=None, debug=0,
                extra_preargs=None, extra_postargs=None, depends=None):
        macros, objects, extra, pp_opts, build = compiler._setup_compile(
            output_dir, macros, include_dirs, sources, depends, extra_postargs)
        cc_args = compiler._get_cc_args(pp_opts, debug, extra_preargs)

        def one(obj):
            src, ext = build[obj]
            compiler._compile(obj, src, ext, cc_args, extra, pp_opts)

        with ThreadPoolExecutor(max_workers=jobs) as pool:
            list(pool.map(one, objects))  # re-raises a failed compile
        return objects

    compiler.compile = compile


class BuildExt(build_ext):
    """Adds the include directories of pybind11 and numpy, and compiles the
    sources on every core (VORN_BUILD_JOBS to choose another count)."""

    def build_extensions(self):
        for ext in self.extensions:
            ext.include_dirs += [pybind11_include(), numpy_include()]
        jobs = int(os.environ.get("VORN_BUILD_JOBS") or os.cpu_count() or 1)
        if jobs > 1:
            compile_in_parallel(self.compiler, jobs)
        super().build_extensions()


# The arithmetic order written in the sources is the order executed: no
# contraction into fused multiply-adds and no value-changing optimisation,
# as in CMakeLists.txt. Hidden visibility keeps the library's internals out
# of the module's dynamic symbols.
compile_args = ["-std=c++17", "-O2", "-pthread", "-ffp-contract=off", "-fno-fast-math",
                "-fvisibility=hidden", "-fvisibility-inlines-hidden"]
# VORN_FAULT_INJECTION=1 builds the allocation-failure hook of the library's
# tests into the module (vorn._core.fail_allocation_after), for the tests of
# MemoryError; never for an installed package.
macros = [("VORN_FAULT_INJECTION", "1")] if os.environ.get("VORN_FAULT_INJECTION") == "1" else []

extension = Extension(
    "vorn._core",
    sources=sources,
    include_dirs=[os.path.join(root, "include"), library_src],
    language="c++",
    extra_compile_args=compile_args,
    libraries=["lapack", "blas"],
    define_macros=macros,
    extra_link_args=["-pthread",
                     "-Wl,--version-script=" + os.path.join(here, "src", "module.map")],
    # The headers too: setuptools rebuilds the module when any of these is
    # newer than it (the sources alone would leave it stale after a header
    # change).
    depends=[os.path.join(here, "src", "module.map"), os.path.join(root, "include", "vorn.h")]
    + sorted(glob.glob(os.path.join(library_src, "*", "*.h"))),
)

setup(
    name="vorn",
    version="0.1.0",
    description="Joint estimation of several sparse precision matrices",
    packages=["vorn"],
    ext_modules=[extension],
    cmdclass={"build_ext": BuildExt},
    install_requires=["numpy", "joblib"],
    python_requires=">=3.8",
    zip_safe=False,
)
