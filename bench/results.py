#!/usr/bin/env python3
"""Writes the side-by-side table of a bench/run-all.sh run as Markdown on stdout.

Reads the Google Benchmark JSON files (--benchmark_out) the run left in --dir, one per
program (NAME.json), and pairs each of our rows with the peer's row of the same program
that does the same work. The ratio is the peer's time over ours for the same work: above
1 we are faster, below 1 the peer is.
"""
import argparse
import json
import os
import re

# Per program: a heading, how the two sides are measured, and the rows:
# (hot path, our benchmark, [(peer, peer's benchmark), ...]). Benchmark names are Google
# Benchmark's run names without the "iterations:", "min_time:", "real_time" and
# "manual_time" parts. A row whose benchmarks both set items per second compares those
# (the two sides do different numbers of items per iteration).
JSON_FILES = [("twitter.json", 0), ("citm_catalog.json", 1), ("canada.json", 2)]
XML_SETS = ["flat/64KiB", "deep/64KiB", "attributes/64KiB", "text/64KiB", "one-tag/64KiB", "chain/64KiB",
            "flat/8MiB", "deep/8MiB", "attributes/8MiB", "text/8MiB", "one-tag/1MiB", "chain/1MiB", "chain/8MiB"]
HASH_SIZES = [("64 B", 64), ("4 KiB", 4096), ("1 MiB", 1 << 20)]


def json_rows():
    rows = []
    for what, ours, heap, peers in [
        ("parse", "OxaParse", "", [("RapidJSON", "RapidParse"), ("nlohmann::json", "NlohmannParse")]),
        ("parse", "OxaParseServiceHeap", ", service heap", [("RapidJSON", "RapidParse")]),
        ("write", "OxaWrite", "", [("RapidJSON", "RapidWrite"), ("nlohmann::json", "NlohmannWrite")]),
        ("write", "OxaWriteServiceHeap", ", service heap", [("RapidJSON", "RapidWrite")]),
    ]:
        for name, i in JSON_FILES:
            rows.append((f"{what} {name}{heap}", f"{ours}/{i}", [(p, f"{b}/{i}") for p, b in peers]))
    return rows


def qz_json_rows():
    rows = []
    for name, tag in [("twitter.json", "twitter"), ("citm_catalog.json", "citm"), ("canada.json", "canada")]:
        rows.append((f"events {name}, whole", f"eventParser/{tag}_whole",
                     [("RapidJSON SAX", f"rapidSax/{tag}_whole"), ("simdjson on-demand", f"simdOnDemand/{tag}_whole")]))
        rows.append((f"events {name}, 512-byte pieces", f"eventParser/{tag}_512",
                     [("RapidJSON SAX", f"rapidSax/{tag}_512")]))
    return rows


def xml_rows():
    rows = []
    for s in XML_SETS:
        rows.append((f"SAX {s}", f"kvro/{s}", [("expat", f"expat/{s}"), ("libxml2", f"libxml2/{s}")]))
    for s in XML_SETS:
        if s.startswith(("deep", "chain")):
            rows.append((f"document {s}", f"kvro-dom/{s}", [("libxml2 tree", f"libxml2-dom/{s}")]))
    return rows


def hash_rows():
    rows = []
    for algo, label in [("Md5", "MD5"), ("Sha1", "SHA-1"), ("Sha256", "SHA-256"), ("HmacSha256", "HMAC-SHA-256")]:
        for size, arg in HASH_SIZES:
            rows.append((f"{label} {size}", f"{algo}_Ours/{arg}", [("OpenSSL EVP", f"{algo}_OpenSsl/{arg}")]))
    rows.append(("SFMT 100,000 draws", "Rand32_Sfmt", [("std::mt19937", "Rand32_Mt19937")]))
    rows.append(("SFMT array fill of 100,000", "Rand32_SfmtFillArray", [("std::mt19937", "Rand32_Mt19937")]))
    return rows


def download_rows():
    rows = []
    for https in (0, 1):
        scheme = "HTTPS" if https else "HTTP"
        for ranges, workers in [(4, 4), (16, 4), (64, 4), (16, 1), (64, 1)]:
            peers = [("curl", f"BM_Curl/ranges:{ranges}/https:{https}/workers:{workers}")]
            if ranges == 4:
                peers.append(("aria2c -x4 -s4", f"BM_Aria2/ranges:4/https:{https}/workers:4"))
            conns = f"{ranges} connections, 4 at a time" if workers > 1 else "1 connection"
            rows.append((f"1 GiB {scheme}, {ranges} ranges, {conns}",
                         f"BM_Engine/ranges:{ranges}/https:{https}/workers:{workers}", peers))
    return rows


