"""Engine objects: independence and release of everything they hold."""
import gc
import os

import pytest

from conftest import PERMIT_READ, add, authorize

import fernhollow_engine as fe


def thread_count():
    return len(os.listdir("/proc/self/task"))


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def use_once():
    engine = fe.PolicyEngine()
    add(engine, PERMIT_READ, "reads")
    assert authorize(engine)["decision"] == "Allow"
    engine.attenuate_scope(
        '{"allowed_tools":["a"],"allowed_resources":[],"allowed_intents":[],"max_depth":1,'
        '"time_budget_seconds":60,"depth":0}',
        '{"allowed_tools":["a"],"allowed_resources":[],"allowed_intents":[],"max_depth":0,'
        '"time_budget_seconds":30}')


def test_two_engines_share_nothing():
    first, second = fe.PolicyEngine(), fe.PolicyEngine()
    add(first, PERMIT_READ, "reads")
    add(second, PERMIT_READ, "reads")  # the same id is free in the other engine
    add(second, 'forbid(principal, action, resource);', "lockdown")
    assert authorize(first)["decision"] == "Allow"
    assert authorize(first)["details"]["policies_evaluated"] == ["reads"]
    assert authorize(second)["decision"] == "Deny"
    assert authorize(fe.PolicyEngine())["details"]["policies_evaluated"] == []


def test_many_engines_leave_no_threads_or_memory_behind():
    for _ in range(50):  # warm-up: allocator pools, interned strings, lazily built tables
        use_once()
    gc.collect()
    threads = thread_count()
    rss = resident_bytes()
    for _ in range(1000):
        use_once()
    gc.collect()
    assert thread_count() == threads
    growth = resident_bytes() - rss
    assert growth < 32 * 1024 * 1024, f"resident memory grew by {growth} bytes"


def test_live_engines_do_not_keep_threads():
    threads = thread_count()
    engines = [fe.PolicyEngine() for _ in range(20)]
    for e in engines:
        authorize(e)
    del engines
    gc.collect()
    assert thread_count() == threads


def test_a_large_failed_load_gives_its_memory_back():
    engine = fe.PolicyEngine()
    add(engine, PERMIT_READ, "reads")
    for _ in range(50):
        authorize(engine)
    # Over a megabyte of small expressions, refused at its last token after the whole parse.
    code = "permit(principal, action, resource) when { " + " && ".join(["context.a == 1"] * 100000) + " && };"
    rss = resident_bytes()
    with pytest.raises(RuntimeError, match="syntax error"):
        add(engine, code, "large")
    growth = resident_bytes() - rss
    assert growth < 16 * 1024 * 1024, f"resident memory grew by {growth} bytes"
    assert authorize(engine)["decision"] == "Allow"
