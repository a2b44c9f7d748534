"""Running out of memory inside a call: the call answers or raises, the process lives on and the
engine answers the next ordinary call as before.

Each sweep runs in a child process under a lowered address-space limit, so that a call that kills
its process fails the test instead of the run."""
import os
import subprocess
import sys

import fernhollow_engine

MODULE_DIR = os.path.dirname(fernhollow_engine.__file__)

# The child: builds one large request and one large policy, then for each step of the address-space
# limit (from what the process already maps up to well past what the calls need) makes each call
# under that limit, lifts the limit and makes an ordinary call. It prints one line per call.
CHILD = r'''
import json, resource, sys
import fernhollow_engine as fe

SIZE = int(sys.argv[1])
STEPS = int(sys.argv[2])
ORDINARY = json.dumps({"principal": 'User::"u"', "action": 'Action::"read"', "resource": 'Document::"d"'})
BIG_REQUEST = json.dumps({"principal": 'User::"u"', "action": 'Action::"read"', "resource": 'Document::"d"',
                          "context": {"s": "x" * SIZE}})
# A forbid that applies to the ordinary request: once loaded, the ordinary call is denied.
BIG_FORBID = 'forbid(principal, action, resource) when { "' + "x" * SIZE + '" like "x*" };'


def mapped():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024


def outcome(call):
    try:
        call()
        return "done"
    except BaseException as e:  # PanicException derives from BaseException
        name = type(e).__name__
        if name == "RuntimeError" and "out of memory" in str(e):
            return "refused"
        return name


engine = fe.PolicyEngine()
engine.add_policy(json.dumps({"name": "reads", "code": "permit(principal, action, resource);"}))
_, hard = resource.getrlimit(resource.RLIMIT_AS)
loaded = False
base = mapped()
for step in range(STEPS):
    limit = base + step * SIZE // 2
    calls = [("authorize", lambda: engine.authorize(BIG_REQUEST)),
             ("add_policy", lambda: engine.add_policy(json.dumps({"id": "big%d" % step, "name": "big",
                                                                  "code": BIG_FORBID}))),
             ("construct", fe.PolicyEngine)]
    for name, call in calls:
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
        result = outcome(call)
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        loaded = loaded or (name == "add_policy" and result == "done")
        decision = json.loads(engine.authorize(ORDINARY))["decision"]
        print(step, name, result, decision, loaded, flush=True)
'''


def test_no_allocation_failure_kills_the_process():
    size, steps = 16 * 1024 * 1024, 40
    child = subprocess.run([sys.executable, "-c", CHILD, str(size), str(steps)], capture_output=True, text=True,
                           timeout=600, env=dict(os.environ, PYTHONPATH=MODULE_DIR))
    assert child.returncode == 0, child.stdout[-2000:] + child.stderr[-2000:]
    rows = [line.split() for line in child.stdout.splitlines()]
    assert len(rows) == 3 * steps
    seen = {}
    for step, name, result, decision, loaded in rows:
        allowed = {"done", "PanicException", "MemoryError"} | ({"refused"} if name == "add_policy" else set())
        assert result in allowed, (step, name, result)
        # A failed load loads nothing: the forbid decides only once a load of it succeeded.
        assert decision == ("Deny" if loaded == "True" else "Allow"), (step, name, result)
        seen.setdefault(name, set()).add(result)
    # The sweep spans the calls failing and succeeding.
    for name in ("authorize", "add_policy"):
        assert "done" in seen[name] and seen[name] - {"done"}, (name, seen[name])
