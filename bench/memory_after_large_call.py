"""Resident memory the engine keeps after large calls, and the cost of ordinary calls after them.

In one process, with 10 policies loaded (those of authorize_bench.py), it prints the resident set
(from /proc/self/statm) at each step:

  - after ordinary calls (the base the others are compared with);
  - after one call with a 50 MB context on the main thread, and after one ordinary call more;
  - while eight threads that each made one call with a 20 MB context are still alive, and after
    they exit;
  - after ordinary calls again, with the median microseconds of those calls.

The request texts are dropped before each reading, so what is left above the base is what the
engine (or the allocator under it) keeps. Beside the resident set it prints the heap's bytes in
use (glibc's mallinfo2): what is held, as opposed to freed memory the allocator keeps. Run with
the built module on the path:

    PYTHONPATH=build/python python3 bench/memory_after_large_call.py
"""
import ctypes
import gc
import itertools
import json
import os
import statistics
import threading
import time

import fernhollow_engine

from authorize_bench import REQUEST, policy_json

POLICIES = 10
ORDINARY_CALLS = 2000
THREADS = 8
MB = 1 << 20


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


LIBC = ctypes.CDLL(None)
LIBC.mallinfo2.restype = MallInfo2


def heap_in_use():
    """The bytes the C allocator has handed out and not had back, in all arenas: what the process
    holds, unlike the resident set, which also counts freed memory the allocator keeps."""
    m = LIBC.mallinfo2()
    return m.uordblks + m.hblkhd


def large_request(size):
    """A request whose context is about `size` bytes of text: a tenth in the tool's description
    (an attribute of the resource entity), the rest many small records, as a tool's listing would
    be. Written as text, so that making it leaves no Python objects behind."""
    record = json.dumps({"id": "doc-00000000", "title": "quarterly report draft", "owner": "team-research",
                         "tags": ["finance", "internal"], "pages": 12, "shared": False})
    head = json.dumps({"principal": 'Agent::"agent-5"', "action": 'Action::"read"',
                       "resource": 'Tool::"web_search"'})[:-1]
    description = "x" * (size // 10)
    documents = ",".join(itertools.repeat(record, (size - len(description)) // (len(record) + 1)))
    return (head + ', "context": {"tool_name": "web_search", "tool_description": "' + description +
            '", "department": "research", "risk_level": 2, "documents": [' + documents + ']}}')


def ordinary_calls(engine):
    times = []
    for _ in range(ORDINARY_CALLS):
        start = time.perf_counter_ns()
        engine.authorize(REQUEST)
        times.append(time.perf_counter_ns() - start)
    return statistics.median(times) / 1000


def report(label, base):
    gc.collect()
    rss, heap = rss_bytes(), heap_in_use()
    print(f"{label:<44} {rss / MB:>8.1f} MB  {(rss - base[0]) / MB:>+8.1f} MB  {(heap - base[1]) / MB:>+8.1f} MB")


def main():
    print(f"fernhollow_engine {fernhollow_engine.version()}")
    print(f"{'step':<44} {'RSS':>11}  {'above base':>11}  {'heap in use above base':>11}")
    engine = fernhollow_engine.PolicyEngine()
    for i in range(POLICIES):
        engine.add_policy(policy_json(i))
    ordinary_calls(engine)
    gc.collect()
    base = rss_bytes(), heap_in_use()
    report("ordinary calls (base)", base)

    text = large_request(50 * MB)
    engine.authorize(text)
    del text
    report("after one 50 MB call (main thread)", base)
    engine.authorize(REQUEST)
    report("after one ordinary call more", base)

    text = large_request(20 * MB)
    called = threading.Barrier(THREADS + 1)
    leave = threading.Event()

    def worker():
        engine.authorize(text)
        called.wait()
        leave.wait()

    workers = [threading.Thread(target=worker) for _ in range(THREADS)]
    for w in workers:
        w.start()
    called.wait()
    del text
    report(f"{THREADS} threads alive after one 20 MB call each", base)
    leave.set()
    for w in workers:
        w.join()
    report(f"after those {THREADS} threads exit", base)

    median_us = ordinary_calls(engine)
    report("after ordinary calls again", base)
    print(f"ordinary authorize after the large calls: {median_us:.1f} us median of {ORDINARY_CALLS}")


if __name__ == "__main__":
    main()
