// Tarnwick for C#: state packets, delta packets, state streams and state
// sample logs over the C API (network/tarnwick.h) of the native library
// tarnwick-network (libtarnwick-network.so, tarnwick-network.dll,
// libtarnwick-network.dylib). One file, for Mono 6.8 and .NET Standard 2.0
// alike; compile it with unsafe code allowed (mcs -unsafe, or
// <AllowUnsafeBlocks>true</AllowUnsafeBlocks>).
//
// Every class owns its native handle through a SafeHandle: Dispose releases
// it at once, the finalizer otherwise. Failures throw TarnwickException with
// the library's own message; bad arguments throw the usual
// ArgumentException family, and a disposed object ObjectDisposedException.
// Thread safety is the native library's: a dictionary may be shared by any
// number of threads, every other object is used by one thread at a time.

using System;
using System.Runtime.InteropServices;

namespace Tarnwick
{
    // What a native call returned; negative values are failures.
    public enum TarnwickStatus
    {
        Ok = 0,
        End = 1,
        Error = -1,
        BufferTooSmall = -2,
        OutOfMemory = -3,
        InvalidArgument = -4,
        UnknownBaseline = -5,
        WrongDictionary = -6,
        StalePacket = -7,
    }

    // The three ways a stream packet carries its state.
    public enum StateStreamKind
    {
        Plain = 0,
        Delta = 1,
        Patch = 2,
    }

    // A failure of the native library: its status, and its message as the
    // C++ API words it (for example "corrupt state packet: ...").
    public class TarnwickException : Exception
    {
        public TarnwickException(TarnwickStatus status, string message)
            : base(message)
        {
            Status = status;
        }

        public TarnwickStatus Status { get; private set; }
    }

    internal static class Native
    {
        private const string Library = "tarnwick-network";

        [DllImport(Library)]
        internal static extern IntPtr tarnwick_last_error();

        [DllImport(Library)]
        internal static extern unsafe TarnwickStatus tarnwick_dictionary_create(
            byte* dictionary, UIntPtr size, int level, out DictionaryHandle handle);

        [DllImport(Library)]
        internal static extern TarnwickStatus tarnwick_dictionary_load(
            [MarshalAs(UnmanagedType.LPStr)] string path, int level,
            out DictionaryHandle handle);

        [DllImport(Library)]
        internal static extern void tarnwick_dictionary_free(IntPtr handle);

        [DllImport(Library)]
        internal static extern IntPtr tarnwick_dictionary_id(DictionaryHandle handle);

        [DllImport(Library)]
        internal static extern int tarnwick_dictionary_level(DictionaryHandle handle);

        [DllImport(Library)]
        internal static extern TarnwickStatus tarnwick_max_packet_size(
            UIntPtr stateSize, out UIntPtr size);

        [DllImport(Library)]
        internal static extern TarnwickStatus tarnwick_compressor_create(
            DictionaryHandle dictionary, out CompressorHandle handle);

        [DllImport(Library)]
        internal static extern void tarnwick_compressor_free(IntPtr handle);

        [DllImport(Library)]
        internal static extern unsafe TarnwickStatus tarnwick_compress(
            CompressorHandle compressor, byte* state, UIntPtr stateSize,
            byte* packet, UIntPtr capacity, out UIntPtr packetSize);

        [DllImport(Library)]
        internal static extern unsafe TarnwickStatus tarnwick_compress_delta(
            CompressorHandle compressor, byte* state, UIntPtr stateSize,
            byte* baseline, UIntPtr baselineSize, byte* packet, UIntPtr capacity,
            out UIntPtr packetSize);

        [DllImport(Library)]
        internal static extern TarnwickStatus tarnwick_decompressor_create(
            DictionaryHandle dictionary, UIntPtr maxStateSize,
            out DecompressorHandle handle);

        [DllImport(Library)]
        internal static extern void tarnwick_decompressor_free(IntPtr handle);

        [DllImport(Library)]
        internal static extern unsafe TarnwickStatus tarnwick_decompress(
            DecompressorHandle decompressor, byte* packet, UIntPtr packetSize,
            byte* state, UIntPtr capacity, out UIntPtr stateSize);

        [DllImport(Library)]
        internal static extern unsafe TarnwickStatus tarnwick_decompress_delta(
            DecompressorHandle decompressor, byte* packet, UIntPtr packetSize,
            byte* baseline, UIntPtr baselineSize, byte* state, UIntPtr capacity,
            out UIntPtr stateSize);

        [DllImport(Library)]
        internal static extern TarnwickStatus tarnwick_stream_sender_create(
            DictionaryHandle dictionary, UIntPtr history, out SenderHandle handle);

