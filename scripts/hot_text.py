#!/usr/bin/env python3
"""Writes the agent's hot-text list: the linker input sections holding code that runs.

Usage:
  hot_text.py callgrind AGENT MAP CALLGRIND_OUT...     > hot_text.list
  hot_text.py faults AGENT MAP PERF_SCRIPT_OUT OLD_LIST > hot_text.list

AGENT is an agent binary and MAP its link map (build/src/main/agent.map); scripts/hot-text.sh
makes the rest. "callgrind" lists the sections of every function that ran in the callgrind
outputs of that binary, and the entry point's. "faults" adds to OLD_LIST the sections in which
the agent process itself took a page fault outside the sections already listed: the output of
"perf script --show-mmap-events -F pid,addr" over "perf record -e page-faults -d" of a run of
that binary. It finds what the callgrind run could not run, such as plugin downloads (the
download helper cannot start under valgrind).

A section with its own name (the project's code, the C++ runtime, inline and template
functions: compiled with one section per function) is listed by that name; the one code
section of an archive member compiled without it (most of gRPC) is listed by archive and
member.
"""
import bisect
import re
import subprocess
import sys

GENERIC = {".text", ".text.unlikely", ".text.hot", ".text.startup"}


def input_sections(map_path):
    """(address, size, section, file) of every input section placed in the output .text."""
    out, pending, secs = None, None, []
    one_line = re.compile(r"^ (\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
    name_only = re.compile(r"^ (\.\S+)\s*$")
    addr_line = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
    with open(map_path, errors="replace") as f:
        for line in f:
            if line.startswith("."):
                out, pending = line.split()[0], None
                continue
            # Only the code of the common output section moves: start-up code, the rarely run
            # and the TLS-only code keep the places the other script gives them.
            if out not in (".text", ".text.hot_run"):
                continue
            m = one_line.match(line)
            if m:
                secs.append((int(m[2], 16), int(m[3], 16), m[1], m[4].strip()))
                pending = None
                continue
            m = name_only.match(line)
            if m:
                pending = m[1]
                continue
            m = addr_line.match(line)
            if m and pending:
                secs.append((int(m[1], 16), int(m[2], 16), pending, m[3].strip()))
            pending = None
    return sorted(s for s in secs if s[1] > 0)


def functions_run(paths):
    names = set()
    fn = re.compile(r"^c?fn=\(\d+\) (.+)$")
    for p in paths:
        with open(p, errors="replace") as f:
            for line in f:
                m = fn.match(line.rstrip("\n"))
                if m:
                    names.add(m[1])
    return names


def symbol_addresses(binary):
    """The address of each code symbol. A local name defined in several objects (gRPC's
    objects carry their own copies of many standard-library helpers) keeps its first address
    only: taking all would list whole objects that never run; a copy missed shows up as a page
    fault in the "faults" step."""
    nm = subprocess.run(["nm", "--defined-only", binary], capture_output=True, text=True,
                        check=True).stdout
    addrs = {}
    for line in nm.splitlines():
        p = line.split()
        if len(p) == 3 and p[1] in "tTwW":
            addrs.setdefault(p[2], [int(p[0], 16)])
    return addrs


def entry_point(binary):
    out = subprocess.run(["readelf", "-h", binary], capture_output=True, text=True,
                         check=True).stdout
    return int(re.search(r"Entry point address:\s+0x([0-9a-f]+)", out)[1], 16)


def section_at(secs, starts, a):
    i = bisect.bisect_right(starts, a) - 1
    if i >= 0 and secs[i][0] <= a < secs[i][0] + secs[i][1]:
        return i
    return None


def pattern(section, file):
    if section not in GENERIC:
        return "*(%s)" % section
    m = re.match(r"^(?:.*/)?([^/(]+)\(([^)]+)\)$", file)
    if m:
        return "*%s:%s(%s)" % (m[1], m[2], section)
    return "*%s(%s)" % (file.split("/")[-1], section)


def print_list(secs, hot, kept=()):
    patterns, seen = [], set()
    for p in list(kept) + [pattern(secs[i][2], secs[i][3]) for i in sorted(hot)]:
        if p not in seen:
            seen.add(p)
            patterns.append(p)
    print("# Code sections that run in the agent, written by scripts/hot-text.sh: one linker")
    print("# input-section pattern per line, %d patterns." % len(patterns))
    for p in patterns:
        print(p)


def from_callgrind(binary, map_path, outs):
    secs = input_sections(map_path)
    starts = [s[0] for s in secs]
    addrs = symbol_addresses(binary)
    ran = [a for name in functions_run(outs) for a in addrs.get(name, [])]
    hot = {i for i in (section_at(secs, starts, a) for a in ran + [entry_point(binary)])
           if i is not None}
    print_list(secs, hot)


def from_faults(binary, map_path, perf_out, old_list):
    secs = input_sections(map_path)
    starts = [s[0] for s in secs]
    listed = [l.strip() for l in open(old_list) if l.strip() and not l.startswith("#")]
    listed_set = set(listed)
    name = binary.rsplit("/", 1)[-1]
    base, pid, hot = None, None, set()
    mmap = re.compile(r"PERF_RECORD_MMAP2? (\d+)/\d+: \[0x([0-9a-f]+)\(0x[0-9a-f]+\) @ (0x0|0) .*/%s$"
                      % re.escape(name))
    sample = re.compile(r"^\s*(\d+)\s+([0-9a-f]+)\s*$")
    with open(perf_out, errors="replace") as f:
        for line in f:
            m = mmap.search(line.rstrip())
            if m and base is None:
                pid, base = m[1], int(m[2], 16)
                continue
            m = sample.match(line)
            if m and base is not None and m[1] == pid:
                i = section_at(secs, starts, int(m[2], 16) - base)
                if i is not None and pattern(secs[i][2], secs[i][3]) not in listed_set:
                    hot.add(i)
    sys.stderr.write("hot-text: %d sections faulted outside the list\n" % len(hot))
    print_list(secs, hot, kept=listed)


def main(argv):
    if len(argv) >= 5 and argv[1] == "callgrind":
        from_callgrind(argv[2], argv[3], argv[4:])
    elif len(argv) == 6 and argv[1] == "faults":
        from_faults(argv[2], argv[3], argv[4], argv[5])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
