#!/usr/bin/python3
"""Tuned dictionaries against python-zstandard's threaded trainer.

Corpora: game-state snapshots (GameState::SampleStream), the states of a
game world tick by tick (GameState::WorldStream, as tarnwick-record-example
writes them), small JSON event records, lines of the man pages in file order,
the zoneinfo files, binary telemetry records, a fleet of three hosts (game
snapshots, JSON events and telemetry of their own seeds) merged host after
host as tarnwick-merge-logs writes them; and 150,000 game-state snapshots
for the wall time.

For each corpus and capacity: the first three quarters of a state sample log
(for the fleet, the merge of each host's first three quarters, evaluated on
the mix of their last quarters that follows it in the log) train three
dictionaries, python-zstandard's train_dictionary(SIZE, samples,
threads=JOBS) (the peer), ours with zstd's defaults and our tuned one; then
tarnwick-evaluate-dictionary measures all three in one run on the last
quarter, as state packets at the level. The tuned dictionary is made twice,
by the library single-threaded (tarnwick-bench-tune) and by the tool with
--tune on JOBS threads, and the two must be the same bytes.

    /usr/bin/python3 bench/tune_compare.py BUILD_DIR [--jobs=5] [--quick]

Run it under `taskset -c 0-4` for the wall times on 5 cores. It prints one
Markdown table of mean packet bytes and one of wall times. Without
python-zstandard it says so and exits with status 0.
"""

import argparse
import gzip
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import time

try:
    import zstandard
except ImportError:
    print("tune_compare.py: python-zstandard is missing (Debian's "
          "python3-zstandard, for /usr/bin/python3): skipped")
    sys.exit(0)

MAGIC = b"MSMP1\0"


def write_log(path, samples):
    content = bytearray(MAGIC)
    for sample in samples:
        content += struct.pack(">I", len(sample))
        content += sample
    with open(path, "wb") as out:
        out.write(zstandard.ZstdCompressor(level=3).compress(bytes(content)))


def read_log(path):
    with open(path, "rb") as log:
        reader = zstandard.ZstdDecompressor().stream_reader(log)
        content = reader.read()
        while True:
            more = reader.read(1 << 20)
            if not more:
                break
            content += more
    assert content[:6] == MAGIC
    samples, at = [], 6
    while at < len(content):
        (size,) = struct.unpack(">I", content[at:at + 4])
        samples.append(content[at + 4:at + 4 + size])
        at += 4 + size
    return samples


def json_records(count, seed):
    """Small JSON records of a service's event stream, 60 to 200 bytes."""
    rng = random.Random(seed)
    users = ["user%04d" % rng.randrange(10000) for _ in range(300)]
    events = ["login", "logout", "purchase", "view", "search", "error"]
    records, ts = [], 1700000000
    for _ in range(count):
        ts += rng.randrange(5)
        record = {"ts": ts, "user": rng.choice(users),
                  "event": rng.choice(events),
                  "ok": rng.random() < 0.9,
                  "latency_ms": round(rng.expovariate(1 / 40), 1)}
        if record["event"] == "purchase":
            record["amount"] = round(rng.uniform(1, 300), 2)
            record["currency"] = rng.choice(["EUR", "USD", "GBP"])
        if record["event"] == "search":
            record["query"] = " ".join(
                rng.choice(["red", "shoes", "cheap", "phone", "case", "new"])
                for _ in range(rng.randrange(1, 4)))
        records.append(json.dumps(record, separators=(",", ":")).encode())
    return records


def man_lines(count):
    """Lines of the man pages in section 1, in file order: sorted text."""
    lines = []
    root = "/usr/share/man/man1"
    for name in sorted(os.listdir(root)):
        if not name.endswith(".gz"):
            continue
        try:
            with gzip.open(os.path.join(root, name)) as page:
                for line in page.read().split(b"\n"):
                    if len(line) >= 8:
                        lines.append(line)
        except OSError:
            continue
        if len(lines) >= count:
            break
    return lines[:count]