def package_rows():
    engine = "BM_PkgEngine"
    return [("1 GiB game package over HTTPS, registered and downloaded, 1 connection", engine,
             [("curl", "BM_PkgCurl"), ("aria2c -x1 -s1", "BM_PkgAria2")]),
            ("the same, killed at half and resumed by a new process", "BM_PkgResume",
             [("one uninterrupted engine run", engine)])]


def http_rows(prefix, gets):
    rows = [(f"1 GiB download, {size} reads", f"{prefix}Download1GiB_Ours/{arg}", [("curl", f"{prefix}Download1GiB_Curl")])
            for size, arg in [("1 MiB", 1 << 20), ("64 KiB", 64 << 10)]]
    rows.append((f"{gets} small GETs, one kept-alive connection", f"{prefix}SmallKeepAliveGets_Ours",
                 [("curl", f"{prefix}SmallKeepAliveGets_Curl")]))
    return rows


def websocket_rows():
    rows = []
    for size, arg in [("64 B", 64), ("4 KiB", 4096), ("1 MiB", 1 << 20)]:
        rows.append((f"echo round trip {size}", f"BM_OurClientEcho/{arg}",
                     [("node ws", f"BM_NodeClientEcho/{arg}"), ("python websockets", f"BM_PythonClientEcho/{arg}")]))
    return rows


