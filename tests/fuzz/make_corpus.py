#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses (tests/fuzz/corpus/<harness>/) from the host
fixture trees and a few hand-made inputs. Run it again after changing a fixture; the files are
kept in the repository."""
import glob
import os

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.normpath(os.path.join(here, "..", ".."))
host = os.path.join(root, "tests", "testdata", "host")


def put(harness, name, data):
    d = os.path.join(here, "corpus", harness)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def fixture(rel):
    out = []
    for p in sorted(glob.glob(os.path.join(host, "*", rel))):
        with open(p, "rb") as f:
            out.append((p.split(os.sep)[-len(rel.split("/")) - 1], f.read()))
    return out


# Configuration.
with open(os.path.join(root, "etc", "cfg.example.json"), "rb") as f:
    put("config_fuzz", "example", f.read())
put("config_fuzz", "small", '{"ip":"10.1.2.3","log":{"logdir":"log","logprefix":"agent","loglevel":"INFO"},'
    '"package":{"size":100,"frequency":10,"queuelen":100},"collector":{"ifaceprefix":["eth"],'
    '"filesys":{"mountPoint":{"whitelist":["^/"],"blacklist":["^/run"]}}}}')
put("config_fuzz", "wrong_type", '{"package":{"size":"100","frequency":10}}')
put("config_fuzz", "broken", '{ not json')

# Samples (first byte: 0 = JSON text, 1 = raw sample).
sample = '{"Metric":"sys.cpu.idle","Endpoint":"10.1.2.3","Tags":"core=cpu0,a=b","Value":97.5,"Timestamp":1700000000,"MetricType":"GAUGE","Frequency":60}'
put("metric_value_fuzz", "object", b"\x00" + sample.encode())
put("metric_value_fuzz", "array", b"\x00[" + sample.encode() + b',{"metric":"m","value":1e-7}]')
put("metric_value_fuzz", "numbers", b'\x00{"Value":12345678901234567,"Timestamp":-1,"Frequency":0}')
put("metric_value_fuzz", "escapes", b'\x00{"Metric":"a\\u00e9\\n\\"<>&","Value":-0.0}')
import struct
put("metric_value_fuzz", "raw", b"\x01" + struct.pack("<dqq", 1e20, 1700000000, 60) + b"m\x00e\x00t=1\x00GAUGE")

# Spool files: lines of samples, a torn last line, garbage, an empty line.
put("spool_reader_fuzz", "lines", (sample + "\n") * 3 + '{"Metric":"m","Value":2}\n')
put("spool_reader_fuzz", "torn", sample + "\n" + sample[:40])
put("spool_reader_fuzz", "garbage", "\n\nnot json\n" + sample + "\n\x00\xff\n")

# Kernel files (first byte picks the parser).
for sel, rel in [(0, "proc/stat"), (1, "proc/meminfo"), (2, "proc/loadavg"), (3, "proc/diskstats"),
                 (4, "proc/mounts"), (5, "proc/net/dev")]:
    for scen, data in fixture(rel):
        put("proc_sys_fuzz", "%d_%s_%s" % (sel, rel.replace("/", "_"), scen), bytes([sel]) + data)
put("proc_sys_fuzz", "6_speed", b"\x0610000\n")
put("proc_sys_fuzz", "7_sockstat", b"\x07Total: 189\nTCP:   12 (estab 5, closed 2, orphaned 0, timewait 2)\n\n"
    b"Transport Total     IP        IPv6\nRAW\t  0         0         0\nUDP\t  4         3         1\n")
put("proc_sys_fuzz", "8_release", b"\x084.18.0-305.el8.x86_64")

# ZooKeeper node data: NameNodeContent {ip = 1, port = 10}.
def zk(ip, port):
    b = ip.encode()
    v, varint = port, b""
    while True:
        byte = v & 0x7F
        v >>= 7
        if v:
            varint += bytes([byte | 0x80])
        else:
            varint += bytes([byte])
            break
    return b"\x0a" + bytes([len(b)]) + b + b"\x50" + varint

put("zk_node_fuzz", "node", zk("127.0.0.1", 8433))
put("zk_node_fuzz", "no_port", b"\x0a\x09127.0.0.1")
put("zk_node_fuzz", "unknown_field", zk("10.0.0.1", 1) + b"\x1a\x03abc")

# Command lines (arguments separated by NUL).
for i, args in enumerate([["agent", "-c", "cfg.json"], ["agent", "-v"], ["agent", "-u", "-d", "[]"],
                          ["/opt/agent/bin/agent", "-c=etc/cfg.json"], ["agent", "--h"], ["agent", "-x"]]):
    put("options_fuzz", "args%d" % i, "\0".join(args))

# Uploaded batches.
put("transfer_request_fuzz", "batch", '{"SessionId":"s1","Ip":"10.1.2.3","MetricValues":[' + sample + '],"Token":"t"}')
put("transfer_request_fuzz", "empty", "{}")
