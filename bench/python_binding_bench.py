"""A packet round trip through the Python binding beside the same work in
C++, in one run, on 1 KiB states of three shapes:

  world  a world of 32 entities of 32 bytes that move a little each tick
  text   lines of a server's log, each state a different kilobyte of them
  noise  random bytes, the state before unrelated to the next

Each shape's states are written to a log through the binding and compiled
by tarnwick-compile-dictionary; then the binding times a round trip per
state into reused buffers (plain and delta: compress and decompress; stream:
send, receive and acknowledge), and the bindings' C++ peer times the same
calls on the same states and dictionary. Each figure is the best of
REPEATS alternating runs; the ratio is Python's time over C++'s.

    TARNWICK_LIBRARY=build/network/libtarnwick-network.so \\
    python3 bench/python_binding_bench.py \\
        build/bindings/tarnwick-test-packet-peer \\
        build/tools/compile_dictionary/tarnwick-compile-dictionary \\
        [ROUNDS [REPEATS]]

(a static build has its shared twin in build/bindings/native/). The binding
is imported from bindings/python beside this script unless PYTHONPATH
gives another.
"""

import os
import random
import struct
import subprocess
import sys
import tempfile
import time

try:
    import tarnwick
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(
        __file__)), "..", "bindings", "python"))
    import tarnwick

STATE_SIZE = 1024
STATES = 100
HISTORY = 16


def world_states(chance):
    world = bytearray(STATE_SIZE)
    for entity in range(32):
        world[entity * 32] = entity
    states = []
    for _ in range(STATES):
        for _ in range(6):
            at = chance.randrange(32) * 32 + 8 + chance.randrange(24)
            world[at] = (world[at] + chance.randrange(1, 16)) & 0xFF
        states.append(bytes(world))
    return states


def text_states(chance):
    words = ["player", "joined", "left", "moved", "to", "region", "score",
             "tick", "ping", "ms", "drop", "item", "sword", "shield"]
    text = bytearray()
    while len(text) < STATE_SIZE * (STATES + 1):
        text += ("%06d %s\n" % (len(text), " ".join(
            chance.choice(words) for _ in range(chance.randrange(3, 9))))
                 ).encode()
    return [bytes(text[i * STATE_SIZE // 2:i * STATE_SIZE // 2 + STATE_SIZE])
            for i in range(STATES)]


def noise_states(chance):
    return [bytes(chance.getrandbits(8) for _ in range(STATE_SIZE))
            for _ in range(STATES)]


def write_records(path, records):
    with open(path, "wb") as out:
        for record in records:
            out.write(struct.pack("<I", len(record)))
            out.write(record)


def python_round_trips(dictionary, states, rounds):
    """Nanoseconds per round trip through the binding, as the peer's bench
    prints them."""
    compressor = tarnwick.StatePacketCompressor(dictionary)
    decompressor = tarnwick.StatePacketDecompressor(dictionary, STATE_SIZE)
    sender = tarnwick.StateStreamSender(dictionary, HISTORY)
    receiver = tarnwick.StateStreamReceiver(dictionary, STATE_SIZE, HISTORY)
    packet = bytearray(tarnwick.stream_max_packet_size(STATE_SIZE))
    state = bytearray(STATE_SIZE)
    figures = {}

    start = time.perf_counter()
    for _ in range(rounds):
        for next_state in states:
            size = sender.send_into(next_state, packet)
            _, sequence = receiver.receive_into(memoryview(packet)[:size],
                                                state)
            sender.acknowledge(sequence)
    figures["stream"] = (time.perf_counter() - start) * 1e9 / (
        rounds * len(states))

    start = time.perf_counter()
    for _ in range(rounds):
        for next_state in states:
            size = compressor.compress_into(next_state, packet)
            decompressor.decompress_into(memoryview(packet)[:size], state)
    figures["plain"] = (time.perf_counter() - start) * 1e9 / (
        rounds * len(states))

    start = time.perf_counter()
    for _ in range(rounds):
        for i in range(1, len(states)):
            size = compressor.compress_delta_into(states[i], states[i - 1],
                                                  packet)
            decompressor.decompress_delta_into(memoryview(packet)[:size],
                                               states[i - 1], state)
    figures["delta"] = (time.perf_counter() - start) * 1e9 / (
        rounds * (len(states) - 1))

    # The forms that return new bytes, plain.
    start = time.perf_counter()
    for _ in range(rounds):
        for next_state in states:
            decompressor.decompress(compressor.compress(next_state))
    figures["plain-bytes"] = (time.perf_counter() - start) * 1e9 / (
        rounds * len(states))
    for closing in (compressor, decompressor, sender, receiver):
        closing.close()
    return figures


def cpp_round_trips(peer, dictionary_path, states_path, rounds):
    done = subprocess.run([peer, "bench", dictionary_path, states_path,
                           str(rounds)], capture_output=True, text=True,
                          check=True)
    figures = {}
    for line in done.stdout.split("\n"):
        if line.strip():
            name, value = line.split()
            figures[name] = float(value)
    return figures


def main():
    if len(sys.argv) not in (3, 4, 5):
        sys.exit(__doc__)
    peer, compile_tool = sys.argv[1:3]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    chance = random.Random(11)
    print("%-6s %-12s %10s %10s %7s" % ("shape", "round trip", "Python ns",
                                        "C++ ns", "ratio"))
    with tempfile.TemporaryDirectory(prefix="tarnwick-bench-") as scratch:
        for shape, make in (("world", world_states), ("text", text_states),
                            ("noise", noise_states)):
            states = make(chance)
            states_path = os.path.join(scratch, shape + ".bin")
            log = os.path.join(scratch, shape + ".log")
            dictionary_path = os.path.join(scratch, shape + ".dict")
            write_records(states_path, states)
            with tarnwick.StateSampleWriter(log) as writer:
                for state in states:
                    writer.write(state)
            subprocess.run([compile_tool, "--dict-size=4096", log,
                            dictionary_path], capture_output=True, check=True)
            best_python = {}
            best_cpp = {}
            with tarnwick.StatePacketDictionary.load(
                    dictionary_path) as dictionary:
                for _ in range(repeats):
                    for name, value in python_round_trips(
                            dictionary, states, rounds).items():
                        best_python[name] = min(
                            value, best_python.get(name, value))
                    for name, value in cpp_round_trips(
                            peer, dictionary_path, states_path,
                            rounds).items():
                        best_cpp[name] = min(value, best_cpp.get(name, value))
            for name in ("plain", "delta", "stream", "plain-bytes"):
                cpp = best_cpp[name.split("-")[0]]
                print("%-6s %-12s %10.0f %10.0f %6.2fx" % (
                    shape, name, best_python[name], cpp,
                    best_python[name] / cpp))


if __name__ == "__main__":
    main()
