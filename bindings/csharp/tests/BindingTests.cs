// The C# binding as an engine's code uses it, against the C++ library on the
// other side: packets made here are decoded by a C++ peer and the peer's are
// decoded here, a log written here is compiled by the tool, and hostile
// packets end in TarnwickException.
//
//   mono BindingTests.exe PEER COMPILE_TOOL STATUS_TABLE
//   mono BindingTests.exe --bench PEER COMPILE_TOOL [ROUNDS]
//
// PEER is packet_peer (packet_peer.cpp), COMPILE_TOOL
// tarnwick-compile-dictionary, STATUS_TABLE tests/error_statuses.txt. Prints
// a line per failed check and "N passed, N failed"; exits 0 when none failed.

using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using Tarnwick;

internal static class BindingTests
{
    private static string peer;
    private static string compileTool;
    private static string statusTable;
    private static string scratch;
    private static string dictionaryPath;
    private static string dictionaryId;
    private static List<byte[]> states;
    private const int Entities = 40;
    private const int EntityBytes = 24;

    // A world of entities that move a little each tick: a stream's states,
    // alike enough for a dictionary and from one tick to the next. The
    // same seed gives the same states.
    private static List<byte[]> WorldStates(int count, uint seed)
    {
        var result = new List<byte[]>();
        var world = new byte[Entities * EntityBytes];
        uint x = seed;
        for (int i = 0; i < world.Length; ++i)
        {
            world[i] = (byte)(i % EntityBytes < 8 ? i / EntityBytes : 0);
        }
        for (int tick = 0; tick < count; ++tick)
        {
            for (int moves = 0; moves < 6; ++moves)
            {
                x = x * 1664525u + 1013904223u;
                int entity = (int)(x >> 8) % Entities;
                int field = 8 + (int)(x >> 20) % (EntityBytes - 8);
                world[entity * EntityBytes + field] += (byte)(1 + (x >> 28));
            }
            result.Add((byte[])world.Clone());
        }
        return result;
    }

    private static void WriteRecords(string path, IEnumerable<byte[]> records)
    {
        using (var output = new BinaryWriter(File.Create(path)))
        {
            foreach (byte[] record in records)
            {
                output.Write((uint)record.Length);  // little-endian
                output.Write(record);
            }
        }
    }

    private static List<byte[]> ReadRecords(string path)
    {
        var records = new List<byte[]>();
        using (var input = new BinaryReader(File.OpenRead(path)))
        {
            while (input.BaseStream.Position < input.BaseStream.Length)
            {
                int size = (int)input.ReadUInt32();
                records.Add(input.ReadBytes(size));
            }
        }
        return records;
    }

    private sealed class Run
    {
        public int Status;
        public string Output;
        public string Error;
    }

