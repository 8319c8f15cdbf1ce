"""The build backend of the qelvani package (PEP 517), standard library only.

pip runs these hooks with the source tree as the working directory. A wheel
is made by configuring the project's CMake build for the running interpreter
in a temporary directory (a release build, package placed in the build tree,
no tests), building the extension module with Ninja and writing the wheel
with zipfile: the package's Python files, the module under its real file name
and the dist-info with METADATA, WHEEL and RECORD. The metadata comes from
the [project] table of pyproject.toml. Nothing is fetched: the build needs
no Python package, only CMake, Ninja and clang++ on PATH.
"""

import base64
import hashlib
import io
import os
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import time
import tomllib
import zipfile
from pathlib import Path

_GENERATOR = "qelvani_build 1.0"

# What a source distribution carries: the files and directories the wheel
# build and the test suite read, from the root of the source tree.
_SDIST_ENTRIES = ("pyproject.toml", "CMakeLists.txt", "README.md", "build_backend", "lib",
                  "qelvani", "tools", "examples", "tests", "bench", ".ci")
_SDIST_SKIP_DIRS = {"__pycache__"}
_SDIST_SKIP_SUFFIXES = (".so", ".pyc")


class BuildError(RuntimeError):
    """A wheel or sdist could not be made; the message says why."""


def _project():
    """The [project] table of pyproject.toml in the source tree."""
    with open("pyproject.toml", "rb") as f:
        project = tomllib.load(f).get("project", {})
    for key in ("name", "version"):
        if not isinstance(project.get(key), str) or not project[key]:
            raise BuildError(f"pyproject.toml: [project] needs a string '{key}'")
    return project


def _dist_name(project):
    """The distribution name as it appears in file and directory names."""
    return project["name"].replace("-", "_").replace(".", "_").lower()


def _dist_info(project):
    return f"{_dist_name(project)}-{project['version']}.dist-info"


def _metadata(project):
    """The core metadata (METADATA / PKG-INFO) text of the project."""
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}",
             f"Version: {project['version']}"]
    if project.get("description"):
        lines.append(f"Summary: {project['description']}")
    if project.get("requires-python"):
        lines.append(f"Requires-Python: {project['requires-python']}")
    return "\n".join(lines) + "\n"


def _wheel_tag():
    """The interpreter-abi-platform tag of a wheel holding a module built for
    the running interpreter: the module uses the full (not the stable) API, so
    it is tied to this CPython version, its ABI flags and its platform."""
    if sys.implementation.name != "cpython":
        raise BuildError("qelvani builds a CPython extension module; "
                         f"this interpreter is {sys.implementation.name}")
    version = f"{sys.version_info.major}{sys.version_info.minor}"
    abi = "cp" + version
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        abi += "t"
    if sysconfig.get_config_var("Py_DEBUG"):
        abi += "d"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    # A 32-bit interpreter on a 64-bit kernel reports the kernel's machine.
    if sys.maxsize <= 2**32 and platform == "linux_x86_64":
        platform = "linux_i686"
    return f"cp{version}-{abi}-{platform}"


def _wheel_text(tag):
    return (f"Wheel-Version: 1.0\nGenerator: {_GENERATOR}\nRoot-Is-Purelib: false\n"
            f"Tag: {tag}\n")


def _run(command, what):
    """Runs a build step, its output passed through; a failure or a missing
    program becomes a BuildError naming the step."""
    print("+", " ".join(command), flush=True)
    try:
        subprocess.run(command, check=True)
    except FileNotFoundError:
        raise BuildError(f"{what}: '{command[0]}' was not found on PATH "
                         "(bash tools/deps.sh installs CMake, Ninja and clang)") from None
    except subprocess.CalledProcessError as err:
        raise BuildError(f"{what} failed with exit status {err.returncode}") from None


def _build_package(source, build_dir):
    """Configures and builds the extension module in build_dir; returns the
    directory of the assembled package (its Python files and the module)."""
    _run(["cmake", "-S", str(source), "-B", str(build_dir), "-G", "Ninja",
          "-DCMAKE_BUILD_TYPE=Release",
          f"-DPython_EXECUTABLE={sys.executable}",
          f"-DPython_ROOT_DIR={sys.base_prefix}",
          "-DQEL_PACKAGE_IN_BUILD=ON", "-DQEL_TESTS=OFF"], "configuring the CMake build")
    _run(["cmake", "--build", str(build_dir), "--target", "qelvani_lib"],
         "building the extension module")
    return build_dir / "pkg" / "qelvani"