        [DllImport(Library)]
        internal static extern TarnwickStatus tarnwick_stream_sender_create_with_level(
            DictionaryHandle dictionary, UIntPtr history, int deltaLevel,
            out SenderHandle handle);

        [DllImport(Library)]
        internal static extern void tarnwick_stream_sender_free(IntPtr handle);

        [DllImport(Library)]
        internal static extern void tarnwick_stream_request_plain(SenderHandle sender);

        [DllImport(Library)]
        internal static extern int tarnwick_stream_sender_delta_level(SenderHandle sender);

        [DllImport(Library)]
        internal static extern int tarnwick_stream_receiver_needs_plain(
            ReceiverHandle receiver);

        [DllImport(Library)]
        internal static extern unsafe TarnwickStatus tarnwick_stream_packet_kind(
            byte* packet, UIntPtr packetSize, out StateStreamKind kind);

        [DllImport(Library)]
        internal static extern TarnwickStatus tarnwick_stream_server_create_with_level(
            DictionaryHandle dictionary, UIntPtr history, int deltaLevel,
            out ServerHandle handle);

        [DllImport(Library)]
        internal static extern void tarnwick_stream_server_request_plain(
            ServerHandle server, ulong client);

        [DllImport(Library)]
        internal static extern TarnwickStatus tarnwick_stream_max_packet_size(
            UIntPtr stateSize, out UIntPtr size);

        [DllImport(Library)]
        internal static extern unsafe TarnwickStatus tarnwick_stream_send(
            SenderHandle sender, byte* state, UIntPtr stateSize, byte* packet,
            UIntPtr capacity, out UIntPtr packetSize);

        [DllImport(Library)]
        internal static extern void tarnwick_stream_acknowledge(
            SenderHandle sender, ulong sequence);

        [DllImport(Library)]
        internal static extern ulong tarnwick_stream_sender_next_sequence(
            SenderHandle sender);

        [DllImport(Library)]
        internal static extern TarnwickStatus tarnwick_stream_receiver_create(
            DictionaryHandle dictionary, UIntPtr maxStateSize, UIntPtr history,
            out ReceiverHandle handle);

        [DllImport(Library)]
        internal static extern void tarnwick_stream_receiver_free(IntPtr handle);

        [DllImport(Library)]
        internal static extern unsafe TarnwickStatus tarnwick_stream_receive(
            ReceiverHandle receiver, byte* packet, UIntPtr packetSize, byte* state,
            UIntPtr capacity, out UIntPtr stateSize, out ulong sequence);

        [DllImport(Library)]
        internal static extern TarnwickStatus tarnwick_stream_acknowledgement(
            ReceiverHandle receiver, out ulong sequence);

        [DllImport(Library)]
        internal static extern int tarnwick_stream_receiver_holds(
            ReceiverHandle receiver, ulong sequence);

        [DllImport(Library)]
        internal static extern TarnwickStatus tarnwick_stream_server_create(
            DictionaryHandle dictionary, UIntPtr history, out ServerHandle handle);

        [DllImport(Library)]
        internal static extern void tarnwick_stream_server_free(IntPtr handle);

        [DllImport(Library)]
        internal static extern TarnwickStatus tarnwick_stream_server_add_client(
            ServerHandle server, out ulong client);

        [DllImport(Library)]
        internal static extern void tarnwick_stream_server_remove_client(
            ServerHandle server, ulong client);

        [DllImport(Library)]
        internal static extern int tarnwick_stream_server_has_client(
            ServerHandle server, ulong client);

        [DllImport(Library)]
        internal static extern UIntPtr tarnwick_stream_server_clients(ServerHandle server);

        [DllImport(Library)]
        internal static extern void tarnwick_stream_server_acknowledge(
            ServerHandle server, ulong client, ulong sequence);

        [DllImport(Library)]
        internal static extern unsafe TarnwickStatus tarnwick_stream_server_publish(
            ServerHandle server, byte* state, UIntPtr stateSize);

        [DllImport(Library)]
        internal static extern TarnwickStatus tarnwick_stream_server_prepare(
            ServerHandle server);

        [DllImport(Library)]
        internal static extern unsafe TarnwickStatus tarnwick_stream_server_serve(
            ServerHandle server, ulong client, byte* packet, UIntPtr capacity,
            out UIntPtr packetSize);

        [DllImport(Library)]
        internal static extern ulong tarnwick_stream_server_next_sequence(
            ServerHandle server);

        [DllImport(Library)]
        internal static extern UIntPtr tarnwick_stream_server_packets(ServerHandle server);

        [DllImport(Library)]
        internal static extern TarnwickStatus tarnwick_writer_create(
            out WriterHandle handle);