def zoneinfo_files():
    files = []
    for root, _, names in sorted(os.walk("/usr/share/zoneinfo")):
        for name in sorted(names):
            path = os.path.join(root, name)
            if os.path.islink(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            if 8 <= len(data) <= 8192:
                files.append(data)
    return files


def telemetry(count, seed):
    """Binary telemetry: sensor records of ids, ticks, readings and flags."""
    rng = random.Random(seed)
    sensors = [(i, rng.uniform(-50, 50), rng.uniform(0, 1000))
               for i in range(64)]
    records, tick = [], 0
    for _ in range(count):
        tick += 1
        out = struct.pack(">HIB", 0xBEEF, tick, rng.randrange(4))
        for _ in range(rng.randrange(2, 12)):
            sid, temp, pressure = sensors[rng.randrange(len(sensors))]
            out += struct.pack(">HffH", sid, temp + rng.gauss(0, 0.5),
                               pressure + rng.gauss(0, 2),
                               rng.randrange(1 << 4))
        records.append(out)
    return records


def fleet(hosts, seed):
    """Hosts merged in host order, then a later mix of all of them.

    Each host's first three quarters come host after host, as a merge of the
    hosts' logs writes them; their last quarters follow, mixed in a seeded
    random order that keeps each host's own order. Returns the samples and
    how many of them come before the mix."""
    rng = random.Random(seed)
    merged, later = [], []
    for samples in hosts:
        cut = len(samples) // 4 * 3
        merged += samples[:cut]
        later.append(samples[cut:])
    mixed = []
    while any(later):
        host = rng.choice([h for h in later if h])
        mixed.append(host.pop(0))
    return merged + mixed, len(merged)


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True,
                          **kwargs).stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--jobs", type=int, default=5)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--corpus", action="append")
    args = parser.parse_args()
    tool = os.path.join(args.build,
                        "tools/evaluate_dictionary/tarnwick-evaluate-dictionary")
    bench = os.path.join(args.build, "bench/tarnwick-bench-tune")
    record = os.path.join(args.build, "examples/tarnwick-record-example")
    sizes = [16384] if args.quick else [16384, 65536, 112640]
    count = 4000 if args.quick else 20000

    work = tempfile.mkdtemp(prefix="tarnwick-tune-")
    corpora = {}
    trains = {}  # training samples of a corpus not cut at three quarters

    def game(name, n):
        path = os.path.join(work, name + ".log")
        run([bench, "--write-game", path, str(n), "1"])
        return path

    def world(name, n):
        path = os.path.join(work, name + ".log")
        run([record, path, str(n), "1"])
        return path

    makers = {
        "game": lambda: game("game", count),
        "world": lambda: world("world", count // 4),
        "json": lambda: json_records(count, 3),
        "man-lines": lambda: man_lines(count * 2),
        "zoneinfo": zoneinfo_files,
        "telemetry": lambda: telemetry(count, 5),
        "fleet": lambda: fleet([read_log(game("fleet-game", count // 2)),
                                json_records(count // 2, 11),
                                telemetry(count // 2, 13)], 17),
    }
    if not args.quick:
        makers["game-150k"] = lambda: game("game-150k", 150000)
    for name, make in makers.items():
        if args.corpus and name not in args.corpus:
            continue
        made = make()
        if isinstance(made, tuple):
            made, trains[name] = made
        if isinstance(made, str):
            corpora[name] = made
        else:
            path = os.path.join(work, name + ".log")
            write_log(path, made)
            corpora[name] = path

    quality, timing = [], []
    for name, log in corpora.items():
        samples = read_log(log)
        train = trains.get(
            name, len(samples) // 4 * 3 + len(samples) % 4 * 3 // 4)
        training = [s for s in samples[:train] if s]
        for size in sizes if name != "game-150k" else [65536]:
            prefix = os.path.join(work, "%s-%d" % (name, size))
            start = time.monotonic()
            peer = zstandard.train_dictionary(size, training,
                                              threads=args.jobs)
            peer_seconds = time.monotonic() - start
            with open(prefix + "-peer.dict", "wb") as f:
                f.write(peer.as_bytes())
            library = json.loads(run([bench, log, str(train), str(size), "3",
                                      "0", prefix + "-default.dict",
                                      prefix + "-tuned.dict"]))
            out = prefix + "-tool"
            os.mkdir(out)
            start = time.monotonic()
            report = json.loads(run([tool, "--train=%d" % size, "--tune",
                                     "--train-samples=%d" % train,
                                     "--jobs=%d" % args.jobs, "--json",
                                     "--output-dir=" + out, log]))
            tool_seconds = time.monotonic() - start
            tuned_row = [r for r in report["rows"] if r.get("tuned")][0]
            default_row = [r for r in report["rows"]
                           if r.get("tuned") is False][0]
            with open(os.path.join(out, "%d-tuned.dict" % size), "rb") as f:
                packed_tool = f.read()
            tool_raw = zstandard.ZstdDecompressor().decompress(packed_tool)
            with open(prefix + "-tuned.dict", "rb") as f:
                library_raw = f.read()
            if tool_raw != library_raw:
                sys.exit("tune_compare.py: the tool's and the library's tuned "
                         "dictionaries differ for %s %d" % (name, size))
            measured = json.loads(run(
                [tool, "--skip=%d" % train, "--json", "--jobs=%d" % args.jobs,
                 log, prefix + "-peer.dict", prefix + "-default.dict",
                 prefix + "-tuned.dict"]))
            means = [r["mean_packet_bytes"] for r in measured["rows"][2:]]
            quality.append((name, size, len(training),
                            measured["rows"][1]["mean_packet_bytes"], *means,
                            library["winner"]))
            timing.append((name, size, len(training), peer_seconds,
                           default_row["training_seconds"],
                           tuned_row["training_seconds"], tool_seconds,
                           library["default_seconds"],
                           library["tuned_seconds"]))
            print("done %s %d" % (name, size), file=sys.stderr)

    print("| corpus | capacity | training samples | no dictionary | peer "
          "| our default | tuned | tuned / peer | tuned / default | winner |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, size, n, none, peer, ours, tuned, winner in quality:
        print("| %s | %d | %d | %.1f | %.1f | %.1f | %.1f | %.3f | %.3f | %s |"
              % (name, size, n, none, peer, ours, tuned, tuned / peer,
                 tuned / ours, winner))
    print()
    print("| corpus | capacity | training samples | peer, %d threads (s) "
          "| default row (s) | tuned row, --jobs=%d (s) | tuned / default "
          "| tuned / peer | library default (s) | library tuned, 1 thread (s) "
          "| library tuned / default |" % (args.jobs, args.jobs))
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for (name, size, n, peer, default, tuned, _, lib_default,
         lib_tuned) in timing:
        print("| %s | %d | %d | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f "
              "| %.2f | %.2f |" % (name, size, n, peer, default, tuned,
                                   tuned / default, tuned / peer, lib_default,
                                   lib_tuned, lib_tuned / lib_default))
    subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    main()
