"""Build backend for pip: builds the extension module with scripts/build and writes the wheel.

It needs nothing beyond the standard library, so `pip install .` works without a package index.
The module uses only the stable C API of CPython 3.9, so the one shared object it builds,
fernhollow_engine.abi3.so, serves every later interpreter and the wheel is tagged cp39-abi3.
"""
import base64
import hashlib
import io
import os
import pathlib
import re
import subprocess
import sysconfig
import tarfile
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULE_FILE = "fernhollow_engine.abi3.so"
# What an sdist carries: everything the build and the tests read.
SDIST_ENTRIES = ["CMakeLists.txt", "README.md", "pyproject.toml", "packaging", "scripts", "src",
                 "tests", "bench", "fuzz", "examples"]


def _project():
    """The string fields of pyproject.toml's [project] table (the only ones it has)."""
    fields, in_project = {}, False
    for line in (ROOT / "pyproject.toml").read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if line.startswith("["):
            in_project = line == "[project]"
        elif in_project:
            m = re.fullmatch(r'([A-Za-z0-9_-]+)\s*=\s*"([^"\\]*)"', line)
            if m:
                fields[m.group(1)] = m.group(2)
    return fields


def _dist_name():
    p = _project()
    return "{}-{}".format(re.sub(r"[-_.]+", "_", p["name"]), p["version"])


def _tag():
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return "cp39-abi3-" + platform


def _metadata():
    p = _project()
    lines = ["Metadata-Version: 2.1", "Name: " + p["name"], "Version: " + p["version"],
             "Summary: " + p["description"], "Requires-Python: " + p["requires-python"],
             "Description-Content-Type: text/markdown", ""]
    return "\n".join(lines) + "\n" + (ROOT / "README.md").read_text(encoding="utf-8")


def _wheel_info():
    return ("Wheel-Version: 1.0\nGenerator: fernhollow_build\nRoot-Is-Purelib: false\n"
            "Tag: {}\n".format(_tag()))


def _build_module(build_dir, *cmake_args):
    """Runs the project's build for the module alone; returns the built shared object."""
    env = dict(os.environ, FH_BUILD_DIR=str(build_dir), FH_TARGETS="fernhollow_engine")
    subprocess.check_call([str(ROOT / "scripts" / "build"), *cmake_args], env=env)
    return build_dir / "python" / MODULE_FILE


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "{},sha256={},{}".format(name, digest, len(data))


def write_wheel(wheel_directory, files):
    """Writes a wheel holding `files` (archive name -> bytes) plus its dist-info; returns its name."""
    dist_info = _dist_name() + ".dist-info"
    files = dict(files)
    files[dist_info + "/METADATA"] = _metadata().encode()
    files[dist_info + "/WHEEL"] = _wheel_info().encode()
    record_name = dist_info + "/RECORD"
    record = [_record_line(n, d) for n, d in files.items()] + [record_name + ",,"]
    files[record_name] = ("\n".join(record) + "\n").encode()
    wheel_name = "{}-{}.whl".format(_dist_name(), _tag())
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in files.items():
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if name.endswith(".so") else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)
    return wheel_name


# The PEP 517 hooks. No hook needs anything installed first.

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    dist_info = pathlib.Path(metadata_directory) / (_dist_name() + ".dist-info")
    dist_info.mkdir(parents=True, exist_ok=True)
    (dist_info / "METADATA").write_text(_metadata(), encoding="utf-8")
    (dist_info / "WHEEL").write_text(_wheel_info(), encoding="utf-8")
    return dist_info.name


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    """Release build in build-wheel/, apart from the developer build in build/, so a wheel never
    carries a debug or sanitizer build."""
    module = _build_module(ROOT / "build-wheel", "-DCMAKE_BUILD_TYPE=Release", "-DFH_BENCH=OFF")
    return write_wheel(wheel_directory, {MODULE_FILE: module.read_bytes()})


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """The wheel only puts the developer build's build/python on the path, so later runs of
    scripts/build take effect without reinstalling."""
    module = _build_module(ROOT / "build")
    return write_wheel(wheel_directory, {"fernhollow_engine.pth": (str(module.parent) + "\n").encode()})


def build_sdist(sdist_directory, config_settings=None):
    base = _dist_name()
    name = base + ".tar.gz"

    def keep(info):
        parts = pathlib.PurePath(info.name).parts
        if "__pycache__" in parts or info.name.endswith(".pyc"):
            return None
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        return info

    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as tf:
        for entry in SDIST_ENTRIES:
            if (ROOT / entry).exists():
                tf.add(str(ROOT / entry), arcname=base + "/" + entry, filter=keep)
        pkg_info = _metadata().encode()
        info = tarfile.TarInfo(base + "/PKG-INFO")
        info.size = len(pkg_info)
        tf.addfile(info, io.BytesIO(pkg_info))
    return name
