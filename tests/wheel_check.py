"""The wheel of this tree, installed into a fresh virtual environment.

Makes a venv with `python -m venv` (its pip comes from ensurepip, offline),
builds the wheel of the source tree with that pip, offline and with build
isolation, and checks its name, tag, members and RECORD. It installs the
wheel into the venv, then from a directory outside the source tree imports
qelvani.lib (which must come from the venv's site-packages) and runs the
tour example, checking what it prints. Last, pip uninstall must leave
nothing of the package behind.

    /root/.pyenv/versions/3.13.0/bin/python3 tests/wheel_check.py

It builds the extension module once more (a release build), so it runs as a
script of its own rather than with the unit tests.
"""

import base64
import hashlib
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))
from tests.test_examples import TOUR_OUTPUT  # noqa: E402


class CheckFailed(Exception):
    pass


def child_env():
    """The environment of every child: nothing pointing into the source tree
    or at another installation, and no index to reach."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONHOME", "PYTHONDONTWRITEBYTECODE", "VIRTUAL_ENV",
                        "PIP_FIND_LINKS")}
    env["PIP_NO_INDEX"] = "1"
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


def run(command, cwd, what):
    """Runs a child to its end; a failure names the step and shows its output."""
    print("+", " ".join(map(str, command)), flush=True)
    proc = subprocess.run([str(c) for c in command], cwd=cwd, env=child_env(),
                          capture_output=True, text=True, timeout=600)
    if proc.returncode != 0:
        raise CheckFailed(f"{what} failed with {proc.returncode}\nstdout:\n{proc.stdout}\n"
                          f"stderr:\n{proc.stderr}")
    return proc


def expect(condition, message):
    if not condition:
        raise CheckFailed(message)


def expected_tag(python):
    """The tag the venv's interpreter accepts for a module built for it,
    worked out from its own configuration."""
    code = ("import sys, sysconfig; v = '%d%d' % sys.version_info[:2]; "
            "abi = 'cp' + v + ('t' if sysconfig.get_config_var('Py_GIL_DISABLED') else '') "
            "+ ('d' if sysconfig.get_config_var('Py_DEBUG') else ''); "
            "print('cp%s-%s-%s' % (v, abi, sysconfig.get_platform().replace('-', '_').replace('.', '_')))")
    return run([python, "-c", code], REPO, "asking the venv for its tag").stdout.strip()


def check_wheel(wheel, python):
    """The wheel's file name, tag, members and RECORD; returns the module's
    file name in it."""
    suffix = run([python, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
                 REPO, "asking the venv for its module suffix").stdout.strip()
    tag = expected_tag(python)
    expect(wheel.name.startswith("qelvani-") and wheel.name.endswith(f"-{tag}.whl"),
           f"wheel {wheel.name} does not carry the tag {tag}")
    version = wheel.name.split("-")[1]
    info = f"qelvani-{version}.dist-info"
    module = f"qelvani/lib{suffix}"
    with zipfile.ZipFile(wheel) as zf:
        names = sorted(zf.namelist())
        want = sorted(["qelvani/__init__.py", "qelvani/exceptions.py", module,
                       f"{info}/METADATA", f"{info}/WHEEL", f"{info}/RECORD"])
        expect(names == want, f"wheel members {names}, expected {want}")
        wheel_text = zf.read(f"{info}/WHEEL").decode()
        expect(f"Tag: {tag}\n" in wheel_text and "Root-Is-Purelib: false\n" in wheel_text,
               f"WHEEL reads:\n{wheel_text}")
        metadata = zf.read(f"{info}/METADATA").decode()
        for line in ("Metadata-Version: ", "Name: qelvani\n", f"Version: {version}\n",
                     "Requires-Python: >=3.13\n"):
            expect(line in metadata, f"METADATA lacks {line!r}:\n{metadata}")
        records = {}
        for line in zf.read(f"{info}/RECORD").decode().splitlines():
            name, digest, size = line.rsplit(",", 2)
            records[name] = (digest, size)
        expect(sorted(records) == want, f"RECORD lists {sorted(records)}")
        expect(records[f"{info}/RECORD"] == ("", ""), "RECORD hashes itself")
        for name in want:
            if name == f"{info}/RECORD":
                continue
            data = zf.read(name)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            expect(records[name] == (f"sha256={digest}", str(len(data))),
                   f"RECORD entry of {name} is {records[name]}, the member hashes to {digest}")
        mode = zf.getinfo(module).external_attr >> 16
        expect(mode & 0o111, f"the module is stored without execute permission ({oct(mode)})")
    return module


def main():
    with tempfile.TemporaryDirectory(prefix="qelvani-wheel-check-") as tmp:
        tmp = Path(tmp)
        venv = tmp / "venv"
        run([sys.executable, "-m", "venv", venv], tmp, "making the venv")
        python = venv / "bin" / "python"
        site = Path(run([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                        tmp, "asking the venv for its site-packages").stdout.strip())

        dist = tmp / "dist"
        run([python, "-m", "pip", "wheel", "--no-deps", "-w", dist, REPO], tmp, "pip wheel")
        wheels = list(dist.glob("*.whl"))
        expect(len(wheels) == 1, f"pip wheel made {wheels}")
        module = check_wheel(wheels[0], python)
        run([python, "-m", "pip", "install", "--no-deps", wheels[0]], tmp, "pip install of the wheel")

        # Away from the source tree, with nothing on the path but the venv.
        outside = tmp / "outside"
        outside.mkdir()
        shutil.copy(REPO / "examples" / "tour.py", outside / "tour.py")
        found = run([python, "-c", "import qelvani.lib, qelvani.exceptions; print(qelvani.lib.__file__)"],
                    outside, "importing qelvani.lib").stdout.strip()
        expect(Path(found) == site / module, f"qelvani.lib came from {found}, not from {site / module}")
        tour = run([python, "tour.py"], outside, "the tour example")
        expect(tour.stdout == TOUR_OUTPUT and tour.stderr == "",
               f"the tour printed:\n{tour.stdout}\nstderr:\n{tour.stderr}")

        run([python, "-m", "pip", "uninstall", "-y", "qelvani"], tmp, "pip uninstall")
        left = sorted(p.name for p in site.iterdir() if p.name.lower().startswith("qelvani"))
        expect(left == [], f"pip uninstall left {left} in {site}")
        gone = subprocess.run([str(python), "-c", "import qelvani"], cwd=outside, env=child_env(),
                              capture_output=True, text=True)
        expect(gone.returncode != 0 and "ModuleNotFoundError" in gone.stderr,
               "qelvani still imports after pip uninstall")
    print("wheel check passed:", wheels[0].name)


if __name__ == "__main__":
    try:
        main()
    except CheckFailed as failure:
        print("wheel check FAILED:", failure, file=sys.stderr)
        sys.exit(1)