        [DllImport(Library)]
        internal static extern void tarnwick_writer_free(IntPtr handle);

        [DllImport(Library)]
        internal static extern TarnwickStatus tarnwick_writer_open(
            WriterHandle writer, [MarshalAs(UnmanagedType.LPStr)] string path,
            UIntPtr minSize);

        [DllImport(Library)]
        internal static extern unsafe TarnwickStatus tarnwick_writer_write(
            WriterHandle writer, byte* sample, UIntPtr size);

        [DllImport(Library)]
        internal static extern TarnwickStatus tarnwick_writer_flush(WriterHandle writer);

        [DllImport(Library)]
        internal static extern TarnwickStatus tarnwick_writer_close(WriterHandle writer);

        [DllImport(Library)]
        internal static extern TarnwickStatus tarnwick_reader_open(
            [MarshalAs(UnmanagedType.LPStr)] string path, out ReaderHandle handle);

        [DllImport(Library)]
        internal static extern void tarnwick_reader_free(IntPtr handle);

        [DllImport(Library)]
        internal static extern TarnwickStatus tarnwick_reader_next(
            ReaderHandle reader, out IntPtr sample, out UIntPtr size);

        // Throws for a failed status, with the message the call left.
        internal static void Check(TarnwickStatus status)
        {
            if (status < TarnwickStatus.Ok)
            {
                throw new TarnwickException(
                    status, Marshal.PtrToStringAnsi(tarnwick_last_error()));
            }
        }

        internal static UIntPtr Size(int count)
        {
            return new UIntPtr((uint)count);
        }

        // An int from a native size that the arrays involved bound.
        internal static int Count(UIntPtr size)
        {
            return checked((int)size.ToUInt64());
        }

        // The first `size` bytes of a scratch buffer, as an array of their own.
        internal static byte[] Head(byte[] scratch, int size)
        {
            byte[] head = new byte[size];
            Buffer.BlockCopy(scratch, 0, head, 0, size);
            return head;
        }

        // `scratch`, or a longer buffer in its place when it holds fewer than
        // `size` bytes.
        internal static byte[] AtLeast(byte[] scratch, int size)
        {
            return scratch.Length < size ? new byte[size] : scratch;
        }

        internal static void CheckRange(byte[] array, int offset, int count,
                                        string name)
        {
            if (array == null) throw new ArgumentNullException(name);
            if (offset < 0 || offset > array.Length)
                throw new ArgumentOutOfRangeException("offset");
            if (count < 0 || count > array.Length - offset)
                throw new ArgumentOutOfRangeException("count");
        }

        internal static void CheckOffset(byte[] array, int offset, string name)
        {
            if (array == null) throw new ArgumentNullException(name);
            if (offset < 0 || offset > array.Length)
                throw new ArgumentOutOfRangeException(name + "Offset");
        }
    }

    // A handle of the C API, null until a create call fills it in, and freed
    // by its own call.
    internal abstract class NativeHandle : SafeHandle
    {
        protected NativeHandle() : base(IntPtr.Zero, true) { }
        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
    }

    internal sealed class DictionaryHandle : NativeHandle
    {
        protected override bool ReleaseHandle()
        {
            Native.tarnwick_dictionary_free(handle);
            return true;
        }
    }

    internal sealed class CompressorHandle : NativeHandle
    {
        protected override bool ReleaseHandle()
        {
            Native.tarnwick_compressor_free(handle);
            return true;
        }
    }

    internal sealed class DecompressorHandle : NativeHandle
    {
        protected override bool ReleaseHandle()
        {
            Native.tarnwick_decompressor_free(handle);
            return true;
        }
    }

    internal sealed class SenderHandle : NativeHandle
    {
        protected override bool ReleaseHandle()
        {
            Native.tarnwick_stream_sender_free(handle);
            return true;
        }
    }

    internal sealed class ReceiverHandle : NativeHandle
    {
        protected override bool ReleaseHandle()
        {
            Native.tarnwick_stream_receiver_free(handle);
            return true;
        }
    }

    internal sealed class ServerHandle : NativeHandle
    {
        protected override bool ReleaseHandle()
        {
            Native.tarnwick_stream_server_free(handle);
            return true;
        }
    }

    internal sealed class WriterHandle : NativeHandle
    {
        protected override bool ReleaseHandle()
        {
            Native.tarnwick_writer_free(handle);
            return true;
        }
    }

    internal sealed class ReaderHandle : NativeHandle
    {
        protected override bool ReleaseHandle()
        {
            Native.tarnwick_reader_free(handle);
            return true;
        }
    }

    // The dictionary both peers agreed on, digested for one compression
    // level. Compare Id with the peer's before exchanging packets. Objects
    // made from it keep it alive natively, so it may be disposed first.
    public sealed class StatePacketDictionary : IDisposable
    {
        internal readonly DictionaryHandle Handle;

