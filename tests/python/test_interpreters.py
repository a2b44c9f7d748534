"""The one abi3 build loads in every CPython 3.9 or later found on the machine, on the path or
installed offline from the wheel the build backend writes."""
import base64
import glob
import hashlib
import importlib.util
import os
import re
import subprocess
import sys
import zipfile

import pytest

import fernhollow_engine

MODULE_DIR = os.path.dirname(fernhollow_engine.__file__)
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = ("import json, fernhollow_engine as fe; e = fe.PolicyEngine(); "
          "e.add_policy(json.dumps({'name': 'p', 'code': 'permit(principal, action, resource);'})); "
          "print(fe.version(), json.loads(e.authorize(json.dumps("
          "{'principal': 'User::\"a\"', 'action': 'Action::\"read\"', 'resource': 'Document::\"d\"'})))['decision'])")


def interpreters():
    """The CPython 3.9 or later found on the machine, oldest first."""
    found = {}
    for path in glob.glob("/usr/bin/python3.*") + glob.glob("/root/.pyenv/versions/3.*/bin/python3"):
        m = re.search(r"python3\.(\d+)$", path) or re.search(r"versions/3\.(\d+)", path)
        if m and int(m.group(1)) >= 9 and os.access(path, os.X_OK) and not path.endswith("-config"):
            found[os.path.realpath(path)] = int(m.group(1))
    return sorted(found, key=lambda p: (found[p], p)) or [sys.executable]


def run(args, **kwargs):
    out = subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


@pytest.mark.parametrize("python", interpreters())
def test_module_loads_and_decides(python):
    out = run([python, "-c", SCRIPT], env=dict(os.environ, PYTHONPATH=MODULE_DIR))
    assert out.strip() == "0.2.2 Allow"


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """The wheel the backend writes around the module under test."""
    spec = importlib.util.spec_from_file_location("fernhollow_build",
                                                  os.path.join(ROOT, "packaging", "fernhollow_build.py"))
    backend = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(backend)
    directory = tmp_path_factory.mktemp("wheel")
    with open(fernhollow_engine.__file__, "rb") as f:
        name = backend.write_wheel(str(directory), {backend.MODULE_FILE: f.read()})
    return str(directory / name)


def test_wheel_is_abi3_and_its_record_matches(wheel):
    assert re.fullmatch(r"fernhollow_engine-0\.2\.2-cp39-abi3-linux_\w+\.whl", os.path.basename(wheel))
    with zipfile.ZipFile(wheel) as zf:
        record = zf.read("fernhollow_engine-0.2.2.dist-info/RECORD").decode().splitlines()
        listed = set()
        for line in record:
            path, digest, size = line.rsplit(",", 2)
            listed.add(path)
            if path.endswith("/RECORD"):
                assert digest == size == ""
                continue
            data = zf.read(path)
            assert digest == "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert int(size) == len(data)
        assert listed == set(zf.namelist())
        assert re.search(r"^Tag: cp39-abi3-linux_\w+$", zf.read("fernhollow_engine-0.2.2.dist-info/WHEEL").decode(), re.M)


# The oldest and the newest interpreter bound the versions the one wheel serves.
@pytest.mark.parametrize("python", sorted({interpreters()[0], interpreters()[-1]}))
def test_wheel_installs_offline_into_a_fresh_venv(python, wheel, tmp_path):
    env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PYTHONPATH", None)
    venv = str(tmp_path / "venv")
    run([python, "-m", "venv", venv], env=env)
    run([venv + "/bin/python", "-m", "pip", "install", "--no-index", wheel], env=env)
    assert run([venv + "/bin/python", "-c", SCRIPT], env=env, cwd=str(tmp_path)).strip() == "0.2.2 Allow"
