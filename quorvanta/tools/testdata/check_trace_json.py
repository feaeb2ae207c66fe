#!/usr/bin/env python3
"""Checks a Chrome trace-event JSON file written by `quorvanta`.

  check_trace_json.py FILE [NAME...]

The file must parse as JSON with a "traceEvents" list; on every track
(pid, tid) the complete events ("ph": "X") must nest (two events either are
disjoint or one contains the other); every flow start ("s") must have one
flow end ("f") with its id, each inside a complete event of its own track;
every NAME must be the name of some complete event. Prints one summary line
and exits with 0, or prints the first problem and exits with 1.
"""
import collections
import json
import sys


def fail(message):
    print("check_trace_json: " + message)
    sys.exit(1)


def main():
    with open(sys.argv[1]) as f:
        data = json.load(f)
    events = data["traceEvents"]
    slices = collections.defaultdict(list)
    for e in events:
        if e["ph"] == "X":
            if e["dur"] < 0:
                fail("negative duration: %r" % e)
            slices[(e["pid"], e["tid"])].append((e["ts"], e["ts"] + e["dur"], e))
    for track, items in slices.items():
        items.sort(key=lambda s: (s[0], -(s[1] - s[0])))
        stack = []
        for start, end, e in items:
            while stack and stack[-1][1] <= start:
                stack.pop()
            if stack and end > stack[-1][1]:
                fail("on track %r, %r overlaps %r without nesting" %
                     (track, e, stack[-1][2]))
            stack.append((start, end, e))

    def inside(e):
        return any(s <= e["ts"] <= t for s, t, _ in slices[(e["pid"], e["tid"])])

    starts, ends = {}, {}
    for e in events:
        if e["ph"] in ("s", "f"):
            table = starts if e["ph"] == "s" else ends
            if e["id"] in table:
                fail("flow id %r used twice" % e["id"])
            table[e["id"]] = e
            if not inside(e):
                fail("flow event outside every slice of its track: %r" % e)
    if set(starts) != set(ends):
        fail("flow starts and ends differ: %r" % (set(starts) ^ set(ends)))
    names = {e["name"] for items in slices.values() for _, _, e in items}
    for name in sys.argv[2:]:
        if name not in names:
            fail("no complete event named %r (have %r)" % (name, sorted(names)))
    print("%d complete events on %d tracks, %d flows" %
          (sum(len(v) for v in slices.values()), len(slices), len(starts)))


if __name__ == "__main__":
    main()