SECTIONS = [
    ("json", "JSON library (DOM parse and write)",
     "In process, same documents, median of 3 repetitions. Every parser reads numbers exactly "
     "(RapidJSON with kParseFullPrecisionFlag). \"service heap\": the library over the framework "
     "heap the process gives it (its lock and accounting included), made 64 MiB here: the "
     "process's own 1 MiB holds none of these documents (peaks below).", json_rows()),
    ("qz_json", "JSON event parser (push notifications, platform replies)",
     "In process, median of 3. The event parser hands numbers over as written, so RapidJSON's "
     "reader runs with kParseNumbersAsStringsFlag; simdjson's visitor converts them.", qz_json_rows()),
    ("xml", "XML SAX and document builder",
     "In process, median of 3; every parser is created, run on the whole document and freed "
     "in each iteration; handlers only count.", xml_rows()),
    ("hash", "Digests, HMAC, random numbers",
     "In process, median of 3, OpenSSL as installed (with its SHA instructions where the "
     "processor has them; bench/hash/run.sh also masks them).", hash_rows()),
    ("qz_queue", "Work queue and callouts",
     "In process, median of 3.",
     [("10,000 jobs through the work queue", "workQueue/10000", [("mutex+deque pool", "dequePool/10000")]),
      ("10,000 callouts", "callouts/10000", [("std::priority_queue", "priorityQueue/10000")])]),
    ("taskengine", "Transfer engine task queues",
     "In process.",
     [("256 tasks through the executor's workers (state stored)", "Executor/256",
       [("mutex+deque pool (no store)", "DequePool/256")])]),
    ("taskstore", "Task parameter store, one-key commit",
     "On the host root's file system; each side commits durably.",
     [("commit, 1 KiB store", "Store/1024", [("SQLite WAL, synchronous=FULL", "Sqlite/1024"),
                                              ("write temp + fsync + rename", "Rename/1024")]),
      ("commit, 64 KiB store", "Store/65536", [("SQLite WAL, synchronous=FULL", "Sqlite/65536"),
                                                ("write temp + fsync + rename", "Rename/65536")])]),
    ("trovex", "Progressive install: chunk bitmap commit",
     "On the host root's file system; the peer writes, syncs and hashes the same bytes once.",
     [(f"bitmap commit, {g} GiB package", f"BitmapCommit/{g}", [("write + fsync + SHA-256", f"PlainWrite/{g}")])
      for g in (1, 50, 800)]),
    ("trovex_install", "Progressive install of a 256 MiB image",
     "Ours in process, from the task's restore to the last chunk's commit; the peers as "
     "processes timed from start to exit (their start included).",
     [("from a local file, synced per chunk", "Install_File", [("dd conv=fsync per chunk", "Dd_File")]),
      ("from nginx over HTTPS", "Install_Https", [("curl", "Curl_Https")])]),
    ("http", "HTTP client",
     "nginx on loopback. Ours in process on a set-up library; curl as a process timed from "
     "start to exit (its start, a few ms, included).",
     http_rows("BM_", "2,000") +
     [("chunked gzip body", "BM_ChunkedGzipBody_Ours", [("zlib inflate", "BM_ChunkedGzipBody_Zlib")])]),
    ("https", "HTTPS client",
     "As HTTP, TLS 1.3 with one cipher suite on both sides; curl's side also counts the "
     "loading of its one-certificate CA file, ours loads it before the clock starts.",
     http_rows("BM_Https", "1,000")),
    ("tls", "TLS client against openssl s_server",
     "In process on both sides, same cipher suite and verification.",
     [("handshake (connect, handshake, close)", "BM_HandshakeOurs", [("OpenSSL client", "BM_HandshakeOpenSsl")]),
      ("bulk receive 16 MiB", "BM_BulkOurs", [("OpenSSL client", "BM_BulkOpenSsl")])]),
    ("zovi_download", "Transfer engine: segmented download",
     "nginx on loopback. Each side is one process started through the shell and timed to its "
     "exit (start, set-up and CA loading counted for all); outputs removed before the clock "
     "starts; connection counts matched (curl asks Connection: close per range where the "
     "engine opens a connection per range).", download_rows()),
    ("zovi_pkg", "Transfer engine: package download and resume",
     "nginx on loopback over HTTPS, a 1 GiB game package (made once, kept in the bench's "
     "cache folder). Each side is one process started through the shell and timed to its "
     "exit, one connection for the data each; median of 3 repetitions run interleaved. The "
     "engine's process starts the engine as the service does, registers a game download "
     "of the package's URL and ends when the task stops at the end of its transfer. Beyond "
     "what the peers do, the engine probes the package header (the automatic download, "
     "then the game action), syncs the file and commits the chunk bitmap every 32 MiB, "
     "stores the task's progress and state, and checks the package digest (SHA-256 of the "
     "1 GiB image, taken by a thread beside the transfer) before the task ends. The resume "
     "row kills the first process once the task stored a resume point at half the "
     "package (a bitmap commit), then a new process restores the task and resumes from the "
     "bitmap; its peer is one uninterrupted engine run (below 1: what the kill costs).",
     package_rows()),
    ("qz_websocket", "Websocket client echo",
     "node ws echo server on loopback; round trips per second (the outside clients time "
     "their own loop, without their start).", websocket_rows()),
    ("net", "Network library",
     "Namespaces of its own; the peer is the same work through raw system calls or glibc.",
     [("TCP bulk over loopback", "BM_TcpBulkLibrary", [("raw sockets", "BM_TcpBulkRaw")]),
      ("UDP ping-pong", "BM_UdpPingPongLibrary", [("raw sockets", "BM_UdpPingPongRaw")]),
      ("name lookup, uncached", "BM_LookupLibrary/0", [("getaddrinfo", "BM_LookupGetaddrinfo")]),
      ("name lookup, cached", "BM_LookupLibrary/1", [("getaddrinfo (uncached)", "BM_LookupGetaddrinfo")])]),
    ("dhcp", "DHCP",
     "Namespaces of its own. Our client's 500 ms ARP probe of the offered address is "
     "included; udhcpc probes nothing.",
     [("link up to bound lease", "BM_LinkUpToLeaseOurs", [("busybox udhcpc", "BM_LinkUpToLeaseUdhcpc")]),
      ("server under a DISCOVER flood", "BM_ServerFloodOurs", [("dnsmasq", "BM_ServerFloodDnsmasq")])]),
    ("pppoe", "PPPoE discovery",
     "Against pppoe-server in namespaces; rp-pppoe's client is a process (its start included).",
     [("discovery to a session", "BM_PppoeDiscovery/rp_pppoe:0", [("rp-pppoe pppoe -d", "BM_PppoeDiscovery/rp_pppoe:1")])]),
]

UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
DROP = re.compile(r"^(iterations:\d+|min_time:[0-9.]+|min_warmup_time:[0-9.]+|real_time|manual_time|repeats:\d+)$")


def normal(name):
    return "/".join(p for p in name.split("/") if not DROP.match(p))


def load(path):
    """Rows of one program by normal name: the median where repeated, else the run."""
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = normal(b.get("run_name", b["name"]))
        if b.get("run_type") == "aggregate" or name not in rows:
            rows[name] = b
    return rows