        // A raw dictionary (an empty one for none).
        public StatePacketDictionary(byte[] dictionary, int level = 3)
            : this(dictionary, 0, dictionary == null ? 0 : dictionary.Length, level)
        {
        }

        public unsafe StatePacketDictionary(byte[] dictionary, int offset,
                                            int count, int level = 3)
        {
            Native.CheckRange(dictionary, offset, count, "dictionary");
            fixed (byte* bytes = dictionary)
            {
                Native.Check(Native.tarnwick_dictionary_create(
                    bytes + offset, Native.Size(count), level, out Handle));
            }
        }

        private StatePacketDictionary(DictionaryHandle handle)
        {
            Handle = handle;
        }

        // A dictionary file, packed (as tarnwick-compile-dictionary writes
        // it) or raw.
        public static StatePacketDictionary Load(string path, int level = 3)
        {
            if (path == null) throw new ArgumentNullException("path");
            DictionaryHandle handle;
            Native.Check(Native.tarnwick_dictionary_load(path, level, out handle));
            return new StatePacketDictionary(handle);
        }

        // 16 lower-case hexadecimal digits.
        public string Id
        {
            get { return Marshal.PtrToStringAnsi(Native.tarnwick_dictionary_id(Handle)); }
        }

        public int Level
        {
            get { return Native.tarnwick_dictionary_level(Handle); }
        }

        public void Dispose()
        {
            Handle.Dispose();
        }
    }

    // Compresses states into packets; one per thread.
    public sealed class StatePacketCompressor : IDisposable
    {
        private readonly CompressorHandle handle;
        private byte[] scratch = new byte[0];

        public StatePacketCompressor(StatePacketDictionary dictionary)
        {
            if (dictionary == null) throw new ArgumentNullException("dictionary");
            Native.Check(Native.tarnwick_compressor_create(dictionary.Handle, out handle));
        }

        // The largest packet, plain or delta, of a state this long; a stream packet
        // is longer by its header (StateStreamSender.MaxPacketSize).
        public static int MaxPacketSize(int stateSize)
        {
            if (stateSize < 0) throw new ArgumentOutOfRangeException("stateSize");
            UIntPtr size;
            Native.Check(Native.tarnwick_max_packet_size(Native.Size(stateSize), out size));
            return Native.Count(size);
        }

        public byte[] Compress(byte[] state)
        {
            if (state == null) throw new ArgumentNullException("state");
            scratch = Native.AtLeast(scratch, MaxPacketSize(state.Length));
            return Native.Head(scratch, Compress(state, 0, state.Length, scratch, 0));
        }

        // Writes the packet at packet[packetOffset] on and returns its size;
        // throws TarnwickException with Status BufferTooSmall when it does
        // not fit (MaxPacketSize bytes always do).
        public unsafe int Compress(byte[] state, int offset, int count,
                                   byte[] packet, int packetOffset)
        {
            Native.CheckRange(state, offset, count, "state");
            Native.CheckOffset(packet, packetOffset, "packet");
            UIntPtr size;
            fixed (byte* s = state)
            fixed (byte* p = packet)
            {
                Native.Check(Native.tarnwick_compress(
                    handle, s + offset, Native.Size(count), p + packetOffset,
                    Native.Size(packet.Length - packetOffset), out size));
            }
            return Native.Count(size);
        }

        // A delta packet: the state against a baseline the receiver holds.
        public byte[] CompressDelta(byte[] state, byte[] baseline)
        {
            if (state == null) throw new ArgumentNullException("state");
            if (baseline == null) throw new ArgumentNullException("baseline");
            scratch = Native.AtLeast(scratch, MaxPacketSize(state.Length));
            return Native.Head(scratch, CompressDelta(state, 0, state.Length, baseline, 0,
                                                      baseline.Length, scratch, 0));
        }

        public unsafe int CompressDelta(byte[] state, int offset, int count,
                                        byte[] baseline, int baselineOffset,
                                        int baselineCount, byte[] packet,
                                        int packetOffset)
        {
            Native.CheckRange(state, offset, count, "state");
            Native.CheckRange(baseline, baselineOffset, baselineCount, "baseline");
            Native.CheckOffset(packet, packetOffset, "packet");
            UIntPtr size;
            fixed (byte* s = state)
            fixed (byte* b = baseline)
            fixed (byte* p = packet)
            {
                Native.Check(Native.tarnwick_compress_delta(
                    handle, s + offset, Native.Size(count), b + baselineOffset,
                    Native.Size(baselineCount), p + packetOffset,
                    Native.Size(packet.Length - packetOffset), out size));
            }
            return Native.Count(size);
        }

