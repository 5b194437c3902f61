// The C consumer (../c/main.c) again in C#, through the installed binding
// (share/tarnwick/csharp/Tarnwick.cs) and the installed shared library:
// records a state sample log, reads it back, and sends every sample through
// a dictionary as a plain, a delta and a stream packet.
//
//   mono consumer.exe DIR         writes DIR/state.log, with no dictionary
//   mono consumer.exe DIR DICT    the same, with the dictionary file DICT
//
// Prints "<samples> samples, <bytes> packet bytes, id <id>" as the C
// consumer does, the bytes those of the plain packets, and exits 0 when
// every step agrees; else a line on standard error and exit status 1.

using System;
using System.IO;
using System.Linq;
using System.Text;
using Tarnwick;

internal static class Consumer
{
    private const int Samples = 2000;

    private static byte[] StateSample(int tick, int entity)
    {
        return Encoding.ASCII.GetBytes(string.Format(
            "{{\"tick\":{0},\"entity\":{1},\"position\":[{2},{3},0],\"health\":{4},\"state\":\"moving\"}}",
            tick, entity, entity * 37 % 1000, tick * 11 % 500, 100 - entity % 50));
    }

    private static int Main(string[] args)
    {
        if (args.Length < 1 || args.Length > 2)
        {
            Console.Error.WriteLine("usage: consumer.exe DIR [DICT]");
            return 2;
        }
        try
        {
            string log = Path.Combine(args[0], "state.log");
            using (var writer = new StateSampleWriter(log, 8))
            {
                for (int i = 0; i < Samples; ++i) writer.WriteRecord(StateSample(i / 20, i % 20));
                writer.WriteRecord(Encoding.ASCII.GetBytes("short"));
                writer.Close();
            }
            using (var dictionary = args.Length > 1 ? StatePacketDictionary.Load(args[1])
                                                    : new StatePacketDictionary(new byte[0]))
            using (var compressor = new StatePacketCompressor(dictionary))
            using (var decompressor = new StatePacketDecompressor(dictionary, 256))
            using (var sender = new StateStreamSender(dictionary))
            using (var receiver = new StateStreamReceiver(dictionary, 256))
            using (var reader = new StateSampleReader(log))
            {
                long packetBytes = 0;
                byte[] previous = null;
                for (int i = 0; i < Samples; ++i)
                {
                    byte[] sample = StateSample(i / 20, i % 20);
                    byte[] read = reader.Next();
                    if (read == null || !read.SequenceEqual(sample)) throw new Exception("a sample read back differs");
                    byte[] packet = compressor.Compress(sample);
                    if (!decompressor.Decompress(packet).SequenceEqual(sample))
                        throw new Exception("a plain packet decoded differently");
                    packetBytes += packet.Length;
                    if (previous != null &&
                        !decompressor.DecompressDelta(compressor.CompressDelta(sample, previous), previous)
                            .SequenceEqual(sample))
                        throw new Exception("a delta packet decoded differently");
                    ulong sequence;
                    if (!receiver.Receive(sender.Send(sample), out sequence).SequenceEqual(sample) ||
                        sequence != (ulong)i)
                        throw new Exception("a stream packet decoded differently");
                    sender.Acknowledge(sequence);
                    previous = sample;
                }
                if (reader.Next() != null) throw new Exception("the short sample was not dropped");
                try
                {
                    decompressor.Decompress(new byte[] { 0xFF });
                    throw new Exception("a damaged packet was not refused");
                }
                catch (TarnwickException error)
                {
                    if (!error.Message.StartsWith("corrupt state packet: ")) throw;
                }
                Console.WriteLine("{0} samples, {1} packet bytes, id {2}", Samples, packetBytes, dictionary.Id);
            }
            return 0;
        }
        catch (Exception error)
        {
            Console.Error.WriteLine("consumer.exe: " + error.Message);
            return 1;
        }
    }
}