class Figure:
    def __init__(self, b):
        self.error = b.get("error_message") if b.get("error_occurred") else None
        name = b.get("run_name", b["name"])
        real = "real_time" in name or "manual_time" in name
        unit = UNIT_SECONDS[b.get("time_unit", "ns")]
        self.seconds = b.get("real_time", 0) * unit
        basis = self.seconds if real else b.get("cpu_time", 0) * unit
        self.items = b.get("items_per_second")
        self.bytes_per_iter = b["bytes_per_second"] * basis if "bytes_per_second" in b else None
        # Rates measured on processor time are carried over to real time.
        if self.items is not None and not real and self.seconds > 0:
            self.items = self.items * basis / self.seconds

    def text(self, per_item):
        if self.error:
            return f"error: {self.error}"
        if per_item:
            return duration(1.0 / self.items) + " per round trip" if self.items else "-"
        s = duration(self.seconds)
        if self.bytes_per_iter and self.seconds > 0:
            s += f" ({self.bytes_per_iter / self.seconds / 1e6:,.0f} MB/s)"
        return s


def duration(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:,.3g} {unit}" if seconds / scale < 100 else f"{seconds / scale:,.0f} {unit}"
    return f"{seconds / 1e-9:,.3g} ns"


def ratio(ours, peer, per_item):
    if ours.error or peer.error:
        return "-"
    if per_item:
        if not ours.items or not peer.items:
            return "-"
        return f"{ours.items / peer.items:.2f}x"
    if ours.seconds <= 0:
        return "-"
    return f"{peer.seconds / ours.seconds:.2f}x"


# Lines a program prints beside its measurements that belong in the table's notes.
PRINTED = {"json": re.compile(r"^(peak |\(the process)"), "zovi_pkg": re.compile(r"^(resume|fetched): ")}


def printed(d, prog):
    pattern = PRINTED.get(prog)
    path = os.path.join(d, prog + ".log")
    if pattern is None or not os.path.exists(path):
        return []
    with open(path, errors="replace") as f:
        return [line.rstrip() for line in f if pattern.match(line)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True, help="the run's folder (run-all.sh --raw)")
    d = ap.parse_args().dir
    meta = {}
    if os.path.exists(os.path.join(d, "meta.json")):
        with open(os.path.join(d, "meta.json")) as f:
            meta = json.load(f)
    a = argparse.Namespace(**{k: meta.get(k, "?") for k in
                              ["date", "cores", "cpu", "load", "load_end", "seconds", "commit"]})
    a.quick = meta.get("quick") == "1"
    a.dir = d

    seconds = {}
    if os.path.exists(os.path.join(a.dir, "seconds")):
        for line in open(os.path.join(a.dir, "seconds")):
            name, s = line.split()
            seconds[name] = s

    out = ["# Benchmark results", "",
           f"Written by `bench/run-all.sh`{' --quick' if a.quick else ''} on {a.date}, commit {a.commit}: "
           f"{a.cores} cores ({a.cpu}), load average {a.load} at the start and {a.load_end} at the end of the "
           f"run ({a.seconds} s). Compare the two sides of a row, which ran "
           "one after the other in the same program, rather than the absolute figures.", "",
           "**Ratio** = the peer's time over ours for the same work (for the websocket rows, our round "
           "trips per second over the peer's): **above 1 we are faster, below 1 the peer is.** "
           "Times are per iteration of the benchmark (one parse, one commit, one whole download...); "
           "MB/s where the benchmark counts bytes.", ""]
    missing = []
    for prog, title, how, rows in SECTIONS:
        path = os.path.join(a.dir, prog + ".json")
        if not os.path.exists(path):
            missing.append(prog)
            continue
        try:
            bench = load(path)
        except ValueError:  # the program ended before it finished its output
            missing.append(prog + " (output cut short)")
            continue
        lines = []
        for hot, ours_name, peers in rows:
            if ours_name not in bench:
                continue
            ours = Figure(bench[ours_name])
            for peer_label, peer_name in peers:
                if peer_name not in bench:
                    continue
                peer = Figure(bench[peer_name])
                per_item = prog == "qz_websocket"
                lines.append(f"| {hot} | {ours.text(per_item)} | {peer_label}: {peer.text(per_item)} | "
                             f"{ratio(ours, peer, per_item)} |")
        if not lines:
            missing.append(prog)
            continue
        took = f" ({seconds[prog]} s)" if prog in seconds else ""
        out += [f"## {title}", "", f"`{prog}`{took}: {how}", "",
                "| hot path | ours | peer | ratio (>1: ours faster) |", "|---|---|---|---|"] + lines + [""]
        notes = printed(a.dir, prog)
        if notes:
            out += ["Printed by the program:", ""] + ["    " + n for n in notes] + [""]
    if missing:
        out += [f"Not in this run: {', '.join(missing)}.", ""]
    print("\n".join(out))


if __name__ == "__main__":
    main()
