"""The in-tree build backend's hooks that build nothing: the requirements,
the metadata, the source distribution and the report of a missing build
tool. Building and installing the wheel is checked by tests/wheel_check.py."""

import contextlib
import io
import os
import sys
import tarfile
import tempfile
import tomllib
import unittest
from unittest import mock

from tests.support import REPO

sys.path.insert(0, os.path.join(REPO, "build_backend"))
import qelvani_build  # noqa: E402

with open(os.path.join(REPO, "pyproject.toml"), "rb") as f:
    PYPROJECT = tomllib.load(f)
VERSION = PYPROJECT["project"]["version"]


@contextlib.contextmanager
def in_repo():
    """The hooks run in the source tree, as a front end calls them."""
    old = os.getcwd()
    os.chdir(REPO)
    try:
        yield
    finally:
        os.chdir(old)


class HooksTest(unittest.TestCase):
    def test_declared_backend_and_requirements(self):
        system = PYPROJECT["build-system"]
        self.assertEqual((system["requires"], system["build-backend"], system["backend-path"]),
                         ([], "qelvani_build", ["build_backend"]))
        self.assertEqual(qelvani_build.get_requires_for_build_wheel(), [])
        self.assertEqual(qelvani_build.get_requires_for_build_sdist(), [])

    def test_prepared_metadata(self):
        with in_repo(), tempfile.TemporaryDirectory() as tmp:
            name = qelvani_build.prepare_metadata_for_build_wheel(tmp)
            self.assertEqual(name, f"qelvani-{VERSION}.dist-info")
            with open(os.path.join(tmp, name, "METADATA")) as f:
                metadata = f.read().splitlines()
            with open(os.path.join(tmp, name, "WHEEL")) as f:
                wheel = f.read().splitlines()
        self.assertEqual(metadata[:3], ["Metadata-Version: 2.1", "Name: qelvani", f"Version: {VERSION}"])
        self.assertIn("Requires-Python: >=3.13", metadata)
        self.assertIn("Root-Is-Purelib: false", wheel)
        tag = [line for line in wheel if line.startswith("Tag: ")]
        self.assertEqual(len(tag), 1)
        self.assertRegex(tag[0], r"^Tag: cp313-cp313t?d?-linux_")

    def test_sdist_carries_sources_but_no_build_outputs(self):
        # The in-tree build puts the module in qelvani/ and Python leaves
        # __pycache__ directories: neither belongs in a source distribution.
        with in_repo(), tempfile.TemporaryDirectory() as tmp:
            name = qelvani_build.build_sdist(tmp)
            self.assertEqual(name, f"qelvani-{VERSION}.tar.gz")
            self.assertEqual(os.listdir(tmp), [name])
            with tarfile.open(os.path.join(tmp, name)) as tar:
                names = tar.getnames()
                pkg_info = tar.extractfile(f"qelvani-{VERSION}/PKG-INFO").read().decode()
        root = f"qelvani-{VERSION}/"
        self.assertTrue(all(n.startswith(root) for n in names), names[:5])
        for need in ("pyproject.toml", "CMakeLists.txt", "build_backend/qelvani_build.py",
                     "qelvani/__init__.py", "qelvani/exceptions.py", "lib/opcodes.incl",
                     "tools/deps.sh", "examples/tour.py"):
            self.assertIn(root + need, names)
        self.assertEqual([n for n in names if n.endswith((".so", ".pyc")) or "__pycache__" in n], [])
        self.assertIn(f"Version: {VERSION}\n", pkg_info)

    def test_missing_build_tool(self):
        with in_repo(), tempfile.TemporaryDirectory() as tmp, \
                mock.patch.dict(os.environ, {"PATH": tmp}), contextlib.redirect_stdout(io.StringIO()):
            with self.assertRaisesRegex(qelvani_build.BuildError,
                                        "^configuring the CMake build: 'cmake' was not found on PATH"):
                qelvani_build.build_wheel(os.path.join(tmp, "out"))
            self.assertFalse(os.path.exists(os.path.join(tmp, "out")))


if __name__ == "__main__":
    unittest.main()