def _package_files(package_dir):
    """The (archive name, path) pairs of the package: its Python files and the
    one extension module, which must carry this interpreter's suffix."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    modules = sorted(package_dir.glob("lib*.so"))
    if [m.name for m in modules] != ["lib" + suffix]:
        raise BuildError(f"expected the module lib{suffix} in {package_dir}, "
                         f"found {[m.name for m in modules]}")
    files = sorted(package_dir.glob("*.py")) + modules
    return [(f"qelvani/{path.name}", path) for path in files]


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _zip_time():
    """The time stamp of every archive member: SOURCE_DATE_EPOCH when set (a
    reproducible build), else now; zip cannot store times before 1980."""
    stamp = int(os.environ.get("SOURCE_DATE_EPOCH", time.time()))
    return time.gmtime(max(stamp, 315532800))[:6]


def _write_wheel(path, members, dist_info):
    """Writes the wheel at path from (archive name, bytes, mode) members, then
    the RECORD of them all, written last and hashing every other member."""
    stamp = _zip_time()
    records = []
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data, mode in members:
            info = zipfile.ZipInfo(name, stamp)
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)
            records.append(_record_line(name, data))
        record_name = f"{dist_info}/RECORD"
        records.append(f"{record_name},,")
        info = zipfile.ZipInfo(record_name, stamp)
        info.external_attr = (0o100000 | 0o644) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        zf.writestr(info, "\n".join(records) + "\n")


# PEP 517 hooks.

def get_requires_for_build_wheel(config_settings=None):
    """No Python package is needed to build: CMake and Ninja are programs."""
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    """Writes the dist-info directory (METADATA and WHEEL) without building."""
    project = _project()
    dist_info = Path(metadata_directory) / _dist_info(project)
    dist_info.mkdir(parents=True, exist_ok=True)
    (dist_info / "METADATA").write_text(_metadata(project), encoding="utf-8")
    (dist_info / "WHEEL").write_text(_wheel_text(_wheel_tag()), encoding="utf-8")
    return dist_info.name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    """Builds the module for the running interpreter and writes the wheel into
    wheel_directory; returns the wheel's file name."""
    project = _project()
    tag = _wheel_tag()
    dist_info = _dist_info(project)
    source = Path.cwd()
    with tempfile.TemporaryDirectory(prefix="qelvani-wheel-") as tmp:
        package_dir = _build_package(source, Path(tmp) / "build")
        members = []
        for name, path in _package_files(package_dir):
            mode = 0o755 if name.endswith(".so") else 0o644
            members.append((name, path.read_bytes(), mode))
        members.append((f"{dist_info}/METADATA", _metadata(project).encode(), 0o644))
        members.append((f"{dist_info}/WHEEL", _wheel_text(tag).encode(), 0o644))
        wheel_name = f"{_dist_name(project)}-{project['version']}-{tag}.whl"
        os.makedirs(wheel_directory, exist_ok=True)
        target = Path(wheel_directory) / wheel_name
        partial = target.with_name(target.name + ".part")
        _write_wheel(partial, members, dist_info)
        os.replace(partial, target)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    """Writes a .tar.gz of the source tree's build and test inputs (no build
    outputs, no compiled files) with its PKG-INFO; returns its file name."""
    project = _project()
    base = f"{_dist_name(project)}-{project['version']}"
    stamp = int(os.environ.get("SOURCE_DATE_EPOCH", time.time()))

    def keep(info):
        parts = Path(info.name).parts
        if any(part in _SDIST_SKIP_DIRS for part in parts) or info.name.endswith(_SDIST_SKIP_SUFFIXES):
            return None
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        info.mtime = stamp
        return info

    os.makedirs(sdist_directory, exist_ok=True)
    name = base + ".tar.gz"
    target = Path(sdist_directory) / name
    partial = target.with_name(name + ".part")
    with tarfile.open(partial, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for entry in _SDIST_ENTRIES:
            if os.path.exists(entry):
                tar.add(entry, f"{base}/{entry}", filter=keep)
        pkg_info = _metadata(project).encode()
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size = len(pkg_info)
        info.mtime = stamp
        info.mode = 0o644
        tar.addfile(info, io.BytesIO(pkg_info))
    os.replace(partial, target)
    return name
