"""Random malformed and mutated inputs to the three methods: each call returns its documented
result or raises ValueError, RuntimeError or TypeError, and the engine decides afterwards as an
engine given only the accepted policies does.

FH_RANDOM_SECONDS runs longer (the suite's run is a fixed number of calls); FH_RANDOM_SEED
replays a run.
"""
import json
import os
import random
import time

import fernhollow_engine as fe

from conftest import FORBID_DELETE, FORBID_RISKY, PERMIT_READ, request

POLICIES = [
    {"name": "read", "code": PERMIT_READ},
    {"name": "delete", "code": FORBID_DELETE},
    {"name": "risky", "code": FORBID_RISKY, "active": True},
    {"name": "docs", "code": '@obligate_redact("email")\npermit(principal is User, action, resource is Document)'
                             ' when { resource.classification like "int*" && context.n + 1 > 2 };'},
    {"name": "ip", "code": 'forbid(principal, action, resource) when { context has ip && '
                           'ip(context.ip).isInRange(ip("10.0.0.0/8")) };'},
]
REQUESTS = [
    request(),
    request(action='Action::"delete"'),
    request(context={"risk_level": 5, "tool_name": "x"}),
    request(principal='User::"alice"', resource='Document::"d"',
            context={"classification": "internal", "n": 2, "ip": "10.1.2.3"}),
    request(principal='Agent::"a"', context={"ip": "not an ip", "nested": {"a": [1, "b", {"c": False}]}}),
]
SCOPES = [
    {"allowed_tools": ["web_search", "read_file"], "allowed_resources": [{"matcher": "docs/*"}],
     "allowed_intents": ["research"], "max_depth": 3, "time_budget_seconds": 600, "depth": 0},
    {"allowed_tools": ["web_search"], "allowed_resources": [{"matcher": "docs/*"}],
     "allowed_intents": ["research"], "max_depth": 1, "time_budget_seconds": 60},
]
ODD_VALUES = [None, True, 0, -1, 2 ** 63, -2 ** 63 - 1, 1.5, 1e308, "", "\u0000", "\udcff", "\u2028",
              "x" * 1000, [], {}, [[[[]]]], {"__entity": {"type": "User", "id": "u"}},
              {"__extn": {"fn": "ip", "arg": "1.2.3.4"}}, 'User::"u"', "*", "\\"]


def mutate_value(rng, value, depth=0):
    """The value with one random change somewhere inside it."""
    if isinstance(value, dict) and value and depth < 4 and rng.random() < 0.7:
        key = rng.choice(list(value))
        out = dict(value)
        choice = rng.random()
        if choice < 0.2:
            del out[key]
        elif choice < 0.3:
            out[rng.choice(["id", "active", "extra", "", "context", "code"])] = rng.choice(ODD_VALUES)
        else:
            out[key] = mutate_value(rng, value[key], depth + 1)
        return out
    if isinstance(value, list) and value and depth < 4 and rng.random() < 0.7:
        out = list(value)
        i = rng.randrange(len(out))
        out[i] = mutate_value(rng, out[i], depth + 1)
        return out
    if isinstance(value, str) and value and rng.random() < 0.6:
        i = rng.randrange(len(value))
        return value[:i] + rng.choice(["", "\"", "*", "}", "::", "\u00e9", value[i:i + 20]]) + value[i + 1:]
    return rng.choice(ODD_VALUES)


def mutate_text(rng, value):
    """JSON text of the value, mutated as a value or as text, or something that is not a string."""
    choice = rng.random()
    if choice < 0.05:
        return rng.choice([None, 1, b"{}", ["{}"]])
    text = json.dumps(mutate_value(rng, value) if choice < 0.7 else value)
    if choice >= 0.7 and text:
        i = rng.randrange(len(text))
        text = text[:i] + rng.choice(["", "{", "]", "\"", ",", "\\u", "\x00", "1e999", "\udcff"]) + text[i + 1:]
    return text


def call(rng, engine, accepted):
    """One random call; fails on anything but the documented results and exceptions."""
    which = rng.randrange(3)
    try:
        if which == 0:
            text = mutate_text(rng, rng.choice(POLICIES))
            assert engine.add_policy(text) is None
            accepted.append(text)
        elif which == 1:
            json.loads(engine.authorize(mutate_text(rng, rng.choice(REQUESTS))))
        else:
            json.loads(engine.attenuate_scope(mutate_text(rng, SCOPES[0]), mutate_text(rng, SCOPES[1])))
    except (ValueError, RuntimeError, TypeError):
        pass


def decisions(engine):
    return [(out["decision"], out["reason"]) for out in
            (json.loads(engine.authorize(json.dumps(r))) for r in REQUESTS)]


def test_random_calls_keep_the_engine_sound():
    seed = int(os.environ.get("FH_RANDOM_SEED", "16"))
    seconds = float(os.environ.get("FH_RANDOM_SECONDS", "0"))
    rng = random.Random(seed)
    engine, accepted = fe.PolicyEngine(), []
    for p in POLICIES:
        engine.add_policy(json.dumps(p))
        accepted.append(json.dumps(p))
    end = time.monotonic() + seconds
    calls = 0
    while calls < 10000 or time.monotonic() < end:
        call(rng, engine, accepted)
        calls += 1
    replayed = fe.PolicyEngine()
    for text in accepted:
        replayed.add_policy(text)
    assert decisions(engine) == decisions(replayed), f"seed {seed}"
