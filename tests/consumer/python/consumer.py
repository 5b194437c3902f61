"""The C consumer (../c/main.c) again in Python, through the installed
binding (the tarnwick package) and the installed shared library: records a
state sample log, reads it back, and sends every sample through a dictionary
as a plain, a delta and a stream packet.

    python3 consumer.py DIR         writes DIR/state.log, with no dictionary
    python3 consumer.py DIR DICT    the same, with the dictionary file DICT

Prints "<samples> samples, <bytes> packet bytes, id <id>" as the C consumer
does, the bytes those of the plain packets, and exits 0 when every step
agrees; else a line on standard error and exit status 1.
"""

import os
import sys

import tarnwick

SAMPLES = 2000


def state_sample(tick, entity):
    return ('{"tick":%d,"entity":%d,"position":[%d,%d,0],"health":%d,'
            '"state":"moving"}' % (tick, entity, entity * 37 % 1000,
                                    tick * 11 % 500, 100 - entity % 50)
            ).encode()


def main():
    if len(sys.argv) not in (2, 3):
        print("usage: consumer.py DIR [DICT]", file=sys.stderr)
        return 2
    log = os.path.join(sys.argv[1], "state.log")
    with tarnwick.StateSampleWriter(log, 8) as writer:
        for i in range(SAMPLES):
            writer.write(state_sample(i // 20, i % 20))
        writer.write(b"short")
    if len(sys.argv) > 2:
        dictionary = tarnwick.StatePacketDictionary.load(sys.argv[2])
    else:
        dictionary = tarnwick.StatePacketDictionary()
    with dictionary, \
            tarnwick.StatePacketCompressor(dictionary) as compressor, \
            tarnwick.StatePacketDecompressor(dictionary,
                                             256) as decompressor, \
            tarnwick.StateStreamSender(dictionary) as sender, \
            tarnwick.StateStreamReceiver(dictionary, 256) as receiver, \
            tarnwick.StateSampleReader(log) as reader:
        packet_bytes = 0
        previous = None
        for i in range(SAMPLES):
            sample = state_sample(i // 20, i % 20)
            if reader.next() != sample:
                raise RuntimeError("a sample read back differs")
            packet = compressor.compress(sample)
            if decompressor.decompress(packet) != sample:
                raise RuntimeError("a plain packet decoded differently")
            packet_bytes += len(packet)
            if previous is not None and decompressor.decompress_delta(
                    compressor.compress_delta(sample, previous),
                    previous) != sample:
                raise RuntimeError("a delta packet decoded differently")
            state, sequence = receiver.receive(sender.send(sample))
            if state != sample or sequence != i:
                raise RuntimeError("a stream packet decoded differently")
            sender.acknowledge(sequence)
            previous = sample
        if reader.next() is not None:
            raise RuntimeError("the short sample was not dropped")
        try:
            decompressor.decompress(b"\xff")
            raise RuntimeError("a damaged packet was not refused")
        except tarnwick.TarnwickError as error:
            if not error.message.startswith("corrupt state packet: "):
                raise
        print("%d samples, %d packet bytes, id %s"
              % (SAMPLES, packet_bytes, dictionary.id))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (tarnwick.TarnwickError, RuntimeError, OSError) as failure:
        print("consumer.py: %s" % failure, file=sys.stderr)
        sys.exit(1)