        public void Dispose()
        {
            handle.Dispose();
        }
    }

    // Decompresses packets off the network, treating them as hostile: a
    // damaged packet throws TarnwickException, never more than
    // MaxStateSize bytes are decoded, and nothing is read or written out of
    // bounds. One per thread.
    public sealed class StatePacketDecompressor : IDisposable
    {
        private readonly DecompressorHandle handle;
        private readonly byte[] scratch;

        public StatePacketDecompressor(StatePacketDictionary dictionary,
                                       int maxStateSize)
        {
            if (dictionary == null) throw new ArgumentNullException("dictionary");
            if (maxStateSize < 0) throw new ArgumentOutOfRangeException("maxStateSize");
            Native.Check(Native.tarnwick_decompressor_create(
                dictionary.Handle, Native.Size(maxStateSize), out handle));
            scratch = new byte[maxStateSize];
            MaxStateSize = maxStateSize;
        }

        public int MaxStateSize { get; private set; }

        public byte[] Decompress(byte[] packet)
        {
            if (packet == null) throw new ArgumentNullException("packet");
            return Native.Head(scratch, Decompress(packet, 0, packet.Length, scratch, 0));
        }

        // Writes the state at state[stateOffset] on and returns its size;
        // throws TarnwickException with Status BufferTooSmall when it does
        // not fit (MaxStateSize bytes always do).
        public unsafe int Decompress(byte[] packet, int offset, int count,
                                     byte[] state, int stateOffset)
        {
            Native.CheckRange(packet, offset, count, "packet");
            Native.CheckOffset(state, stateOffset, "state");
            UIntPtr size;
            fixed (byte* p = packet)
            fixed (byte* s = state)
            {
                Native.Check(Native.tarnwick_decompress(
                    handle, p + offset, Native.Size(count), s + stateOffset,
                    Native.Size(state.Length - stateOffset), out size));
            }
            return Native.Count(size);
        }

        // A delta packet, against the very baseline it was made against.
        public byte[] DecompressDelta(byte[] packet, byte[] baseline)
        {
            if (packet == null) throw new ArgumentNullException("packet");
            if (baseline == null) throw new ArgumentNullException("baseline");
            return Native.Head(scratch, DecompressDelta(packet, 0, packet.Length, baseline,
                                                        0, baseline.Length, scratch, 0));
        }

        public unsafe int DecompressDelta(byte[] packet, int offset, int count,
                                          byte[] baseline, int baselineOffset,
                                          int baselineCount, byte[] state,
                                          int stateOffset)
        {
            Native.CheckRange(packet, offset, count, "packet");
            Native.CheckRange(baseline, baselineOffset, baselineCount, "baseline");
            Native.CheckOffset(state, stateOffset, "state");
            if (ReferenceEquals(baseline, state))
                throw new ArgumentException("the baseline must not be the state's buffer");
            UIntPtr size;
            fixed (byte* p = packet)
            fixed (byte* b = baseline)
            fixed (byte* s = state)
            {
                Native.Check(Native.tarnwick_decompress_delta(
                    handle, p + offset, Native.Size(count), b + baselineOffset,
                    Native.Size(baselineCount), s + stateOffset,
                    Native.Size(state.Length - stateOffset), out size));
            }
            return Native.Count(size);
        }

        public void Dispose()
        {
            handle.Dispose();
        }
    }

    // The sending side of one stream (docs/state_stream_format.md): it
    // numbers its states 0, 1, 2, ..., keeps the last `history` of them, and
    // codes each as a delta packet against the newest state the receiver
    // acknowledged that it still holds, or as a plain packet. One per
    // stream and peer, used by one thread at a time.
    public sealed class StateStreamSender : IDisposable
    {
        private readonly SenderHandle handle;
        private byte[] scratch = new byte[0];

        public StateStreamSender(StatePacketDictionary dictionary, int history = 64)
        {
            if (dictionary == null) throw new ArgumentNullException("dictionary");
            if (history < 0) throw new ArgumentOutOfRangeException("history");
            Native.Check(Native.tarnwick_stream_sender_create(
                dictionary.Handle, Native.Size(history), out handle));
        }

        // The same with delta packets at zstd level `deltaLevel` (the other
        // constructor takes DefaultDeltaLevel); throws TarnwickException
        // with "compression level out of range: " + the level.
        public StateStreamSender(StatePacketDictionary dictionary, int history, int deltaLevel)
        {
            if (dictionary == null) throw new ArgumentNullException("dictionary");
            if (history < 0) throw new ArgumentOutOfRangeException("history");
            Native.Check(Native.tarnwick_stream_sender_create_with_level(
                dictionary.Handle, Native.Size(history), deltaLevel, out handle));
        }

