"""Median cost of `add_policy` and `authorize` through the Python module.

For 10, 100, 1,000 and 10,000 loaded policies of a realistic mix (agent tool permits, risk
forbids, context-conditioned permits, monitor-mode forbids, permits with obligations) it prints
the median microseconds per call: `add_policy` over the last tenth of the loads (the cost of one
more policy at that count), `authorize` with all of them loaded. It also prints the resident
memory the loaded policies take, per policy; each size runs in a fresh process, so that memory
freed by a smaller size does not hide what a larger one takes. A last line gives the smallest size
again from a thread with a small stack. Run with the built module on the
path:

    PYTHONPATH=build/python python3 bench/authorize_bench.py
"""
import json
import os
import statistics
import subprocess
import sys
import threading
import time

import fernhollow_engine

SIZES = (10, 100, 1000, 10000)
SMALL_STACK = 128 * 1024
WARMUP_CALLS = 200
MIN_CALLS = 200
MAX_CALLS = 20000
TIME_BUDGET_NS = 2_000_000_000  # per size, after warm-up

REQUEST = json.dumps({
    "principal": 'Agent::"agent-5"',
    "action": 'Action::"read"',
    "resource": 'Tool::"web_search"',
    "context": {"tool_name": "web_search", "department": "research", "risk_level": 2},
})


def policy_code(i):
    kind = i % 5
    if kind == 0:
        return ('permit(principal == Agent::"agent-%d", '
                'action in [Action::"read", Action::"invoke"], resource is Tool);' % i)
    if kind == 1:
        return ('forbid(principal == Agent::"agent-%d", action == Action::"invoke", resource)\n'
                '  when { resource.risk_level >= %d };' % (i, 3 + i % 3))
    if kind == 2:
        return ('permit(principal, action == Action::"read", resource == Tool::"tool-%d")\n'
                '  when { context.department == "research" };' % i)
    if kind == 3:
        return ('@enforcement_effect("observe")\n'
                'forbid(principal == Agent::"agent-%d", action == Action::"delete", resource);' % i)
    return ('@obligate_max_items("%d")\n@obligate_redact("email")\n'
            'permit(principal == User::"user-%d", action == Action::"read", resource is Document);'
            % (10 + i, i))


def policy_json(i):
    return json.dumps({"id": "policy-%05d" % i, "name": "policy %d" % i, "code": policy_code(i)})


def timed(fn, arg):
    start = time.perf_counter_ns()
    fn(arg)
    return time.perf_counter_ns() - start


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def bench(size):
    texts = [policy_json(i) for i in range(size)]
    rss_before = rss_bytes()
    engine = fernhollow_engine.PolicyEngine()
    add_ns = [timed(engine.add_policy, t) for t in texts]
    rss_per_policy = (rss_bytes() - rss_before) / size
    add_ns = add_ns[size - max(1, size // 10):]

    for _ in range(WARMUP_CALLS):
        engine.authorize(REQUEST)
    authorize_ns = []
    deadline = time.perf_counter_ns() + TIME_BUDGET_NS
    while len(authorize_ns) < MAX_CALLS and (len(authorize_ns) < MIN_CALLS or
                                              time.perf_counter_ns() < deadline):
        authorize_ns.append(timed(engine.authorize, REQUEST))
    decision = json.loads(engine.authorize(REQUEST))["decision"]
    return statistics.median(add_ns) / 1000, statistics.median(authorize_ns) / 1000, \
        len(authorize_ns), decision, rss_per_policy


def on_small_thread(size):
    """`authorize` at `size` policies from a thread with a 128 KiB stack, the common thread-pool
    size, whose calls run on a larger stack of the engine's."""
    out = []
    threading.stack_size(SMALL_STACK)
    worker = threading.Thread(target=lambda: out.append(bench(size)))
    worker.start()
    worker.join()
    return out[0]


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--size":
        print(json.dumps(bench(int(sys.argv[2]))))
        return
    if len(sys.argv) == 3 and sys.argv[1] == "--small-thread":
        print(json.dumps(on_small_thread(int(sys.argv[2]))))
        return
    print(f"fernhollow_engine {fernhollow_engine.version()}")
    print(f"{'policies':>8}  {'add_policy us':>13}  {'authorize us':>12}  {'calls':>6}  {'RSS/policy KB':>13}  decision")
    for size in SIZES:
        child = subprocess.run([sys.executable, __file__, "--size", str(size)], check=True, capture_output=True,
                               text=True)
        add_us, auth_us, calls, decision, rss = json.loads(child.stdout)
        print(f"{size:>8}  {add_us:>13.1f}  {auth_us:>12.1f}  {calls:>6}  {rss / 1024:>13.1f}  {decision}")
    child = subprocess.run([sys.executable, __file__, "--small-thread", str(SIZES[0])], check=True,
                           capture_output=True, text=True)
    add_us, auth_us, _, decision, _ = json.loads(child.stdout)
    print(f"on a thread with a {SMALL_STACK // 1024} KiB stack, {SIZES[0]} policies: add_policy {add_us:.1f} us, "
          f"authorize {auth_us:.1f} us, {decision}")


if __name__ == "__main__":
    main()
