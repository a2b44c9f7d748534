"""Every nesting limit is reached from a thread with a small stack as from the main thread: the
deepest input accepted gives the same answer, one level more the same nesting error, and no call
overflows the stack. Each case runs in a child process, so that an overflow fails its test instead
of ending the test run."""
import json
import os
import subprocess
import sys
import threading

import pytest

import fernhollow_engine as fe
from conftest import request

# The stack that thread pools commonly give their threads.
SMALL_STACK = 128 * 1024
# Bracket levels inside a condition at the parser's limit of 128: the body is the first level.
AT_NESTING = 127
NESTING_ERROR = "Policy syntax error: expression nested too deeply (limit 128) at line 1 column "
# JSON documents nest at most 127 levels, the document itself counting as the first.
AT_JSON_DEPTH = 127
JSON_ERROR = "JSON: recursion limit exceeded at line 1 column "
# Keys whose values differ from call to call.
VOLATILE = {"request_id", "timestamp", "execution_id", "evaluation_time_ms", "deadline"}


def nest(n, open_, inner, close):
    return open_ * n + inner + close * n


def nested(levels):
    """A JSON object `levels` deep, itself counting as the first level."""
    value = {}
    for _ in range(levels - 1):
        value = {"k": value}
    return value


def when(condition):
    return "permit(principal, action, resource) when { %s };" % condition


def policy(code, **extra):
    return json.dumps({"id": "p", "name": "p", "code": code, **extra})


# Conditions `n` brackets deep, for the parser.
PARSE_FORMS = {
    "parentheses": lambda n: nest(n, "(", "true", ")"),
    "sets": lambda n: nest(n, "[", "1", "]") + " == 1",
    "records": lambda n: nest(n, "{a: ", "1", "}") + " == 1",
    "and_chain": lambda n: nest(n, "(true && ", "true", ")"),
}

# Conditions whose evaluation recurses `n` levels or so, for the evaluator.
EVAL_FORMS = {
    "type_error_at_the_bottom": lambda n: nest(n, "(", "context.a", " < 2)"),
    "sets": lambda n: nest(n, "[", "context.a", "]") + " == [1]",
    "records": lambda n: nest(n, "{a: ", "context.a", "}") + " == {a: 1}",
    "method_calls": lambda n: nest(n, "[", "context.a", "].contains(1)"),
    "negations": lambda n: nest(n, "!(", "context.a == 2", ")"),
    "and_chain": lambda n: nest(n, "(context.a == 1 && ", "true", ")"),
    "if_chain": lambda n: nest(n, "if context.a == 1 then ", "true", " else false"),
}


def deepest_loading(form):
    """`form(n)` as a policy for the largest n that loads: a tree at the height limit."""
    for n in range(AT_NESTING + 1, 0, -1):
        try:
            fe.PolicyEngine().add_policy(policy(when(form(n))))
            return when(form(n))
        except RuntimeError:
            continue
    raise AssertionError("no depth loads")


def add_policy(text):
    return lambda engine: engine.add_policy(text)


def authorize(req):
    return lambda engine: engine.authorize(json.dumps(req))


def scope(levels):
    """An attenuation whose parent scope is `levels` deep."""
    parent = {"allowed_tools": [], "allowed_resources": [], "allowed_intents": [], "max_depth": 2,
              "time_budget_seconds": 600, "depth": 0, "note": nested(levels - 1)}
    child = {"allowed_tools": [], "allowed_resources": [], "allowed_intents": [], "max_depth": 1,
             "time_budget_seconds": 60}
    return lambda engine: engine.attenuate_scope(json.dumps(parent), json.dumps(child))


def cases():
    """name -> (policy to load on the main thread or None, call, None when the call succeeds or
    (exception type, the start of its message))."""
    out = {}
    for name, form in PARSE_FORMS.items():
        out[f"parse_{name}_at_limit"] = (None, add_policy(policy(when(form(AT_NESTING)))), None)
        out[f"parse_{name}_past_limit"] = (None, add_policy(policy(when(form(AT_NESTING + 1)))),
                                           ("RuntimeError", "add_policy failed: Policy syntax error: " + NESTING_ERROR))
    for name, form in EVAL_FORMS.items():
        out[f"evaluate_{name}"] = (lambda form=form: deepest_loading(form), authorize(request(context={"a": 1})), None)
    # The request and the policy record count as the first level.
    for levels, error in ((AT_JSON_DEPTH, None), (AT_JSON_DEPTH + 1, ("ValueError", "invalid request " + JSON_ERROR))):
        out[f"request_{levels}_levels"] = (lambda: when("context.k == context.k"),
                                           authorize(request(context=nested(levels - 1))), error)
    for levels, error in ((AT_JSON_DEPTH, None), (AT_JSON_DEPTH + 1, ("ValueError", "invalid policy " + JSON_ERROR))):
        out[f"policy_{levels}_levels"] = (None, add_policy(policy(when("true"), metadata=nested(levels - 1))), error)
    for levels, error in ((AT_JSON_DEPTH, None),
                          (AT_JSON_DEPTH + 1, ("ValueError", "invalid parent scope " + JSON_ERROR))):
        out[f"scope_{levels}_levels"] = (None, scope(levels), error)
    return out


CASES = cases()


def outcome(call, engine):
    """[exception type or "ok", answer or message]."""
    try:
        answer = call(engine)
        return ["ok", answer]
    except Exception as e:  # noqa: BLE001 - the outcome is compared, whatever it is
        return [type(e).__name__, str(e)]


def stable(answer):
    """An answer without the values that differ from call to call."""
    if isinstance(answer, dict):
        return {k: stable(v) for k, v in answer.items() if k not in VOLATILE}
    if isinstance(answer, list):
        return [stable(v) for v in answer]
    return answer


def run_child(name):
    """Runs the case on the main thread and on a small thread, each with an engine set up on the
    main thread, and prints both outcomes."""
    load, call, _ = CASES[name]
    code = load() if load else None
    engines = [fe.PolicyEngine(), fe.PolicyEngine()]
    if code:
        for engine in engines:
            engine.add_policy(policy(code))
    here = outcome(call, engines[0])
    there = []
    threading.stack_size(SMALL_STACK)
    thread = threading.Thread(target=lambda: there.append(outcome(call, engines[1])))
    thread.start()
    thread.join()
    for o in (here, there[0]):
        if o[0] == "ok" and o[1] is not None and o[1].startswith("{"):
            o[1] = stable(json.loads(o[1]))
    print(json.dumps({"here": here, "there": there[0]}))


@pytest.mark.parametrize("name", sorted(CASES))
def test_limit_on_a_small_thread(name):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(fe.__file__), os.path.dirname(__file__)]))
    child = subprocess.run([sys.executable, __file__, name], capture_output=True, text=True, timeout=120, env=env)
    assert child.returncode == 0, f"the child ended with {child.returncode}: {child.stderr[-2000:]}"
    result = json.loads(child.stdout)
    here, there = result["here"], result["there"]
    assert there == here
    expected = CASES[name][2]
    if expected is None:
        assert here[0] == "ok", here
        if isinstance(here[1], dict):
            assert here[1]["decision"] in ("Allow", "Deny") and here[1].get("error") is None, here[1]
    else:
        assert here[0] == expected[0]
        assert here[1].startswith(expected[1]), here[1]


if __name__ == "__main__":
    run_child(sys.argv[1])