        // The level of delta packets unless one is given: tarnwick.h's
        // TARNWICK_STREAM_DEFAULT_DELTA_LEVEL.
        public const int DefaultDeltaLevel = 6;

        public int DeltaLevel
        {
            get { return Native.tarnwick_stream_sender_delta_level(handle); }
        }

        // For a receiver that holds no state the stream refers to (its
        // NeedsPlain says so): every packet from the next on is plain until
        // it acknowledges one of them.
        public void RequestPlain()
        {
            Native.tarnwick_stream_request_plain(handle);
        }

        // The kind of a stream packet, from its header; throws
        // TarnwickException for a header that is not one.
        public static unsafe StateStreamKind KindOf(byte[] packet, int offset, int count)
        {
            Native.CheckRange(packet, offset, count, "packet");
            StateStreamKind kind;
            fixed (byte* p = packet)
            {
                Native.Check(Native.tarnwick_stream_packet_kind(p + offset, Native.Size(count),
                                                                out kind));
            }
            return kind;
        }

        public static StateStreamKind KindOf(byte[] packet)
        {
            if (packet == null) throw new ArgumentNullException("packet");
            return KindOf(packet, 0, packet.Length);
        }

        // The longest stream packet of a state this long.
        public static int MaxPacketSize(int stateSize)
        {
            if (stateSize < 0) throw new ArgumentOutOfRangeException("stateSize");
            UIntPtr size;
            Native.Check(Native.tarnwick_stream_max_packet_size(Native.Size(stateSize), out size));
            return Native.Count(size);
        }

        // The sequence number the next Send gives its state.
        public ulong NextSequence
        {
            get { return Native.tarnwick_stream_sender_next_sequence(handle); }
        }

        public byte[] Send(byte[] state)
        {
            if (state == null) throw new ArgumentNullException("state");
            scratch = Native.AtLeast(scratch, MaxPacketSize(state.Length));
            return Native.Head(scratch, Send(state, 0, state.Length, scratch, 0));
        }

        // Writes the stream packet at packet[packetOffset] on and returns its
        // size; returns 0 when it does not fit, having recorded nothing, so
        // that a smaller state can be sent instead (MaxPacketSize bytes
        // always fit).
        public unsafe int Send(byte[] state, int offset, int count, byte[] packet,
                               int packetOffset)
        {
            Native.CheckRange(state, offset, count, "state");
            Native.CheckOffset(packet, packetOffset, "packet");
            UIntPtr size;
            TarnwickStatus status;
            fixed (byte* s = state)
            fixed (byte* p = packet)
            {
                status = Native.tarnwick_stream_send(
                    handle, s + offset, Native.Size(count), p + packetOffset,
                    Native.Size(packet.Length - packetOffset), out size);
            }
            if (status == TarnwickStatus.BufferTooSmall) return 0;
            Native.Check(status);
            return Native.Count(size);
        }

        // Takes the receiver's acknowledgement; one of a state never sent or
        // no longer held changes nothing.
        public void Acknowledge(ulong sequence)
        {
            Native.tarnwick_stream_acknowledge(handle, sequence);
        }

        public void Dispose()
        {
            handle.Dispose();
        }
    }

    // The receiving side of one stream: decodes each stream packet against
    // the baseline its header names, keeps the last `history` states, and
    // gives the sequence number to acknowledge. A delta against a state it
    // does not hold throws TarnwickException with Status UnknownBaseline;
    // nothing is ever decoded against another state.
    public sealed class StateStreamReceiver : IDisposable
    {
        private readonly ReceiverHandle handle;
        private readonly byte[] scratch;

        public StateStreamReceiver(StatePacketDictionary dictionary, int maxStateSize,
                                   int history = 64)
        {
            if (dictionary == null) throw new ArgumentNullException("dictionary");
            if (maxStateSize < 0) throw new ArgumentOutOfRangeException("maxStateSize");
            if (history < 0) throw new ArgumentOutOfRangeException("history");
            Native.Check(Native.tarnwick_stream_receiver_create(
                dictionary.Handle, Native.Size(maxStateSize), Native.Size(history),
                out handle));
            scratch = new byte[maxStateSize];
            MaxStateSize = maxStateSize;
        }

        public int MaxStateSize { get; private set; }

        public byte[] Receive(byte[] packet, out ulong sequence)
        {
            if (packet == null) throw new ArgumentNullException("packet");
            return Native.Head(scratch, Receive(packet, 0, packet.Length, scratch, 0,
                                                out sequence));
        }