    private static Run Execute(string program, params string[] arguments)
    {
        var info = new ProcessStartInfo(program, string.Join(" ",
            arguments.Select(a => "\"" + a + "\"")))
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
            RedirectStandardError = true,
        };
        using (Process process = Process.Start(info))
        {
            var error = process.StandardError.ReadToEndAsync();
            string output = process.StandardOutput.ReadToEnd();
            process.WaitForExit();
            return new Run { Status = process.ExitCode, Output = output, Error = error.Result };
        }
    }

    private static void Expect(bool condition, string what)
    {
        if (!condition) throw new Exception("expected " + what);
    }

    private static void ExpectSame(byte[] expected, byte[] got, string what)
    {
        if (!expected.SequenceEqual(got)) throw new Exception(what + " differs");
    }

    private static TarnwickException Failure(Action call)
    {
        try
        {
            call();
        }
        catch (TarnwickException error)
        {
            return error;
        }
        throw new Exception("expected a TarnwickException");
    }

    // The log of the states, written here, compiled by the tool: the
    // dictionary that every other test uses.
    private static void LogWrittenHereCompilesWithTheTool()
    {
        string log = Path.Combine(scratch, "states.log");
        using (var writer = new StateSampleWriter(log, 0))
        {
            foreach (byte[] state in states) writer.WriteRecord(state);
            writer.WriteRecord(new byte[3], 1, 2);
            writer.Flush();
            writer.Close();
        }
        dictionaryPath = Path.Combine(scratch, "states.dict");
        Run run = Execute(compileTool, "--dict-size=4096", log, dictionaryPath);
        Expect(run.Status == 0, "the tool to compile the log: " + run.Error);
        Expect(run.Error.Contains(" and " + (states.Count + 1) + " samples, id "),
               "every sample written in the tool's summary: " + run.Error);
        dictionaryId = run.Error.Trim().Split(' ').Last();
        using (var dictionary = StatePacketDictionary.Load(dictionaryPath))
        {
            Expect(dictionary.Id == dictionaryId, "the tool's id, not " + dictionary.Id);
            Expect(dictionary.Level == 3, "level 3");
        }
        using (var reader = new StateSampleReader(log))
        {
            foreach (byte[] state in states) ExpectSame(state, reader.Next(), "a sample read back");
            ExpectSame(new byte[2], reader.Next(), "the last sample read back");
            Expect(reader.Next() == null, "the end of the log");
            Expect(reader.Next() == null, "the end of the log, again");
        }
    }

    // The stream as the C++ peer sends it: each state acknowledged AckLag
    // ticks after it was sent, a history of 16.
    private const int AckLag = 2;
    private const int History = 16;

    private static List<byte[]> StreamPackets(StatePacketDictionary dictionary)
    {
        var packets = new List<byte[]>();
        using (var sender = new StateStreamSender(dictionary, History))
        {
            for (int i = 0; i < states.Count; ++i)
            {
                Expect(sender.NextSequence == (ulong)i, "sequence " + i);
                packets.Add(sender.Send(states[i]));
                if (i >= AckLag) sender.Acknowledge((ulong)(i - AckLag));
            }
        }
        return packets;
    }

    // The server as the C++ peer runs it: the packets of one state, one per
    // client, one after the other; client k acknowledges each state
    // ServerLags[k] ticks after it was served.
    private static readonly int[] ServerLags = { 1, 3, 3 };

    private static List<byte[]> ServerPackets(StatePacketDictionary dictionary)
    {
        var packets = new List<byte[]>();
        using (var server = new StateStreamServer(dictionary, History))
        {
            var clients = ServerLags.Select(lag => server.AddClient()).ToArray();
            Expect(server.Clients == ServerLags.Length, "every client added");
            for (int i = 0; i < states.Count; ++i)
            {
                Expect(server.NextSequence == (ulong)i, "server sequence " + i);
                server.Publish(states[i]);
                for (int k = 0; k < clients.Length; ++k)
                {
                    packets.Add(server.Serve(clients[k]));
                    if (i >= ServerLags[k]) server.Acknowledge(clients[k], (ulong)(i - ServerLags[k]));
                }
                // The two clients of one lag share a packet once both acknowledged.
                if (i > 3) Expect(server.Packets == 2, "one packet per lag, not " + server.Packets);
            }
        }
        return packets;
    }

    private static void PacketsMadeHereDecodeInCpp()
    {
        string dir = Path.Combine(scratch, "from-csharp");
        Directory.CreateDirectory(dir);
        using (var dictionary = StatePacketDictionary.Load(dictionaryPath))
        using (var compressor = new StatePacketCompressor(dictionary))
        {
            WriteRecords(Path.Combine(dir, "plain.bin"), states.Select(s => compressor.Compress(s)).ToList());
            WriteRecords(Path.Combine(dir, "delta.bin"), Enumerable.Range(1, states.Count - 1)
                .Select(i => compressor.CompressDelta(states[i], states[i - 1])).ToList());
            WriteRecords(Path.Combine(dir, "stream.bin"), StreamPackets(dictionary));
            WriteRecords(Path.Combine(dir, "server.bin"), ServerPackets(dictionary));
        }
        Run run = Execute(peer, "decode", dictionaryPath, Path.Combine(scratch, "states.bin"), dir);
        Expect(run.Status == 0, "the C++ peer to decode every packet: " + run.Error);
        Expect(run.Output.Trim() == "decoded " + states.Count + " plain, " + (states.Count - 1) +
               " delta, " + states.Count + " stream and " + states.Count * ServerLags.Length +
               " server packets",
               "the peer to decode them all: " + run.Output);
    }

    private static void PacketsOfCppDecodeHere()
    {
        string dir = Path.Combine(scratch, "from-cpp");
        Directory.CreateDirectory(dir);
        Run run = Execute(peer, "encode", dictionaryPath, Path.Combine(scratch, "states.bin"), dir);
        Expect(run.Status == 0, "the C++ peer to encode: " + run.Error);
        List<byte[]> plain = ReadRecords(Path.Combine(dir, "plain.bin"));
        List<byte[]> delta = ReadRecords(Path.Combine(dir, "delta.bin"));
        List<byte[]> stream = ReadRecords(Path.Combine(dir, "stream.bin"));
        List<byte[]> served = ReadRecords(Path.Combine(dir, "server.bin"));
        Expect(plain.Count == states.Count && delta.Count == states.Count - 1, "a packet per state");
        int largest = states.Max(s => s.Length);
        using (var dictionary = StatePacketDictionary.Load(dictionaryPath))
        using (var compressor = new StatePacketCompressor(dictionary))
        using (var decompressor = new StatePacketDecompressor(dictionary, largest))
        using (var receiver = new StateStreamReceiver(dictionary, largest, History))
        {
            var state = new byte[largest + 10];
            List<byte[]> ours = StreamPackets(dictionary);
            Expect(stream.Count == states.Count, "a stream packet per state");
            for (int i = 0; i < states.Count; ++i)
            {
                ulong sequence;
                ExpectSame(states[i], receiver.Receive(stream[i], out sequence), "stream state " + i);
                Expect(sequence == (ulong)i, "stream sequence " + i);
                ExpectSame(stream[i], ours[i], "stream packet " + i);
                ulong acknowledged;
                Expect(receiver.TryGetAcknowledgement(out acknowledged) && acknowledged == (ulong)i,
                       "the acknowledgement of " + i);
            }
            // The server's packets, the same as this side's, each decoded by
            // its client's receiver.
            List<byte[]> ourServer = ServerPackets(dictionary);
            Expect(served.Count == states.Count * ServerLags.Length, "a server packet per state and client");
            for (int k = 0; k < ServerLags.Length; ++k)
            {
                using (var client = new StateStreamReceiver(dictionary, largest, History))
                {
                    for (int i = 0; i < states.Count; ++i)
                    {
                        int at = i * ServerLags.Length + k;
                        ExpectSame(served[at], ourServer[at], "server packet " + i + " of client " + k);
                        ulong sequence;
                        ExpectSame(states[i], client.Receive(served[at], out sequence), "server state " + i);
                        Expect(sequence == (ulong)i, "server sequence " + i);
                    }
                }
            }
            // The first AckLag + 1 go plain: 7 bytes of header on the plain packet
            // of one of the stream's first 16384 states.
            for (int i = 0; i <= AckLag; ++i)
                Expect(stream[i].Length == plain[i].Length + 7, "a plain stream packet " + i);
            Expect(Enumerable.Range(AckLag + 1, states.Count - AckLag - 1).Sum(i => stream[i].Length) <
                   Enumerable.Range(AckLag + 1, states.Count - AckLag - 1).Sum(i => plain[i].Length) / 2,
                   "delta stream packets after the first acknowledgement");
            using (var fresh = new StateStreamReceiver(dictionary, largest, History))
            {
                ulong sequence;
                TarnwickException unknown = Failure(() => fresh.Receive(stream[states.Count - 1], out sequence));
                Expect(unknown.Status == TarnwickStatus.UnknownBaseline &&
                       unknown.Message == "unknown state stream baseline", "UnknownBaseline: " + unknown.Message);
                Expect(!fresh.TryGetAcknowledgement(out sequence), "nothing to acknowledge");
            }
            for (int i = 0; i < states.Count; ++i)
            {
                ExpectSame(states[i], decompressor.Decompress(plain[i]), "plain state " + i);
                // The same bytes as this side makes.
                ExpectSame(plain[i], compressor.Compress(states[i]), "plain packet " + i);
                if (i == 0) continue;
                ExpectSame(states[i], decompressor.DecompressDelta(delta[i - 1], states[i - 1]), "delta state " + i);
                ExpectSame(delta[i - 1], compressor.CompressDelta(states[i], states[i - 1]), "delta packet " + i);
                // The offset forms, into the middle of a larger buffer.
                var packet = new byte[delta[i - 1].Length + 7];
                Buffer.BlockCopy(delta[i - 1], 0, packet, 5, delta[i - 1].Length);
                int size = decompressor.DecompressDelta(packet, 5, delta[i - 1].Length,
                                                        states[i - 1], 0, states[i - 1].Length, state, 10);
                ExpectSame(states[i], state.Skip(10).Take(size).ToArray(), "delta state " + i + " at an offset");
            }
        }
    }

    // Every truncation and single-byte change of a packet: a
    // TarnwickException or a state within the limit, never a crash.
    private static void HostilePacketsThrow()
    {
        using (var dictionary = StatePacketDictionary.Load(dictionaryPath))
        using (var compressor = new StatePacketCompressor(dictionary))
        using (var decompressor = new StatePacketDecompressor(dictionary, states[5].Length))
        {
            byte[] packet = compressor.CompressDelta(states[5], states[4]);
            int refused = 0;
            for (int at = 0; at < packet.Length * 9; ++at)
            {
                byte[] damaged = at < packet.Length
                    ? packet.Take(at).ToArray()
                    : (byte[])packet.Clone();
                if (at >= packet.Length) damaged[at / 9 % packet.Length] ^= (byte)(1 << (at % 8));
                foreach (bool delta in new[] { false, true })
                {
                    try
                    {
                        byte[] state = delta ? decompressor.DecompressDelta(damaged, states[4])
                                             : decompressor.Decompress(damaged);
                        Expect(state.Length <= states[5].Length, "a state within the limit");
                    }
                    catch (TarnwickException error)
                    {
                        ++refused;
                        Expect(error.Status == TarnwickStatus.Error, "Status Error");
                        Expect(error.Message.StartsWith("corrupt state packet: ") ||
                               error.Message == "state packet too large", "a packet message: " + error.Message);
                    }
                }
            }
            Expect(refused > packet.Length, "most damaged packets refused");

            TarnwickException small = Failure(() => decompressor.Decompress(compressor.Compress(states[5]), 0,
                                                          compressor.Compress(states[5]).Length, new byte[4], 0));
            Expect(small.Status == TarnwickStatus.BufferTooSmall && small.Message == "state packet buffer too small",
                   "BufferTooSmall, not " + small.Status + " " + small.Message);
            small = Failure(() => compressor.Compress(states[5], 0, states[5].Length, new byte[2], 0));
            Expect(small.Status == TarnwickStatus.BufferTooSmall, "BufferTooSmall from Compress");
            TarnwickException large = Failure(() => new StatePacketDecompressor(dictionary, 8).Decompress(
                compressor.Compress(states[5])));
            Expect(large.Message == "state packet too large", "\"state packet too large\", not " + large.Message);
        }
    }

    // Lost, late and reordered packets and acknowledgements: every state
    // that decodes is the state sent under its number, and a baseline the
    // receiver lacks is UnknownBaseline, never a wrong state.
    private static void StreamOverALossyLink()
    {
        using (var dictionary = StatePacketDictionary.Load(dictionaryPath))
        using (var sender = new StateStreamSender(dictionary, History))
        using (var receiver = new StateStreamReceiver(dictionary, states.Max(s => s.Length), History))
        {
            var random = new Random(5);
            var inFlight = new List<KeyValuePair<int, byte[]>>();
            var acks = new List<ulong>();
            int decoded = 0, unknown = 0;
            for (int tick = 0; tick < states.Count; ++tick)
            {
                byte[] packet = sender.Send(states[tick]);
                if (random.Next(10) != 0) inFlight.Add(new KeyValuePair<int, byte[]>(tick, packet));
                // Deliver one packet in flight, most often the oldest.
                while (inFlight.Count > (random.Next(3) == 0 ? 2 : 0))
                {
                    int pick = random.Next(4) == 0 ? inFlight.Count - 1 : 0;
                    var sent = inFlight[pick];
                    inFlight.RemoveAt(pick);
                    try
                    {
                        ulong sequence;
                        byte[] state = receiver.Receive(sent.Value, out sequence);
                        Expect(sequence == (ulong)sent.Key, "the number sent");
                        ExpectSame(states[sent.Key], state, "stream state " + sent.Key);
                        ++decoded;
                    }
                    catch (TarnwickException error)
                    {
                        Expect(error.Status == TarnwickStatus.UnknownBaseline &&
                               error.Message == "unknown state stream baseline", error.Message);
                        ++unknown;
                    }
                    ulong newest;
                    if (receiver.TryGetAcknowledgement(out newest) && random.Next(5) != 0) acks.Add(newest);
                }
                // Acknowledgements arrive 3 ticks late.
                if (acks.Count > 3)
                {
                    sender.Acknowledge(acks[0]);
                    acks.RemoveAt(0);
                }
            }
            Expect(decoded > states.Count / 2, "most states decoded, not " + decoded);
            Console.WriteLine("  lossy link: {0} decoded, {1} unknown baselines", decoded, unknown);

            // A packet that does not fit changes nothing.
            ulong next = sender.NextSequence;
            Expect(sender.Send(states[0], 0, states[0].Length, new byte[3], 0) == 0, "0 for a packet that does not fit");
            Expect(sender.NextSequence == next, "nothing recorded");
            TarnwickException header = Failure(() => { ulong s; receiver.Receive(new byte[0], out s); });
            Expect(header.Message == "corrupt state stream packet: truncated header", header.Message);

            // Every truncation and single-bit change of a stream packet: a
            // TarnwickException or a state within the limit.
            sender.Acknowledge(sender.NextSequence - 1);
            byte[] good = sender.Send(states[1]);
            for (int at = 0; at < good.Length * 9; ++at)
            {
                byte[] damaged = at < good.Length ? good.Take(at).ToArray() : (byte[])good.Clone();
                if (at >= good.Length) damaged[at / 9 % good.Length] ^= (byte)(1 << (at % 8));
                try
                {
                    ulong s;
                    Expect(receiver.Receive(damaged, out s).Length <= receiver.MaxStateSize, "a state within the limit");
                }
                catch (TarnwickException error)
                {
                    Expect(error.Status == TarnwickStatus.Error || error.Status == TarnwickStatus.UnknownBaseline,
                           "Error or UnknownBaseline, not " + error.Status);
                }
            }
        }
    }

    // Each line of the status table (tests/error_statuses.txt) that this
    // binding can provoke: the TarnwickException's status and message that
    // the C++ test holds the C++ kind and the C status to as well.
    private static void StatusTableHolds()
    {
        var cases = new Dictionary<string, Action>();
        string missing = Path.Combine(scratch, "none.dict");
        string emptyLog = Path.Combine(scratch, "empty.log");
        File.WriteAllBytes(emptyLog, new byte[0]);
        byte[] state = states[1], baseline = states[0];
        var small = new byte[4];
        using (var dictionary = StatePacketDictionary.Load(dictionaryPath))
        using (var compressor = new StatePacketCompressor(dictionary))
        using (var decompressor = new StatePacketDecompressor(dictionary, states.Max(s => s.Length)))
        using (var sender = new StateStreamSender(dictionary))
        using (var receiver = new StateStreamReceiver(dictionary, states.Max(s => s.Length)))
        {
            byte[] plain = compressor.Compress(state);
            byte[] delta = compressor.CompressDelta(state, baseline);
            byte[] first = sender.Send(baseline);
            sender.Acknowledge(0);
            byte[] second = sender.Send(state);
            ulong sequence;
            cases["compress-buffer"] = () => compressor.Compress(state, 0, state.Length, small, 0);
            cases["compress-delta-buffer"] = () => compressor.CompressDelta(
                state, 0, state.Length, baseline, 0, baseline.Length, small, 0);
            cases["decompress-buffer"] = () => decompressor.Decompress(plain, 0, plain.Length, small, 0);
            cases["decompress-delta-buffer"] = () => decompressor.DecompressDelta(
                delta, 0, delta.Length, baseline, 0, baseline.Length, small, 0);
            cases["stream-send-buffer"] = () => Expect(
                new StateStreamSender(dictionary).Send(state, 0, state.Length, small, 0) == 0,
                "0 for a stream packet that does not fit");
            cases["stream-receive-buffer"] = () => receiver.Receive(first, 0, first.Length, small, 0, out sequence);
            cases["stream-unknown-baseline"] = () => receiver.Receive(second, out sequence);
            cases["stream-truncated-header"] = () => receiver.Receive(first.Take(1).ToArray(), out sequence);
            cases["stream-another-dictionary"] = () =>
            {
                using (var none = new StatePacketDictionary(new byte[0]))
                using (var other = new StateStreamReceiver(none, states.Max(s => s.Length)))
                {
                    other.Receive(first, out sequence);
                }
            };
            // The delta packet of state 1 after the plain packet of state
            // 1 + 8192 of a stream never acknowledged.
            cases["stream-stale-packet"] = () =>
            {
                byte[] far = null;
                using (var unacknowledged = new StateStreamSender(dictionary))
                    for (int i = 0; i <= 1 + 8192; ++i) far = unacknowledged.Send(state);
                using (var late = new StateStreamReceiver(dictionary, states.Max(s => s.Length)))
                {
                    late.Receive(far, out sequence);
                    late.Receive(second, out sequence);
                }
            };
            cases["packet-too-large"] = () => new StatePacketDecompressor(dictionary, 8).Decompress(plain);
            cases["level-out-of-range"] = () => new StatePacketDictionary(new byte[0], 100);
            cases["missing-dictionary-file"] = () => StatePacketDictionary.Load(missing);
            cases["empty-log"] = () => { using (var reader = new StateSampleReader(emptyLog)) reader.Next(); };

            int rows = 0;
            foreach (string line in File.ReadAllLines(statusTable))
            {
                if (line.Length == 0 || line[0] == '#') continue;
                ++rows;
                string[] words = line.Split(new[] { ' ' }, 5, StringSplitOptions.RemoveEmptyEntries);
                Expect(words.Length == 5, "five columns: " + line);
                string name = words[0], status = words[3];
                string message = words[4].Trim().Replace("{path}", missing);
                Expect(cases.ContainsKey(name), "a case for " + name);
                if (status == "-")
                {
                    cases[name]();
                    continue;
                }
                TarnwickException error = Failure(cases[name]);
                Expect(error.Status.ToString() == status, name + ": " + status + ", not " + error.Status);
                Expect(error.Message == message, name + ": \"" + message + "\", not \"" + error.Message + "\"");
            }
            Expect(rows == cases.Count, "a line for every case, not " + rows + " of " + cases.Count);
        }
    }

    // A server's buffers and clients: a packet that does not fit is 0 and
    // changes nothing, the exact size fits, and a client not in the server
    // throws.
    // The sender's level, the kinds of its packets, a request for a plain
    // packet, and the receiver that needs one; a server with a level sends
    // what a sender with it does.
    private static void StreamOptionsAndKinds()
    {
        int largest = states.Max(s => s.Length);
        using (var dictionary = StatePacketDictionary.Load(dictionaryPath))
        using (var standard = new StateStreamSender(dictionary))
        using (var sender = new StateStreamSender(dictionary, History, 1))
        using (var server = new StateStreamServer(dictionary, History, 1))
        using (var receiver = new StateStreamReceiver(dictionary, largest, History))
        using (var fresh = new StateStreamReceiver(dictionary, largest, History))
        {
            Expect(standard.DeltaLevel == StateStreamSender.DefaultDeltaLevel, "the default level");
            Expect(sender.DeltaLevel == 1, "level 1");
            TarnwickException level = Failure(() => new StateStreamSender(dictionary, History, 100));
            Expect(level.Status == TarnwickStatus.Error && level.Message == "compression level out of range: 100",
                   level.Message);
            ulong client = server.AddClient();
            ulong sequence;
            var kinds = new List<StateStreamKind>();
            for (int i = 0; i < 20; ++i)
            {
                if (i == 12) { sender.RequestPlain(); server.RequestPlain(client); }
                byte[] state = states[i < 8 ? i : 7];  // the same state again from 8 on
                server.Publish(state);
                byte[] packet = sender.Send(state);
                ExpectSame(packet, server.Serve(client), "the server's packet at level 1, " + i);
                ExpectSame(state, receiver.Receive(packet, out sequence), "state " + i);
                kinds.Add(StateStreamSender.KindOf(packet));
                sender.Acknowledge(sequence);
                server.Acknowledge(client, sequence);
                if (i == 9) Expect(packet.Length == 3, "an unchanged state as the header alone");
            }
            Expect(kinds[0] == StateStreamKind.Plain && kinds[9] == StateStreamKind.Patch &&
                   kinds[12] == StateStreamKind.Plain && kinds[13] == StateStreamKind.Patch,
                   "plain first, patches of the same state, plain when asked: " + string.Join(",", kinds));
            Expect(Enumerable.Range(1, 7).All(i => kinds[i] != StateStreamKind.Plain), "a delta or patch once acknowledged");
            TarnwickException header = Failure(() => StateStreamSender.KindOf(new byte[0]));
            Expect(header.Message == "corrupt state stream packet: truncated header", header.Message);

            // A receiver that missed the baseline needs a plain packet.
            Expect(!fresh.NeedsPlain, "nothing needed before any packet");
            Failure(() => fresh.Receive(sender.Send(states[7]), out sequence));
            Expect(fresh.NeedsPlain, "a plain packet needed after an unknown baseline");
            sender.RequestPlain();
            byte[] plain = sender.Send(states[7]);
            Expect(StateStreamSender.KindOf(plain) == StateStreamKind.Plain, "plain when asked");
            ExpectSame(states[7], fresh.Receive(plain, out sequence), "the plain packet decoded");
            Expect(!fresh.NeedsPlain, "nothing needed once decoded");
        }
    }

    private static void ServerClientsAndBuffers()
    {
        using (var dictionary = StatePacketDictionary.Load(dictionaryPath))
        using (var server = new StateStreamServer(dictionary, History))
        using (var sender = new StateStreamSender(dictionary, History))
        {
            ulong client = server.AddClient();
            TarnwickException early = Failure(() => server.Serve(client));
            Expect(early.Status == TarnwickStatus.Error && early.Message == "no state stream state published",
                   early.Message);
            server.Publish(states[0]);
            byte[] expected = sender.Send(states[0]);
            var packet = new byte[expected.Length + 3];
            Expect(server.Serve(client, new byte[expected.Length - 1], 0) == 0, "0 for a packet that does not fit");
            Expect(server.Serve(client, packet, 3) == expected.Length, "the exact size fits");
            ExpectSame(expected, packet.Skip(3).ToArray(), "the server's packet at an offset");
            server.RemoveClient(client);
            Expect(!server.HasClient(client) && server.Clients == 0, "the client removed");
            TarnwickException gone = Failure(() => server.Serve(client));
            Expect(gone.Status == TarnwickStatus.Error && gone.Message == "unknown state stream client", gone.Message);
            ulong next = server.AddClient();
            Expect(next != client && server.HasClient(next), "a new number for a new client");
            server.Prepare();
            Expect(server.Packets == 1, "the plain packet prepared");
        }
    }

    private static void ErrorsAndArguments()
    {
        TarnwickException missing = Failure(() => StatePacketDictionary.Load(Path.Combine(scratch, "none")));
        Expect(missing.Message == "could not open file: " + Path.Combine(scratch, "none"), missing.Message);
        TarnwickException level = Failure(() => new StatePacketDictionary(new byte[0], 100));
        Expect(level.Message == "compression level out of range: 100", level.Message);
        TarnwickException open = Failure(() => new StateSampleWriter(Path.Combine(scratch, "no", "log"), 0));
        Expect(open.Message.StartsWith("could not open state sample log: "), open.Message);

        var none = new StatePacketDictionary(new byte[0]);
        Expect(none.Id == "14650fb0739d0383", "the id of no dictionary");
        // A handle taken as invalid is never freed.
        Expect(!none.Handle.IsInvalid, "a created dictionary's handle to be valid");
        var compressor = new StatePacketCompressor(none);
        none.Dispose();  // the compressor keeps it alive
        byte[] packet = compressor.Compress(states[0]);
        using (var other = new StatePacketDictionary(new byte[0]))
        using (var decompressor = new StatePacketDecompressor(other, states[0].Length))
        {
            ExpectSame(states[0], decompressor.Decompress(packet), "a state after its dictionary was disposed");
        }
        bool threw = false;
        try { compressor.Compress(states[0], 1, states[0].Length, new byte[100], 0); }
        catch (ArgumentOutOfRangeException) { threw = true; }
        Expect(threw, "ArgumentOutOfRangeException for a count past the array");
        compressor.Dispose();
        threw = false;
        try { compressor.Compress(states[0]); }
        catch (ObjectDisposedException) { threw = true; }
        Expect(threw, "ObjectDisposedException after Dispose");
    }

    private static void Bench(int rounds)
    {
        using (var dictionary = StatePacketDictionary.Load(dictionaryPath))
        using (var compressor = new StatePacketCompressor(dictionary))
        using (var decompressor = new StatePacketDecompressor(dictionary, states.Max(s => s.Length)))
        {
            // A call that does nothing but cross: P/Invoke and the SafeHandle.
            var crossing = Stopwatch.StartNew();
            long levels = 0;
            for (int i = 0; i < 10000000; ++i) levels += dictionary.Level;
            Console.WriteLine("C# P/Invoke call (tarnwick_dictionary_level): {0:F1} ns ({1})",
                              crossing.Elapsed.TotalMilliseconds * 1e6 / 10000000, levels / 10000000);
            var packet = new byte[StatePacketCompressor.MaxPacketSize(decompressor.MaxStateSize)];
            var state = new byte[decompressor.MaxStateSize];
            foreach (bool delta in new[] { false, true })
            {
                var clock = Stopwatch.StartNew();
                long packets = 0;
                for (int round = 0; round < rounds; ++round)
                {
                    for (int i = delta ? 1 : 0; i < states.Count; ++i)
                    {
                        byte[] s = states[i];
                        if (delta)
                        {
                            byte[] b = states[i - 1];
                            int size = compressor.CompressDelta(s, 0, s.Length, b, 0, b.Length, packet, 0);
                            decompressor.DecompressDelta(packet, 0, size, b, 0, b.Length, state, 0);
                        }
                        else
                        {
                            int size = compressor.Compress(s, 0, s.Length, packet, 0);
                            decompressor.Decompress(packet, 0, size, state, 0);
                        }
                        ++packets;
                    }
                }
                Console.WriteLine("C# {0} round trip: {1:F0} ns per packet", delta ? "delta" : "plain",
                                  clock.Elapsed.TotalMilliseconds * 1e6 / packets);
            }
        }
        Run run = Execute(peer, "bench", dictionaryPath, Path.Combine(scratch, "states.bin"), rounds.ToString());
        foreach (string line in run.Output.Trim().Split('\n'))
        {
            string[] words = line.Split(' ');
            Console.WriteLine("C++ {0} round trip: {1:F0} ns per packet", words[0], double.Parse(words[1]));
        }
    }

    private static int Main(string[] args)
    {
        bool bench = args.Length > 0 && args[0] == "--bench";
        if (bench) args = args.Skip(1).ToArray();
        if (args.Length < (bench ? 2 : 3))
        {
            Console.Error.WriteLine(
                "usage: BindingTests.exe PEER COMPILE_TOOL STATUS_TABLE\n" +
                "       BindingTests.exe --bench PEER COMPILE_TOOL [ROUNDS]");
            return 2;
        }
        peer = args[0];
        compileTool = args[1];
        if (!bench) statusTable = args[2];
        scratch = Path.Combine(Path.GetTempPath(), "tarnwick-csharp-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(scratch);
        states = WorldStates(200, 7);
        WriteRecords(Path.Combine(scratch, "states.bin"), states);
        var tests = new List<KeyValuePair<string, Action>>
        {
            new KeyValuePair<string, Action>("LogWrittenHereCompilesWithTheTool", LogWrittenHereCompilesWithTheTool),
            new KeyValuePair<string, Action>("PacketsMadeHereDecodeInCpp", PacketsMadeHereDecodeInCpp),
            new KeyValuePair<string, Action>("PacketsOfCppDecodeHere", PacketsOfCppDecodeHere),
            new KeyValuePair<string, Action>("HostilePacketsThrow", HostilePacketsThrow),
            new KeyValuePair<string, Action>("StreamOverALossyLink", StreamOverALossyLink),
            new KeyValuePair<string, Action>("ServerClientsAndBuffers", ServerClientsAndBuffers),
            new KeyValuePair<string, Action>("StreamOptionsAndKinds", StreamOptionsAndKinds),
            new KeyValuePair<string, Action>("ErrorsAndArguments", ErrorsAndArguments),
            new KeyValuePair<string, Action>("StatusTableHolds", StatusTableHolds),
        };
        int passed = 0, failed = 0;
        try
        {
            if (bench)
            {
                LogWrittenHereCompilesWithTheTool();
                Bench(args.Length > 2 ? int.Parse(args[2]) : 200);
                return 0;
            }
            foreach (var test in tests)
            {
                try
                {
                    test.Value();
                    ++passed;
                    Console.WriteLine("[ OK ] " + test.Key);
                }
                catch (Exception error)
                {
                    ++failed;
                    Console.WriteLine("[FAIL] " + test.Key + ": " + error);
                }
            }
        }
        finally
        {
            Directory.Delete(scratch, true);
        }
        Console.WriteLine("{0} passed, {1} failed", passed, failed);
        return failed == 0 ? 0 : 1;
    }
}
