"""The Python binding as a program uses it, against the C++ library on the
other side: packets made here are decoded by a C++ peer and the peer's are
decoded here, byte for byte the same, a log written here is compiled by the
tool, and hostile packets raise TarnwickError.

    python3 binding_tests.py PEER COMPILE_TOOL STATUS_TABLE C_HEADER

PEER is the bindings' packet_peer (bindings/packet_peer.cpp), COMPILE_TOOL
tarnwick-compile-dictionary, STATUS_TABLE tests/error_statuses.txt and
C_HEADER include/network/tarnwick.h; the binding is imported from
PYTHONPATH and loads the library that TARNWICK_LIBRARY names (or finds it by
name).
"""

import array
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import unittest

import tarnwick
from tarnwick import Status, TarnwickError

PEER = None
COMPILE_TOOL = None
STATUS_TABLE = None
C_HEADER = None

ENTITIES = 40
ENTITY_BYTES = 24
# The stream as the C++ peer sends it: each state acknowledged ACK_LAG ticks
# after it was sent, a history of 16.
ACK_LAG = 2
HISTORY = 16
# The server as the C++ peer runs it: the packets of one state, one per
# client, one after the other; client k acknowledges each state
# SERVER_LAGS[k] ticks after it was served.
SERVER_LAGS = (1, 3, 3)


def world_states(count, seed):
    """A world of entities that move a little each tick: a stream's states,
    alike enough for a dictionary and from one tick to the next."""
    world = bytearray(ENTITIES * ENTITY_BYTES)
    for i in range(len(world)):
        world[i] = i // ENTITY_BYTES if i % ENTITY_BYTES < 8 else 0
    x = seed
    states = []
    for _ in range(count):
        for _ in range(6):
            x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
            entity = (x >> 8) % ENTITIES
            field = 8 + (x >> 20) % (ENTITY_BYTES - 8)
            at = entity * ENTITY_BYTES + field
            world[at] = (world[at] + 1 + (x >> 28)) & 0xFF
        states.append(bytes(world))
    return states


def write_records(path, records):
    with open(path, "wb") as out:
        for record in records:
            out.write(struct.pack("<I", len(record)))
            out.write(record)


def read_records(path):
    with open(path, "rb") as source:
        data = source.read()
    records = []
    at = 0
    while at < len(data):
        (size,) = struct.unpack_from("<I", data, at)
        at += 4
        records.append(data[at:at + size])
        at += size
    return records


def run(*arguments):
    return subprocess.run(arguments, capture_output=True, text=True,
                          check=False)


def damaged(packet):
    """Every truncation of `packet`, then every single-bit change of it."""
    for size in range(len(packet)):
        yield packet[:size]
    for at in range(len(packet)):
        for bit in range(8):
            changed = bytearray(packet)
            changed[at] ^= 1 << bit
            yield bytes(changed)


def stream_packets(dictionary, states):
    """The stream packets of `states` as the C++ peer sends them."""
    packets = []
    with tarnwick.StateStreamSender(dictionary, HISTORY) as sender:
        for i, state in enumerate(states):
            assert sender.next_sequence == i
            packets.append(sender.send(state))
            if i >= ACK_LAG:
                sender.acknowledge(i - ACK_LAG)
    return packets


def server_packets(dictionary, states):
    """The server packets of `states` as the C++ peer makes them, and how
    many packets each state was coded into."""
    packets = []
    coded = []
    with tarnwick.StateStreamServer(dictionary, HISTORY) as server:
        clients = [server.add_client() for _ in SERVER_LAGS]
        for i, state in enumerate(states):
            assert server.next_sequence == i
            server.publish(state)
            for client, lag in zip(clients, SERVER_LAGS):
                packets.append(server.serve(client))
                if i >= lag:
                    server.acknowledge(client, i - lag)
            coded.append(server.packets)
    return packets, coded


class BindingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="tarnwick-python-")
        cls.dir = cls.scratch.name
        cls.states = world_states(200, 7)
        cls.largest = max(len(state) for state in cls.states)
        cls.states_path = os.path.join(cls.dir, "states.bin")
        write_records(cls.states_path, cls.states)
        # The log of the states, written here and compiled by the tool: the
        # dictionary that every test uses. The last sample goes in through a
        # slice of a larger buffer.
        cls.log = os.path.join(cls.dir, "states.log")
        with tarnwick.StateSampleWriter(cls.log) as writer:
            for state in cls.states:
                writer.write(state)
            writer.write(memoryview(bytearray(b"\x01\x02\x03"))[1:])
            writer.flush()
        cls.dictionary_path = os.path.join(cls.dir, "states.dict")
        cls.compiled = run(COMPILE_TOOL, "--dict-size=4096", cls.log,
                           cls.dictionary_path)
        cls.dictionary = tarnwick.StatePacketDictionary.load(
            cls.dictionary_path)

    @classmethod
    def tearDownClass(cls):
        cls.dictionary.close()
        cls.scratch.cleanup()

    def assert_same_list(self, expected, got, what):
        """Lists of bytes compared by their first difference: unittest's
        diff of long lists of bytes takes minutes."""
        self.assertEqual(len(got), len(expected), what + ": how many")
        for i, (want, have) in enumerate(zip(expected, got)):
            if want != have:
                self.fail("%s %d differs: %d bytes, not %d" %
                          (what, i, len(have), len(want)))

    def expect_failure(self, status, call, *arguments):
        with self.assertRaises(TarnwickError) as raised:
            call(*arguments)
        self.assertEqual(raised.exception.status, status,
                         raised.exception.message)
        self.assertEqual(str(raised.exception), raised.exception.message)
        return raised.exception

    def test_log_written_here_compiles_with_the_tool(self):
        self.assertEqual(self.compiled.returncode, 0, self.compiled.stderr)
        self.assertIn(" and %d samples, id " % (len(self.states) + 1),
                      self.compiled.stderr)
        tool_id = self.compiled.stderr.split()[-1]
        self.assertEqual(self.dictionary.id, tool_id)
        self.assertEqual(self.dictionary.level, 3)
        with tarnwick.StateSampleReader(self.log) as reader:
            for state in self.states:
                self.assertEqual(reader.next(), state)
            self.assertEqual(reader.next(), b"\x02\x03")
            self.assertIsNone(reader.next())
            self.assertIsNone(reader.next())
        with tarnwick.StateSampleReader(self.log) as reader:
            self.assert_same_list(self.states + [b"\x02\x03"], list(reader),
                                  "sample")

    def test_writer_drops_samples_below_its_minimum(self):
        log = os.path.join(self.dir, "minimum.log")
        samples = [b"", b"ab", b"abc", b"abcd", b"", b"xyz"]
        with tarnwick.StateSampleWriter() as writer:
            writer.write(b"dropped: the writer is not open")
            writer.open(log, 3)
            for sample in samples:
                writer.write(bytearray(sample))
        with tarnwick.StateSampleReader(log) as reader:
            # The last size that holds is the minimum itself.
            self.assertEqual(list(reader), [b"abc", b"abcd", b"xyz"])
        # An empty sample, kept with no minimum, reads back empty.
        with tarnwick.StateSampleWriter(log) as writer:
            writer.write(b"")
        with tarnwick.StateSampleReader(log) as reader:
            self.assertEqual(list(reader), [b""])

    def test_packets_made_here_decode_in_cpp(self):
        out = os.path.join(self.dir, "from-python")
        os.makedirs(out, exist_ok=True)
        with tarnwick.StatePacketCompressor(self.dictionary) as compressor:
            plain = [compressor.compress(state) for state in self.states]
            # The delta and stream packets through one reused buffer.
            buffer = bytearray(tarnwick.stream_max_packet_size(self.largest))
            delta = []
            for i in range(1, len(self.states)):
                size = compressor.compress_delta_into(
                    self.states[i], self.states[i - 1], buffer)
                delta.append(bytes(buffer[:size]))
        stream = []
        with tarnwick.StateStreamSender(self.dictionary, HISTORY) as sender:
            for i, state in enumerate(self.states):
                size = sender.send_into(state, buffer)
                self.assertGreater(size, 0)
                stream.append(bytes(buffer[:size]))
                if i >= ACK_LAG:
                    sender.acknowledge(i - ACK_LAG)
        write_records(os.path.join(out, "plain.bin"), plain)
        write_records(os.path.join(out, "delta.bin"), delta)
        write_records(os.path.join(out, "stream.bin"), stream)
        # The server's packets through one reused buffer too.
        served = []
        with tarnwick.StateStreamServer(self.dictionary, HISTORY) as server:
            clients = [server.add_client() for _ in SERVER_LAGS]
            for i, state in enumerate(self.states):
                server.publish(memoryview(state))
                for client, lag in zip(clients, SERVER_LAGS):
                    size = server.serve_into(client, buffer)
                    self.assertGreater(size, 0)
                    served.append(bytes(buffer[:size]))
                    if i >= lag:
                        server.acknowledge(client, i - lag)
        write_records(os.path.join(out, "server.bin"), served)
        decoded = run(PEER, "decode", self.dictionary_path, self.states_path,
                      out)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)
        self.assertEqual(
            decoded.stdout.strip(),
            "decoded %d plain, %d delta, %d stream and %d server packets"
            % (len(self.states), len(self.states) - 1, len(self.states),
               len(self.states) * len(SERVER_LAGS)))

    def test_packets_of_cpp_decode_here(self):
        out = os.path.join(self.dir, "from-cpp")
        os.makedirs(out, exist_ok=True)
        encoded = run(PEER, "encode", self.dictionary_path, self.states_path,
                      out)
        self.assertEqual(encoded.returncode, 0, encoded.stderr)
        plain = read_records(os.path.join(out, "plain.bin"))
        delta = read_records(os.path.join(out, "delta.bin"))
        stream = read_records(os.path.join(out, "stream.bin"))
        served = read_records(os.path.join(out, "server.bin"))
        count = len(self.states)
        self.assertEqual((len(plain), len(delta), len(stream), len(served)),
                         (count, count - 1, count, count * len(SERVER_LAGS)))
        # The server's packets, the same as this side's, each decoded by its
        # client's receiver; the two clients of one lag share a packet once
        # both have acknowledged.
        ours_served, coded = server_packets(self.dictionary, self.states)
        self.assert_same_list(ours_served, served, "server packet")
        self.assertEqual(coded[0], 1)
        self.assertEqual(set(coded[max(SERVER_LAGS) + 1:]), {2})
        for k in range(len(SERVER_LAGS)):
            with tarnwick.StateStreamReceiver(self.dictionary, self.largest,
                                              HISTORY) as client:
                for i in range(count):
                    self.assertEqual(
                        client.receive(served[i * len(SERVER_LAGS) + k]),
                        (self.states[i], i), "client %d, state %d" % (k, i))
        ours = stream_packets(self.dictionary, self.states)
        with tarnwick.StatePacketCompressor(self.dictionary) as compressor, \
                tarnwick.StatePacketDecompressor(
                    self.dictionary, self.largest) as decompressor, \
                tarnwick.StateStreamReceiver(
                    self.dictionary, self.largest, HISTORY) as receiver:
            state = bytearray(self.largest + 10)
            for i in range(count):
                got, sequence = receiver.receive(stream[i])
                self.assertEqual((got, sequence), (self.states[i], i))
                self.assertEqual(stream[i], ours[i], "stream packet %d" % i)
                self.assertEqual(receiver.acknowledgement(), i)
                self.assertTrue(receiver.holds(i))

                self.assertEqual(decompressor.decompress(plain[i]),
                                 self.states[i])
                self.assertEqual(compressor.compress(self.states[i]),
                                 plain[i], "plain packet %d" % i)
                if i == 0:
                    continue
                self.assertEqual(
                    decompressor.decompress_delta(delta[i - 1],
                                                  self.states[i - 1]),
                    self.states[i])
                self.assertEqual(
                    compressor.compress_delta(self.states[i],
                                              self.states[i - 1]),
                    delta[i - 1], "delta packet %d" % i)
                # Into the middle of a larger buffer, from a bytearray and a
                # memoryview.
                size = decompressor.decompress_delta_into(
                    bytearray(delta[i - 1]),
                    memoryview(self.states[i - 1]), memoryview(state)[10:])
                self.assertEqual(bytes(state[10:10 + size]), self.states[i])
            self.assertFalse(receiver.holds(count - HISTORY - 1))
            self.assertTrue(receiver.holds(count - HISTORY))
        # The first ACK_LAG + 1 go plain: the plain packet behind the 7-byte
        # header of one of a stream's first 16384 states.
        for i in range(ACK_LAG + 1):
            self.assertEqual(len(stream[i]), len(plain[i]) + 7)
        self.assertLess(sum(len(p) for p in stream[ACK_LAG + 1:]),
                        sum(len(p) for p in plain[ACK_LAG + 1:]) / 2)
        with tarnwick.StateStreamReceiver(self.dictionary,
                                          self.largest) as fresh:
            error = self.expect_failure(Status.UNKNOWN_BASELINE,
                                        fresh.receive, stream[-1])
            self.assertEqual(error.message, "unknown state stream baseline")
            self.assertIsNone(fresh.acknowledgement())

    def test_caller_buffers_hold_exactly_the_capacity(self):
        state = self.states[5]
        with tarnwick.StatePacketCompressor(self.dictionary) as compressor, \
                tarnwick.StatePacketDecompressor(
                    self.dictionary, self.largest) as decompressor:
            packet = compressor.compress(state)
            # Inputs of every kind of buffer: a read-only slice of bytes, a
            # writable one, an array.
            framed = b"head" + state + b"tail"
            self.assertEqual(compressor.compress(memoryview(framed)[4:-4]),
                             packet)
            self.assertEqual(
                compressor.compress(memoryview(bytearray(framed))[4:-4]),
                packet)
            self.assertEqual(compressor.compress(array.array("B", state)),
                             packet)
            self.assertEqual(decompressor.decompress(
                memoryview(b"x" + packet)[1:]), state)
            for form, call in (
                    ("plain", lambda out: compressor.compress_into(state,
                                                                   out)),
                    ("delta", lambda out: compressor.compress_delta_into(
                        state, self.states[4], out))):
                expected = compressor.compress(state) if form == "plain" \
                    else compressor.compress_delta(state, self.states[4])
                # The exact size fits, between guard bytes left untouched;
                # one byte less is BUFFER_TOO_SMALL.
                buffer = bytearray(b"\xaa" * (len(expected) + 2))
                self.assertEqual(
                    call(memoryview(buffer)[1:1 + len(expected)]),
                    len(expected))
                self.assertEqual(bytes(buffer[1:-1]), expected)
                self.assertEqual((buffer[0], buffer[-1]), (0xaa, 0xaa))
                error = self.expect_failure(
                    Status.BUFFER_TOO_SMALL, call,
                    bytearray(len(expected) - 1))
                self.assertEqual(error.message,
                                 "state packet buffer too small")
            self.assertEqual(
                decompressor.decompress_into(packet, bytearray(len(state))),
                len(state))
            self.expect_failure(Status.BUFFER_TOO_SMALL,
                                decompressor.decompress_into, packet,
                                bytearray(len(state) - 1))
            self.assertEqual(tarnwick.max_packet_size(0) > 0, True)
            self.assertLessEqual(len(packet),
                                 tarnwick.max_packet_size(len(state)))
            # Out buffers must be writable and contiguous.
            with self.assertRaises(TypeError):
                compressor.compress_into(state, bytes(1000))
            with self.assertRaises(TypeError):
                compressor.compress_into(state,
                                         memoryview(bytearray(2000))[::2])
            with self.assertRaises(TypeError):
                compressor.compress("not bytes")

        with tarnwick.StateStreamSender(self.dictionary) as sender, \
                tarnwick.StateStreamReceiver(self.dictionary,
                                             self.largest) as receiver:
            first = sender.send(state)
            self.assertEqual(sender.next_sequence, 1)
            # The packet that state 1 gets, from a twin fed the same.
            with tarnwick.StateStreamSender(self.dictionary) as twin:
                twin.send(state)
                second = twin.send(self.states[6])
            # A packet that does not fit: 0, and nothing recorded; the
            # exact size fits.
            self.assertEqual(
                sender.send_into(self.states[6], bytearray(len(second) - 1)),
                0)
            self.assertEqual(sender.next_sequence, 1)
            buffer = bytearray(len(second) + 1)
            self.assertEqual(
                sender.send_into(self.states[6],
                                 memoryview(buffer)[:len(second)]),
                len(second))
            self.assertEqual(bytes(buffer[:len(second)]), second)
            self.assertEqual(sender.next_sequence, 2)
            out = bytearray(len(state))
            self.assertEqual(receiver.receive_into(first, out),
                             (len(state), 0))
            self.assertEqual(bytes(out), state)
            self.expect_failure(Status.BUFFER_TOO_SMALL,
                                receiver.receive_into, second,
                                bytearray(len(self.states[6]) - 1))
            self.assertEqual(receiver.receive_into(second, out),
                             (len(self.states[6]), 1))
            self.assertEqual(bytes(out), self.states[6])

    def test_stream_options_and_kinds(self):
        """The sender's level, the kinds of its packets, a request for a
        plain packet and the receiver that needs one; a server with a level
        sends what a sender with it does."""
        with tarnwick.StateStreamSender(self.dictionary) as standard, \
                tarnwick.StateStreamSender(self.dictionary, HISTORY,
                                           1) as sender, \
                tarnwick.StateStreamServer(self.dictionary, HISTORY,
                                           1) as server, \
                tarnwick.StateStreamReceiver(self.dictionary, self.largest,
                                             HISTORY) as receiver, \
                tarnwick.StateStreamReceiver(self.dictionary,
                                             self.largest) as fresh:
            self.assertEqual(standard.delta_level,
                             tarnwick.DEFAULT_DELTA_LEVEL)
            self.assertEqual(sender.delta_level, 1)
            error = self.expect_failure(Status.ERROR,
                                        tarnwick.StateStreamSender,
                                        self.dictionary, HISTORY, 100)
            self.assertEqual(error.message,
                             "compression level out of range: 100")
            error = self.expect_failure(Status.ERROR,
                                        tarnwick.StateStreamServer,
                                        self.dictionary, HISTORY, 100)
            self.assertEqual(error.message,
                             "compression level out of range: 100")
            client = server.add_client()
            kinds = []
            for i in range(20):
                if i == 12:
                    sender.request_plain()
                    server.request_plain(client)
                # The same state again from 8 on.
                state = self.states[min(i, 7)]
                server.publish(state)
                packet = sender.send(state)
                self.assertEqual(server.serve(client), packet, "state %d" % i)
                got, sequence = receiver.receive(packet)
                self.assertEqual((got, sequence), (state, i))
                kinds.append(tarnwick.stream_packet_kind(packet))
                sender.acknowledge(sequence)
                server.acknowledge(client, sequence)
                if i == 9:
                    # An unchanged state: the header alone.
                    self.assertEqual(len(packet), 3)
            K = tarnwick.StreamKind
            self.assertEqual((kinds[0], kinds[9], kinds[12], kinds[13]),
                             (K.PLAIN, K.PATCH, K.PLAIN, K.PATCH))
            self.assertNotIn(K.PLAIN, kinds[1:8])
            error = self.expect_failure(Status.ERROR,
                                        tarnwick.stream_packet_kind, b"")
            self.assertEqual(error.message,
                             "corrupt state stream packet: truncated header")

            # A receiver that missed the baseline needs a plain packet.
            self.assertFalse(fresh.needs_plain)
            self.expect_failure(Status.UNKNOWN_BASELINE, fresh.receive,
                                sender.send(self.states[7]))
            self.assertTrue(fresh.needs_plain)
            sender.request_plain()
            plain = sender.send(self.states[7])
            self.assertEqual(tarnwick.stream_packet_kind(plain), K.PLAIN)
            self.assertEqual(fresh.receive(plain)[0], self.states[7])
            self.assertFalse(fresh.needs_plain)

    def test_server_clients_and_buffers(self):
        state = self.states[0]
        with tarnwick.StateStreamServer(self.dictionary, HISTORY) as server, \
                tarnwick.StateStreamSender(self.dictionary,
                                           HISTORY) as sender:
            client = server.add_client()
            error = self.expect_failure(Status.ERROR, server.serve, client)
            self.assertEqual(error.message, "no state stream state published")
            server.publish(bytearray(state))
            expected = sender.send(state)
            # One byte short is 0 and changes nothing; the exact size fits.
            self.assertEqual(
                server.serve_into(client, bytearray(len(expected) - 1)), 0)
            buffer = bytearray(len(expected) + 3)
            self.assertEqual(
                server.serve_into(client, memoryview(buffer)[3:]),
                len(expected))
            self.assertEqual(bytes(buffer[3:]), expected)
            self.assertEqual(server.serve(client), expected)
            self.assertEqual((server.clients, server.has_client(client)),
                             (1, True))
            server.remove_client(client)
            server.remove_client(client)
            self.assertEqual((server.clients, server.has_client(client)),
                             (0, False))
            server.acknowledge(client, 0)
            error = self.expect_failure(Status.ERROR, server.serve, client)
            self.assertEqual(error.message, "unknown state stream client")
            other = server.add_client()
            self.assertNotEqual(other, client)
            server.prepare()
            self.assertEqual(server.packets, 1)
            # A state larger than the buffer the bytes form started with.
            large = bytes(range(256)) * 40
            server.publish(large)
            with tarnwick.StateStreamReceiver(self.dictionary,
                                              len(large)) as receiver:
                self.assertEqual(receiver.receive(server.serve(other)),
                                 (large, 1))
        with self.assertRaises(ValueError):
            server.add_client()

    def test_statuses_as_the_table_and_the_header_say(self):
        """Each line of the status table that this binding can provoke: the
        status (the C one, by its name) and the message; and Status holds
        exactly tarnwick.h's statuses."""
        with open(C_HEADER) as source:
            header = source.read()
        header = re.sub(r"/\*.*?\*/", "", header, flags=re.S)
        body = header[header.index("typedef enum tarnwick_status"):]
        body = body[:body.index("}")]
        declared = {name: int(value) for name, value in
                    re.findall(r"TARNWICK_([A-Z_]+)\s*=\s*(-?\d+)", body)}
        self.assertEqual(declared,
                         {status.name: int(status) for status in Status})
        kinds = header[header.index("typedef enum tarnwick_stream_kind"):]
        kinds = kinds[:kinds.index("}")]
        self.assertEqual(
            dict(re.findall(r"TARNWICK_STREAM_([A-Z_]+)\s*=\s*(\d+)", kinds)),
            {kind.name: str(int(kind)) for kind in tarnwick.StreamKind})
        self.assertIn("#define TARNWICK_STREAM_DEFAULT_DELTA_LEVEL %d\n"
                      % tarnwick.DEFAULT_DELTA_LEVEL, header)

        missing = os.path.join(self.dir, "none.dict")
        empty_log = os.path.join(self.dir, "empty.log")
        open(empty_log, "wb").close()
        state, baseline = self.states[1], self.states[0]
        small = bytearray(4)
        with tarnwick.StatePacketCompressor(self.dictionary) as compressor, \
                tarnwick.StatePacketDecompressor(
                    self.dictionary, self.largest) as decompressor, \
                tarnwick.StateStreamSender(self.dictionary) as sender, \
                tarnwick.StateStreamReceiver(self.dictionary,
                                             self.largest) as receiver:
            plain = compressor.compress(state)
            delta = compressor.compress_delta(state, baseline)
            first = sender.send(baseline)
            sender.acknowledge(0)
            second = sender.send(state)

            def send_does_not_fit():
                with tarnwick.StateStreamSender(self.dictionary) as fresh:
                    self.assertEqual(fresh.send_into(state, small), 0)

            def stale_packet():
                # The delta packet of state 1 after the plain packet of
                # state 1 + 8192 of a stream never acknowledged.
                with tarnwick.StateStreamSender(self.dictionary) as far:
                    for _ in range(1 + 8192 + 1):
                        plain_far = far.send(state)
                with tarnwick.StateStreamReceiver(self.dictionary,
                                                  self.largest) as late:
                    late.receive(plain_far)
                    late.receive(second)

            def read_empty_log():
                with tarnwick.StateSampleReader(empty_log) as reader:
                    reader.next()

            def receive_with_another_dictionary():
                with tarnwick.StatePacketDictionary(b"") as none, \
                        tarnwick.StateStreamReceiver(none,
                                                     self.largest) as other:
                    other.receive(first)

            cases = {
                "compress-buffer":
                    lambda: compressor.compress_into(state, small),
                "compress-delta-buffer":
                    lambda: compressor.compress_delta_into(state, baseline,
                                                           small),
                "decompress-buffer":
                    lambda: decompressor.decompress_into(plain, small),
                "decompress-delta-buffer":
                    lambda: decompressor.decompress_delta_into(
                        delta, baseline, small),
                "stream-send-buffer": send_does_not_fit,
                "stream-receive-buffer":
                    lambda: receiver.receive_into(first, small),
                "stream-unknown-baseline": lambda: receiver.receive(second),
                "stream-truncated-header":
                    lambda: receiver.receive(first[:1]),
                "stream-another-dictionary": receive_with_another_dictionary,
                "stream-stale-packet": stale_packet,
                "packet-too-large": lambda: tarnwick.StatePacketDecompressor(
                    self.dictionary, 8).decompress(plain),
                "level-out-of-range":
                    lambda: tarnwick.StatePacketDictionary(b"", 100),
                "missing-dictionary-file":
                    lambda: tarnwick.StatePacketDictionary.load(missing),
                "empty-log": read_empty_log,
            }
            rows = 0
            with open(STATUS_TABLE) as table:
                for line in table:
                    if not line.strip() or line.startswith("#"):
                        continue
                    rows += 1
                    words = line.split(None, 4)
                    self.assertEqual(len(words), 5, line)
                    name, _, c_status, binding_status, message = words
                    self.assertIn(name, cases)
                    with self.subTest(case=name):
                        # "-": the binding returns 0 instead, as the C#
                        # one does.
                        if binding_status == "-":
                            cases[name]()
                            continue
                        error = self.expect_failure(
                            Status[c_status[len("TARNWICK_"):]], cases[name])
                        self.assertEqual(
                            error.message,
                            message.strip().replace("{path}", missing))
            self.assertEqual(rows, len(cases))

    def test_hostile_packets_raise(self):
        state, baseline = self.states[5], self.states[4]
        with tarnwick.StatePacketCompressor(self.dictionary) as compressor, \
                tarnwick.StatePacketDecompressor(
                    self.dictionary, len(state)) as decompressor:
            packet = compressor.compress_delta(state, baseline)
            refused = 0
            tried = 0
            for bad in damaged(packet):
                for decode in (decompressor.decompress,
                               lambda p: decompressor.decompress_delta(
                                   p, baseline)):
                    tried += 1
                    try:
                        self.assertLessEqual(len(decode(bad)), len(state))
                    except TarnwickError as error:
                        refused += 1
                        self.assertEqual(error.status, Status.ERROR)
                        self.assertTrue(
                            error.message.startswith("corrupt state packet: ")
                            or error.message == "state packet too large",
                            error.message)
            self.assertGreater(refused, tried // 2)
            with tarnwick.StatePacketDecompressor(self.dictionary,
                                                  8) as small:
                error = self.expect_failure(Status.ERROR, small.decompress,
                                            compressor.compress(state))
                self.assertEqual(error.message, "state packet too large")

        with tarnwick.StateStreamSender(self.dictionary, HISTORY) as sender, \
                tarnwick.StateStreamReceiver(self.dictionary, self.largest,
                                             HISTORY) as receiver:
            receiver.receive(sender.send(self.states[0]))
            sender.acknowledge(0)
            good = sender.send(self.states[1])
            error = self.expect_failure(Status.ERROR, receiver.receive, b"")
            self.assertEqual(error.message,
                             "corrupt state stream packet: truncated header")
            for bad in damaged(good):
                try:
                    got, _ = receiver.receive(bad)
                    self.assertLessEqual(len(got), self.largest)
                except TarnwickError as error:
                    self.assertIn(error.status,
                                  (Status.ERROR, Status.UNKNOWN_BASELINE))
            self.assertEqual(receiver.receive(good), (self.states[1], 1))

    def test_stream_over_a_lossy_link(self):
        """Lost, late and reordered packets and acknowledgements: every state
        that decodes is the state sent under its number, and a baseline the
        receiver lacks is UNKNOWN_BASELINE, never a wrong state."""
        chance = random.Random(5)
        decoded = unknown = 0
        with tarnwick.StateStreamSender(self.dictionary, HISTORY) as sender, \
                tarnwick.StateStreamReceiver(self.dictionary, self.largest,
                                             HISTORY) as receiver:
            in_flight = []
            acknowledgements = []
            for tick, state in enumerate(self.states):
                packet = sender.send(state)
                if chance.randrange(10) != 0:
                    in_flight.append((tick, packet))
                while len(in_flight) > (2 if chance.randrange(3) == 0 else 0):
                    pick = len(in_flight) - 1 if chance.randrange(4) == 0 \
                        else 0
                    sent, packet = in_flight.pop(pick)
                    try:
                        got, sequence = receiver.receive(packet)
                        self.assertEqual((got, sequence),
                                         (self.states[sent], sent))
                        decoded += 1
                    except TarnwickError as error:
                        self.assertEqual(error.status,
                                         Status.UNKNOWN_BASELINE)
                        unknown += 1
                    newest = receiver.acknowledgement()
                    if newest is not None and chance.randrange(5) != 0:
                        acknowledgements.append(newest)
                # Acknowledgements arrive 3 ticks late.
                if len(acknowledgements) > 3:
                    sender.acknowledge(acknowledgements.pop(0))
        self.assertGreater(decoded, len(self.states) // 2)
        self.assertLess(decoded + unknown, len(self.states))

    def test_errors_and_arguments(self):
        missing = os.path.join(self.dir, "none")
        error = self.expect_failure(Status.ERROR,
                                    tarnwick.StatePacketDictionary.load,
                                    missing)
        self.assertEqual(error.message, "could not open file: " + missing)
        error = self.expect_failure(Status.ERROR,
                                    tarnwick.StatePacketDictionary, b"", 100)
        self.assertEqual(error.message,
                         "compression level out of range: 100")
        error = self.expect_failure(Status.ERROR, tarnwick.StateSampleWriter,
                                    os.path.join(self.dir, "no", "log"))
        self.assertTrue(error.message.startswith(
            "could not open state sample log: "), error.message)
        error = self.expect_failure(Status.ERROR, tarnwick.StateSampleReader,
                                    missing)
        self.assertEqual(error.message, "could not open file: " + missing)
        # A raw dictionary from bytes, from a bytearray and from its file
        # is one dictionary.
        raw = b"".join(self.states[:4])
        raw_path = os.path.join(self.dir, "raw.dict")
        with open(raw_path, "wb") as out:
            out.write(raw)
        with tarnwick.StatePacketDictionary(raw, 5) as from_bytes, \
                tarnwick.StatePacketDictionary(bytearray(raw), 5) as copy, \
                tarnwick.StatePacketDictionary.load(raw_path, 5) as loaded:
            self.assertEqual(from_bytes.id, loaded.id)
            self.assertEqual(copy.id, loaded.id)
            self.assertNotEqual(from_bytes.id, self.dictionary.id)
            self.assertEqual(from_bytes.level, 5)
            with tarnwick.StatePacketCompressor(from_bytes) as compressor, \
                    tarnwick.StatePacketDecompressor(loaded, 2000) as back:
                self.assertEqual(
                    back.decompress(compressor.compress(self.states[9])),
                    self.states[9])

        # A compressor keeps its dictionary alive natively.
        none = tarnwick.StatePacketDictionary()
        compressor = tarnwick.StatePacketCompressor(none)
        none_id = none.id
        none.close()
        none.close()
        packet = compressor.compress(self.states[0])
        with tarnwick.StatePacketDictionary(b"") as other, \
                tarnwick.StatePacketDecompressor(other,
                                                 self.largest) as back:
            self.assertEqual(other.id, none_id)
            self.assertEqual(back.decompress(packet), self.states[0])
        compressor.close()
        with self.assertRaises(ValueError):
            compressor.compress(self.states[0])
        with self.assertRaises(ValueError):
            _ = none.id
        with self.assertRaises(TypeError):
            tarnwick.StatePacketCompressor(none_id)
        with self.assertRaises(ValueError):
            tarnwick.StatePacketDecompressor(self.dictionary, -1)
        with self.assertRaises(ValueError):
            tarnwick.StateStreamSender(self.dictionary, -1)
        # A status this binding does not name stays a number.
        self.assertEqual(TarnwickError(-99, "x").status, -99)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit("usage: binding_tests.py PEER COMPILE_TOOL STATUS_TABLE "
                 "C_HEADER")
    PEER, COMPILE_TOOL, STATUS_TABLE, C_HEADER = sys.argv[1:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