        // Writes the state at state[stateOffset] on and returns its size.
        public unsafe int Receive(byte[] packet, int offset, int count, byte[] state,
                                  int stateOffset, out ulong sequence)
        {
            Native.CheckRange(packet, offset, count, "packet");
            Native.CheckOffset(state, stateOffset, "state");
            UIntPtr size;
            fixed (byte* p = packet)
            fixed (byte* s = state)
            {
                Native.Check(Native.tarnwick_stream_receive(
                    handle, p + offset, Native.Size(count), s + stateOffset,
                    Native.Size(state.Length - stateOffset), out size, out sequence));
            }
            return Native.Count(size);
        }

        // The sequence number to acknowledge, the newest state decoded;
        // false before any. Acknowledge it after every datagram, even one
        // that was refused.
        public bool TryGetAcknowledgement(out ulong sequence)
        {
            TarnwickStatus status = Native.tarnwick_stream_acknowledgement(handle, out sequence);
            Native.Check(status);
            return status == TarnwickStatus.Ok;
        }

        // Whether the last packet placed in the stream was refused for an
        // unknown baseline: the sender refers to states this receiver does
        // not hold. A receiver with nothing to acknowledge, or that stays
        // so for longer than an acknowledgement takes, asks its sender for
        // a plain packet (StateStreamSender.RequestPlain).
        public bool NeedsPlain
        {
            get { return Native.tarnwick_stream_receiver_needs_plain(handle) != 0; }
        }

        // Whether state `sequence` is held, and so may be a baseline.
        public bool Holds(ulong sequence)
        {
            return Native.tarnwick_stream_receiver_holds(handle, sequence) != 0;
        }

        public void Dispose()
        {
            handle.Dispose();
        }
    }

    // The sending side of one stream to many clients
    // (network/state_stream_server.h): one history of the states it
    // publishes, shared by every client, and of each client only what it
    // acknowledged. Each client's packet of the newest state is the one a
    // StateStreamSender of its own would send, and clients whose
    // acknowledgements name the same state get the same packet, coded once.
    // Used by one thread at a time, but for Serve on several threads at
    // once (each for clients of its own) after Prepare.
    public sealed class StateStreamServer : IDisposable
    {
        private readonly ServerHandle handle;
        private byte[] scratch = new byte[0];
        private int published;

        public StateStreamServer(StatePacketDictionary dictionary, int history = 64)
        {
            if (dictionary == null) throw new ArgumentNullException("dictionary");
            if (history < 0) throw new ArgumentOutOfRangeException("history");
            Native.Check(Native.tarnwick_stream_server_create(
                dictionary.Handle, Native.Size(history), out handle));
        }

        // The same with delta packets at zstd level `deltaLevel`: the
        // packets of a StateStreamSender made with it.
        public StateStreamServer(StatePacketDictionary dictionary, int history, int deltaLevel)
        {
            if (dictionary == null) throw new ArgumentNullException("dictionary");
            if (history < 0) throw new ArgumentOutOfRangeException("history");
            Native.Check(Native.tarnwick_stream_server_create_with_level(
                dictionary.Handle, Native.Size(history), deltaLevel, out handle));
        }

        // A new client, which has acknowledged nothing: its first packet is
        // plain. Its number names it in the other calls.
        public ulong AddClient()
        {
            ulong client;
            Native.Check(Native.tarnwick_stream_server_add_client(handle, out client));
            return client;
        }

        // Forgets the client; one not in the server changes nothing.
        public void RemoveClient(ulong client)
        {
            Native.tarnwick_stream_server_remove_client(handle, client);
        }

        public bool HasClient(ulong client)
        {
            return Native.tarnwick_stream_server_has_client(handle, client) != 0;
        }

        public int Clients
        {
            get { return Native.Count(Native.tarnwick_stream_server_clients(handle)); }
        }

        // Takes the client's acknowledgement, by the rules of its own
        // sender; one of a state never served to it changes nothing.
        public void Acknowledge(ulong client, ulong sequence)
        {
            Native.tarnwick_stream_server_acknowledge(handle, client, sequence);
        }

        // For a client that holds no state the stream refers to: its
        // packets are plain from the next served on, until it acknowledges
        // one of them.
        public void RequestPlain(ulong client)
        {
            Native.tarnwick_stream_server_request_plain(handle, client);
        }

        // Keeps `state` as the newest state, numbered NextSequence.
        public void Publish(byte[] state)
        {
            if (state == null) throw new ArgumentNullException("state");
            Publish(state, 0, state.Length);
        }

        public unsafe void Publish(byte[] state, int offset, int count)
        {
            Native.CheckRange(state, offset, count, "state");
            fixed (byte* s = state)
            {
                Native.Check(Native.tarnwick_stream_server_publish(
                    handle, s + offset, Native.Size(count)));
            }
            published = count;
        }

        // Codes every client's packet of the newest state, so that Serve
        // may then run on several threads at once.
        public void Prepare()
        {
            Native.Check(Native.tarnwick_stream_server_prepare(handle));
        }

        // The client's packet of the newest state. Throws TarnwickException
        // with Status Error and "unknown state stream client", or "no state
        // stream state published" before the first Publish.
        public byte[] Serve(ulong client)
        {
            scratch = Native.AtLeast(scratch, StateStreamSender.MaxPacketSize(published));
            UIntPtr size;
            unsafe
            {
                fixed (byte* p = scratch)
                {
                    Native.Check(Native.tarnwick_stream_server_serve(
                        handle, client, p, Native.Size(scratch.Length), out size));
                }
            }
            return Native.Head(scratch, Native.Count(size));
        }

        // Writes the packet at packet[packetOffset] on and returns its size;
        // returns 0 when it does not fit, having changed nothing
        // (StateStreamSender.MaxPacketSize of the state's size always fits).
        public unsafe int Serve(ulong client, byte[] packet, int packetOffset)
        {
            Native.CheckOffset(packet, packetOffset, "packet");
            UIntPtr size;
            TarnwickStatus status;
            fixed (byte* p = packet)
            {
                status = Native.tarnwick_stream_server_serve(
                    handle, client, p + packetOffset,
                    Native.Size(packet.Length - packetOffset), out size);
            }
            if (status == TarnwickStatus.BufferTooSmall) return 0;
            Native.Check(status);
            return Native.Count(size);
        }

        // The sequence number the next Publish gives its state.
        public ulong NextSequence
        {
            get { return Native.tarnwick_stream_server_next_sequence(handle); }
        }

        // How many packets the newest state has been coded into so far.
        public int Packets
        {
            get { return Native.Count(Native.tarnwick_stream_server_packets(handle)); }
        }

        public void Dispose()
        {
            handle.Dispose();
        }
    }

    // Records state samples into a state sample log, for
    // tarnwick-compile-dictionary. Dispose closes the log; call Close to
    // see a failure of closing.
    public sealed class StateSampleWriter : IDisposable
    {
        private readonly WriterHandle handle;

        // A closed writer: records are dropped until Open.
        public StateSampleWriter()
        {
            Native.Check(Native.tarnwick_writer_create(out handle));
        }

        public StateSampleWriter(string path, int minSize) : this()
        {
            try
            {
                Open(path, minSize);
            }
            catch
            {
                handle.Dispose();
                throw;
            }
        }

        // Closes the current log and starts one at `path`; samples shorter
        // than minSize bytes are dropped.
        public void Open(string path, int minSize)
        {
            if (path == null) throw new ArgumentNullException("path");
            if (minSize < 0) throw new ArgumentOutOfRangeException("minSize");
            Native.Check(Native.tarnwick_writer_open(handle, path, Native.Size(minSize)));
        }

        public void WriteRecord(byte[] sample)
        {
            if (sample == null) throw new ArgumentNullException("sample");
            WriteRecord(sample, 0, sample.Length);
        }

        public unsafe void WriteRecord(byte[] sample, int offset, int count)
        {
            Native.CheckRange(sample, offset, count, "sample");
            fixed (byte* s = sample)
            {
                Native.Check(Native.tarnwick_writer_write(handle, s + offset,
                                                          Native.Size(count)));
            }
        }

        // Hands what was written to the operating system (no fsync).
        public void Flush()
        {
            Native.Check(Native.tarnwick_writer_flush(handle));
        }

        // Ends the log; closing a closed writer does nothing.
        public void Close()
        {
            Native.Check(Native.tarnwick_writer_close(handle));
        }

        public void Dispose()
        {
            handle.Dispose();
        }
    }

    // Reads a state sample log one sample at a time, in bounded memory.
    public sealed class StateSampleReader : IDisposable
    {
        private readonly ReaderHandle handle;

        public StateSampleReader(string path)
        {
            if (path == null) throw new ArgumentNullException("path");
            Native.Check(Native.tarnwick_reader_open(path, out handle));
        }

        // The next sample, or null at the end of a complete log.
        public byte[] Next()
        {
            IntPtr bytes;
            UIntPtr size;
            TarnwickStatus status = Native.tarnwick_reader_next(handle, out bytes, out size);
            if (status == TarnwickStatus.End) return null;
            Native.Check(status);
            byte[] sample = new byte[Native.Count(size)];
            if (sample.Length > 0) Marshal.Copy(bytes, sample, 0, sample.Length);
            return sample;
        }

        public void Dispose()
        {
            handle.Dispose();
        }
    }
}
