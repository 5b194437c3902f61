/* The C API from C99, as a C program calls it: every handle, every status a
 * call can return, the exact messages, and hostile packets. Its C++ side
 * (tests/c_api_round_trip_test.cpp) holds it to the C++ API on the same
 * bytes. Exits 0 when every check passed; prints each failed check. */

#define _POSIX_C_SOURCE 200809L /* mkdtemp */

#include <network/tarnwick.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Both check macros add to this count and main turns it into the exit status. Its address also
   serves as a non-null marker pointer in tests that prove a failed call left its out argument
   alone; the marker is compared and not dereferenced while it holds that address. */
static int failures = 0;

/* Evaluates the condition once and carries on after a failure, so the calls wrapped in it still
   run and one broken check does not hide the next. The last error it prints may stem from an
   earlier call, because a success does not clear that text. */
#define CHECK(condition)                                                      \
  do {                                                                        \
    if (!(condition)) {                                                       \
      fprintf(stderr, "%s:%d: check failed: %s (last error: %s)\n", __FILE__, \
              __LINE__, #condition, tarnwick_last_error());                   \
      ++failures;                                                             \
    }                                                                         \
  } while (0)

/* A failure with exactly this status and message. */
#define CHECK_FAILS(call, status, message)                                   \
  do {                                                                       \
    const tarnwick_status got_ = (call);                                     \
    if (got_ != (status) || strcmp(tarnwick_last_error(), message) != 0) {   \
      fprintf(stderr, "%s:%d: %s gave %d \"%s\", not %d \"%s\"\n", __FILE__, \
              __LINE__, #call, (int)got_, tarnwick_last_error(),             \
              (int)(status), message);                                       \
      ++failures;                                                            \
    }                                                                        \
  } while (0)

/* For messages whose tail is left open: the test pins the fixed prefix and accepts whatever detail
   follows it. */
static int starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

/* A scratch directory of the test's own, and the files made in it. */
static char scratch[256];
/* One slot for each scratch_file call, so the calls in the whole program must not exceed sixteen;
   the tests here make seven. A slot of 300 bytes holds the longest scratch path, 255 characters,
   plus a slash and a short name. */
static char scratch_files[16][300];
static int scratch_count = 0;

/* Builds a path and registers it for removal without creating the file. The result points into
   static storage, so it stays valid for the rest of the run, and each call gets a slot of its own,
   which lets a test hold several paths at once. */
static const char* scratch_file(const char* name) {
  char* path = scratch_files[scratch_count++];
  snprintf(path, sizeof scratch_files[0], "%s/%s", scratch, name);
  return path;
}

/* Works from the names scratch_file registered. A name that was never made into a file just makes
   remove fail, which is ignored. The order matters: rmdir succeeds only on an empty directory, so
   a file created by other means than scratch_file would keep the directory alive. */
static void remove_scratch(void) {
  int i;
  for (i = 0; i < scratch_count; ++i) remove(scratch_files[i]);
  rmdir(scratch);
}

/* States that change a little from one to the next, as a stream's do. */
static void make_state(unsigned char* state, size_t size, unsigned tick) {
  size_t i;
  for (i = 0; i < size; ++i) {
    /* Byte i is the low 8 bits of i * 7, with the tick mixed in at one offset of every 64. With
       size 300 and tick 9, bytes 9, 73, 137, 201 and 265 are changed: byte 9 is 63 ^ 9 = 54. Tick
       8 changes bytes 8, 72 and so on instead, so neighbouring ticks differ in 10 bytes of 300,
       and a delta has little to carry. */
    state[i] = (unsigned char)((i * 7u) ^ (i % 64u == tick % 64u ? tick : 0u));
  }
}

/* Has to run before any call that fails, since later successes leave the last error standing. The
   text is an empty string and not a null pointer, so callers can print it at any time. */
static void test_last_error_starts_empty(void) {
  CHECK(tarnwick_last_error() != NULL);
  CHECK(strcmp(tarnwick_last_error(), "") == 0);
}

/* Makes a dictionary from nothing, from memory and from a file, compares their ids and levels,
   then drives each way of failing with an out pointer that must keep its value. */
static void test_dictionaries(void) {
  static const unsigned char raw[] = "raw content: bytes without the magic";
  /* Creation accepts raw as plain content but has to refuse these bytes, which gives the test a
     digest failure as opposed to a bad argument. */
  static const unsigned char bad[] = {0x37, 0xA4, 0x30, 0xEC, 1, 2,  3,  4,
                                      5,    6,    7,    8,    9, 10, 11, 12};
  tarnwick_dictionary* none = NULL;
  tarnwick_dictionary* made = NULL;
  tarnwick_dictionary* loaded = NULL;
  /* A marker that cannot be mistaken for null or for a dictionary the library made. If a failing
     call wrote to its out argument, even a null, the comparison after the failures would show it. */
  tarnwick_dictionary* untouched = (tarnwick_dictionary*)&failures;
  const char* path = scratch_file("raw.dict");
  /* Registered but not created, so loading it must fail on opening the file. */
  const char* missing = scratch_file("missing");
  char expected[400];
  FILE* file;

  /* A null pointer is accepted here because the size is 0; the same pointer with size 1 is refused
     further down. */
  CHECK(tarnwick_dictionary_create(NULL, 0, 3, &none) == TARNWICK_OK);
  CHECK(none != NULL);
  /* The id of the dictionary without bytes is pinned as a literal, so a change in how ids are
     computed shows up here even if all ids still agree with each other. */
  CHECK(strcmp(tarnwick_dictionary_id(none), "14650fb0739d0383") == 0);
  CHECK(tarnwick_dictionary_level(none) == 3);

  /* sizeof raw counts the string's terminating zero byte. The file written below uses the same
     size, which is what makes the two dictionaries equal. */
  CHECK(tarnwick_dictionary_create(raw, sizeof raw, 19, &made) == TARNWICK_OK);
  CHECK(tarnwick_dictionary_level(made) == 19);
  CHECK(strlen(tarnwick_dictionary_id(made)) == 16);
  CHECK(strcmp(tarnwick_dictionary_id(made), tarnwick_dictionary_id(none)) !=
        0);

  /* The same bytes from a file: the same dictionary. */
  file = fopen(path, "wb");
  CHECK(file != NULL && fwrite(raw, 1, sizeof raw, file) == sizeof raw);
  /* Closing flushes the buffered bytes; without it the load that follows could read an empty or
     partial file. */
  if (file != NULL) fclose(file);
  CHECK(tarnwick_dictionary_load(path, 1, &loaded) == TARNWICK_OK);
  /* One dictionary was made at level 19 and the other loaded at level 1, so equal ids also show
     that the id depends on the bytes and not on the level. */
  CHECK(loaded != NULL && strcmp(tarnwick_dictionary_id(loaded),
                                 tarnwick_dictionary_id(made)) == 0);
  CHECK(tarnwick_dictionary_level(loaded) == 1);

  /* Failures leave *out as it was. */
  CHECK_FAILS(tarnwick_dictionary_create(raw, sizeof raw, 100, &untouched),
              TARNWICK_ERROR, "compression level out of range: 100");
  CHECK_FAILS(tarnwick_dictionary_create(bad, sizeof bad, 3, &untouched),
              TARNWICK_ERROR, "could not digest state packet dictionary");
  /* The message quotes the path, which changes from run to run, so the expected text has to be
     built here. */
  snprintf(expected, sizeof expected, "could not open file: %s", missing);
  CHECK_FAILS(tarnwick_dictionary_load(missing, 3, &untouched), TARNWICK_ERROR,
              expected);
  /* Size 1 makes the null pointer an error. With size 0 the same call would succeed, so the size
     must not be 0 for this check to mean anything. */
  CHECK_FAILS(tarnwick_dictionary_create(NULL, 1, 3, &untouched),
              TARNWICK_INVALID_ARGUMENT, "null argument: dictionary");
  CHECK_FAILS(tarnwick_dictionary_create(raw, 1, 3, NULL),
              TARNWICK_INVALID_ARGUMENT, "null argument: out");
  CHECK_FAILS(tarnwick_dictionary_load(NULL, 3, &untouched),
              TARNWICK_INVALID_ARGUMENT, "null argument: path");
  CHECK_FAILS(tarnwick_dictionary_load(path, 3, NULL),
              TARNWICK_INVALID_ARGUMENT, "null argument: out");
  /* Five of the failing calls above were given this pointer: level out of range, undigestible
     bytes, missing file, null bytes and null path. None may have written to it. */
  CHECK(untouched == (tarnwick_dictionary*)&failures);

  /* A success leaves the last error as it was. */
  CHECK(tarnwick_dictionary_create(NULL, 0, 3, &untouched) == TARNWICK_OK);
  /* This is the text of the last failing call above, the load with a null out. Adding another
     failing call in between changes the expected string. */
  CHECK(strcmp(tarnwick_last_error(), "null argument: out") == 0);
  /* The marker has been replaced by a real dictionary from the successful create, so it may be
     freed now; before that success it pointed at a static int. */
  tarnwick_dictionary_free(untouched);

  /* The accessors accept a null handle and answer with a null id and level 0. They return no
     status, so a caller has to tell these values apart itself. */
  CHECK(tarnwick_dictionary_id(NULL) == NULL);
  CHECK(tarnwick_dictionary_level(NULL) == 0);
  tarnwick_dictionary_free(NULL);
  tarnwick_dictionary_free(loaded);
  tarnwick_dictionary_free(made);
  tarnwick_dictionary_free(none);
}

/* One round trip of a plain or delta packet of `size` bytes. */
static void round_trip(tarnwick_compressor* compressor,
                       tarnwick_decompressor* decompressor, size_t size,
                       int delta) {
  /* The extra byte keeps malloc from being asked for 0 bytes, for which it may return null. The
     empty state then still goes through real pointers here; null pointers of size 0 are tested
     elsewhere. */
  unsigned char* state = malloc(size + 1);
  unsigned char* baseline = malloc(size + 1);
  unsigned char* back = malloc(size + 1);
  size_t bound = 0, packet_size = 0, back_size = 0;
  unsigned char* packet;
  tarnwick_status status;

  /* The bound has to be known before the packet buffer can be allocated, and it is then passed as
     the capacity, so this also tests that the bound suffices. */
  CHECK(tarnwick_max_packet_size(size, &bound) == TARNWICK_OK);
  packet = malloc(bound);
  make_state(state, size, 5);
  /* Ticks 5 and 4 make the two buffers nearly equal. At size 700 they differ in 22 bytes, at
     offsets 4, 5, 68, 69 and so on up to 644 and 645; at sizes 0 and 1 they do not differ at all. */
  make_state(baseline, size, 4);
  status = delta ? tarnwick_compress_delta(compressor, state, size, baseline,
                                           size, packet, bound, &packet_size)
                 : tarnwick_compress(compressor, state, size, packet, bound,
                                     &packet_size);
  CHECK(status == TARNWICK_OK);
  /* Even an empty state gives a packet of at least one byte. The short-capacity check below relies
     on this, because packet_size - 1 would wrap around if the packet were empty. */
  CHECK(packet_size > 0 && packet_size <= bound);

  status =
      delta ? tarnwick_decompress_delta(decompressor, packet, packet_size,
                                        baseline, size, back, size, &back_size)
            : tarnwick_decompress(decompressor, packet, packet_size, back, size,
                                  &back_size);
  CHECK(status == TARNWICK_OK);
  CHECK(back_size == size && memcmp(back, state, size) == 0);

  /* One byte short on either side: nothing else wrong, and said so. */
  if (size > 0) {
    /* Skipped for the empty state, where size - 1 would wrap to the largest size_t instead of
       being one byte short. */
    CHECK_FAILS(delta ? tarnwick_decompress_delta(decompressor, packet,
                                                  packet_size, baseline, size,
                                                  back, size - 1, &back_size)
                      : tarnwick_decompress(decompressor, packet, packet_size,
                                            back, size - 1, &back_size),
                TARNWICK_BUFFER_TOO_SMALL, "state packet buffer too small");
  }
  /* back_size is lent as the packet size output on purpose: it still holds the size from the
     decoding above, so the check after this can tell whether the failed call wrote to it. The
     packet's contents are not needed any more at this point. */
  CHECK_FAILS(
      delta ? tarnwick_compress_delta(compressor, state, size, baseline, size,
                                      packet, packet_size - 1, &back_size)
            : tarnwick_compress(compressor, state, size, packet,
                                packet_size - 1, &back_size),
      TARNWICK_BUFFER_TOO_SMALL, "state packet buffer too small");
  CHECK(back_size == size);
  free(packet);
  free(back);
  free(baseline);
  free(state);
}

/* One compressor and one decompressor serve all the round trips, including the calls that fail
   inside them, so a failure that left something behind would break a later trip. Argument checks
   and the lifetime of the dictionary follow. */
static void test_packets(void) {
  static const unsigned char raw[] = "raw content that the states never hold";
  /* From empty and a single byte, through one whole 64-byte period of make_state, up to 4096,
     which is exactly the limit the decompressor below is created with. */
  static const size_t sizes[] = {0, 1, 64, 700, 4096};
  tarnwick_dictionary* dictionary = NULL;
  tarnwick_compressor* compressor = NULL;
  tarnwick_decompressor* decompressor = NULL;
  tarnwick_decompressor* small = NULL;
  unsigned char state[100], packet[200], back[100];
  size_t i, packet_size = 0, back_size = 0, bound = 0;
  int delta;

  CHECK(tarnwick_dictionary_create(raw, sizeof raw, 3, &dictionary) ==
        TARNWICK_OK);
  CHECK(tarnwick_compressor_create(dictionary, &compressor) == TARNWICK_OK);
  CHECK(tarnwick_decompressor_create(dictionary, 4096, &decompressor) ==
        TARNWICK_OK);
  /* A limit one byte under the 100-byte state sent below, so the state is refused by the narrowest
     margin. */
  CHECK(tarnwick_decompressor_create(dictionary, 99, &small) == TARNWICK_OK);
  CHECK(tarnwick_decompressor_max_state_size(decompressor) == 4096);
  CHECK(tarnwick_decompressor_max_state_size(NULL) == 0);

  for (delta = 0; delta < 2; ++delta) {
    for (i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
      round_trip(compressor, decompressor, sizes[i], delta);
    }
  }

  make_state(state, sizeof state, 1);
  CHECK(tarnwick_compress(compressor, state, sizeof state, packet,
                          sizeof packet, &packet_size) == TARNWICK_OK);
  /* The output buffer has room for all 100 bytes, so the refusal comes from the decompressor's own
     limit. It is a plain error with its own message, not the status for a buffer that is too
     small. */
  CHECK_FAILS(tarnwick_decompress(small, packet, packet_size, back, sizeof back,
                                  &back_size),
              TARNWICK_ERROR, "state packet too large");
  /* A packet of no bytes is corrupt, not an empty state: an empty state still compresses to a
     packet of some length. */
  CHECK(tarnwick_decompress(decompressor, packet, 0, back, sizeof back,
                            &back_size) == TARNWICK_ERROR);
  CHECK(starts_with(tarnwick_last_error(), "corrupt state packet: "));
  CHECK(tarnwick_max_packet_size(0, &bound) == TARNWICK_OK && bound > 0);
  /* The largest size must be reported as an error and not wrap around to a small bound that a
     caller would then allocate. */
  CHECK(tarnwick_max_packet_size(SIZE_MAX, &bound) == TARNWICK_ERROR);
  CHECK(
      starts_with(tarnwick_last_error(), "state packet compression failed: "));

  /* Null arguments, each named, in the order of the parameters. */
  CHECK_FAILS(tarnwick_compressor_create(NULL, &compressor),
              TARNWICK_INVALID_ARGUMENT, "null argument: dictionary");
  CHECK_FAILS(tarnwick_compressor_create(dictionary, NULL),
              TARNWICK_INVALID_ARGUMENT, "null argument: out");
  CHECK_FAILS(tarnwick_decompressor_create(dictionary, 1, NULL),
              TARNWICK_INVALID_ARGUMENT, "null argument: out");
  /* The out argument is the live decompressor, used again further down and freed at the end, so
     the refused call must leave the handle as it was. */
  CHECK_FAILS(tarnwick_decompressor_create(NULL, 1, &decompressor),
              TARNWICK_INVALID_ARGUMENT, "null argument: dictionary");
  CHECK_FAILS(tarnwick_max_packet_size(1, NULL), TARNWICK_INVALID_ARGUMENT,
              "null argument: size");
  /* The sizes in these calls are 1 and not 0, since a null pointer of size 0 is allowed. A
     capacity of 1 would hardly hold a packet, but the null argument is what gets reported. */
  CHECK_FAILS(tarnwick_compress(NULL, state, 1, packet, 1, &packet_size),
              TARNWICK_INVALID_ARGUMENT, "null argument: compressor");
  CHECK_FAILS(tarnwick_compress(compressor, NULL, 1, packet, 1, &packet_size),
              TARNWICK_INVALID_ARGUMENT, "null argument: state");
  CHECK_FAILS(tarnwick_compress(compressor, state, 1, NULL, 1, &packet_size),
              TARNWICK_INVALID_ARGUMENT, "null argument: packet");
  CHECK_FAILS(tarnwick_compress(compressor, state, 1, packet, 1, NULL),
              TARNWICK_INVALID_ARGUMENT, "null argument: packet_size");
  CHECK_FAILS(tarnwick_compress_delta(compressor, state, 1, NULL, 1, packet, 1,
                                      &packet_size),
              TARNWICK_INVALID_ARGUMENT, "null argument: baseline");
  CHECK_FAILS(tarnwick_decompress(NULL, packet, 1, back, 1, &back_size),
              TARNWICK_INVALID_ARGUMENT, "null argument: decompressor");
  CHECK_FAILS(tarnwick_decompress(decompressor, NULL, 1, back, 1, &back_size),
              TARNWICK_INVALID_ARGUMENT, "null argument: packet");
  CHECK_FAILS(tarnwick_decompress(decompressor, packet, 1, NULL, 1, &back_size),
              TARNWICK_INVALID_ARGUMENT, "null argument: state");
  CHECK_FAILS(tarnwick_decompress(decompressor, packet, 1, back, 1, NULL),
              TARNWICK_INVALID_ARGUMENT, "null argument: state_size");
  CHECK_FAILS(tarnwick_decompress_delta(decompressor, packet, 1, NULL, 1, back,
                                        1, &back_size),
              TARNWICK_INVALID_ARGUMENT, "null argument: baseline");
  /* A null pointer of 0 bytes is a buffer like any other. */
  CHECK(tarnwick_compress(compressor, NULL, 0, packet, sizeof packet,
                          &packet_size) == TARNWICK_OK);
  /* The output may be null as well when its capacity is 0, and the call still reports the size it
     decoded. */
  CHECK(tarnwick_decompress(decompressor, packet, packet_size, NULL, 0,
                            &back_size) == TARNWICK_OK &&
        back_size == 0);

  /* Everything made from it keeps the dictionary alive. */
  tarnwick_dictionary_free(dictionary);
  /* A new state after the caller's handle was freed makes both objects use the dictionary again,
     so a dictionary released too early would show up here. */
  make_state(state, sizeof state, 2);
  CHECK(tarnwick_compress(compressor, state, sizeof state, packet,
                          sizeof packet, &packet_size) == TARNWICK_OK);
  CHECK(tarnwick_decompress(decompressor, packet, packet_size, back,
                            sizeof back, &back_size) == TARNWICK_OK);
  CHECK(back_size == sizeof state && memcmp(back, state, sizeof state) == 0);

  tarnwick_compressor_free(NULL);
  tarnwick_decompressor_free(NULL);
  tarnwick_decompressor_free(small);
  tarnwick_decompressor_free(decompressor);
  tarnwick_compressor_free(compressor);
}

/* Every truncation and every single-byte change of a plain and a delta
 * packet: a status and never a write past the capacity (ASan and valgrind
 * watch the rest). */
static void test_hostile_packets(void) {
  /* SIZE is the state size, the decompressor's limit and the capacity all at once. GUARD bytes
     follow the capacity in the output buffer to catch a write beyond it. */
  enum { SIZE = 300, GUARD = 16 };
  tarnwick_dictionary* dictionary = NULL;
  tarnwick_compressor* compressor = NULL;
  tarnwick_decompressor* decompressor = NULL;
  unsigned char state[SIZE], baseline[SIZE], packet[SIZE + 64];
  unsigned char damaged[SIZE + 64], back[SIZE + GUARD];
  size_t packet_size = 0, back_size = 0, at, cut, g;
  int delta, refused = 0;
  tarnwick_status status;

  CHECK(tarnwick_dictionary_create(NULL, 0, 3, &dictionary) == TARNWICK_OK);
  CHECK(tarnwick_compressor_create(dictionary, &compressor) == TARNWICK_OK);
  CHECK(tarnwick_decompressor_create(dictionary, SIZE, &decompressor) ==
        TARNWICK_OK);
  /* The caller's handle can go as soon as the compressor and decompressor exist, as both keep the
     dictionary alive. */
  tarnwick_dictionary_free(dictionary);
  make_state(state, SIZE, 9);
  make_state(baseline, SIZE, 8);

  for (delta = 0; delta < 2; ++delta) {
    status =
        delta ? tarnwick_compress_delta(compressor, state, SIZE, baseline, SIZE,
                                        packet, sizeof packet, &packet_size)
              : tarnwick_compress(compressor, state, SIZE, packet,
                                  sizeof packet, &packet_size);
    CHECK(status == TARNWICK_OK);
    /* One counter covers both kinds of damage. For a packet of 40 bytes, 0 to 39 cut it to that
       many bytes, 40 to 294 change byte 0 in its 255 possible ways, 295 starts on byte 1, and so
       on. */
    for (at = 0; at <= packet_size * 256; ++at) {
      cut = at < packet_size ? at : packet_size;
      /* Each pass starts from the intact packet, so exactly one kind of damage is present at a
         time and does not pile up. */
      memcpy(damaged, packet, packet_size);
      if (at >= packet_size) {
        /* The quotient by 255 picks the byte and the remainder plus 1 the mask, which runs from 1
           to 255 and so changes the byte every time. The outer remainder keeps the index inside
           the packet: with 40 bytes, the last count of 10240 gives 10200 / 255 = 40, which wraps
           to byte 0. */
        damaged[(at - packet_size) / 255 % packet_size] ^=
            (unsigned char)((at - packet_size) % 255 + 1);
        cut = packet_size;
      }
      /* Rewritten before every call, so a guard byte that is found changed points to the call just
         made. */
      memset(back + SIZE, 0xA5, GUARD);
      status = delta ? tarnwick_decompress_delta(decompressor, damaged, cut,
                                                 baseline, SIZE, back, SIZE,
                                                 &back_size)
                     : tarnwick_decompress(decompressor, damaged, cut, back,
                                           SIZE, &back_size);
      /* A buffer that is too small is not an accepted answer: the capacity equals the
         decompressor's limit, so a state beyond it has to be refused as too large. Success is
         accepted, as a changed packet may still decode, and its contents are then not compared. */
      CHECK(status == TARNWICK_OK || status == TARNWICK_ERROR);
      if (status == TARNWICK_ERROR) {
        ++refused;
        CHECK(starts_with(tarnwick_last_error(), "corrupt state packet: ") ||
              strcmp(tarnwick_last_error(), "state packet too large") == 0);
      } else {
        CHECK(back_size <= SIZE);
      }
      for (g = 0; g < GUARD; ++g) CHECK(back[SIZE + g] == 0xA5);
    }
  }
  /* Without this the loop would also pass if every damaged packet were accepted. */
  CHECK(refused > 0);
  tarnwick_decompressor_free(decompressor);
  tarnwick_compressor_free(compressor);
}

/* Runs a sender and a receiver in step for 40 ticks, keeping all states and packets. The second
   receiver sees none of them at first, so the kept packets can later be replayed to it as to a
   client that missed the start. */
static void test_streams(void) {
  enum { SIZE = 500, TICKS = 40, LAG = 3 };
  tarnwick_dictionary* dictionary = NULL;
  tarnwick_stream_sender* sender = NULL;
  tarnwick_stream_receiver* receiver = NULL;
  tarnwick_stream_receiver* late = NULL;
  unsigned char states[TICKS][SIZE], back[SIZE + 16];
  unsigned char packets[TICKS][SIZE + 80], damaged[SIZE + 80];
  size_t sizes[TICKS], bound = 0, plain_bound = 0, size = 0, at;
  /* The 99 is a marker: asking for an acknowledgement before anything was received must leave it
     in place. */
  uint64_t sequence = 99, acked = 0;
  const void* view = NULL;
  unsigned tick;
  tarnwick_status status;

  CHECK(tarnwick_dictionary_create(NULL, 0, 3, &dictionary) == TARNWICK_OK);
  CHECK(tarnwick_stream_sender_create(dictionary, 8, &sender) == TARNWICK_OK);
  CHECK(tarnwick_stream_receiver_create(dictionary, SIZE, 8, &receiver) ==
        TARNWICK_OK);
  CHECK(tarnwick_stream_receiver_create(dictionary, SIZE, 8, &late) ==
        TARNWICK_OK);
  tarnwick_dictionary_free(dictionary);
  CHECK(tarnwick_stream_max_packet_size(SIZE, &bound) == TARNWICK_OK);
  CHECK(tarnwick_max_packet_size(SIZE, &plain_bound) == TARNWICK_OK);
  /* A stream packet needs up to 14 bytes more than a plain packet of the same state. The second
     half makes sure that the rows of packets can take the bound that is passed as their capacity
     below. */
  CHECK(bound == plain_bound + 14 && bound <= sizeof packets[0]);
  /* Having nothing to acknowledge is reported as the end status and not as an error, and the
     output stays untouched. */
  CHECK(tarnwick_stream_acknowledgement(receiver, &sequence) == TARNWICK_END &&
        sequence == 99);

  /* Acknowledgements LAG ticks late: every state after the first LAG goes
   * as a delta packet, and each decodes to the state sent. */
  for (tick = 0; tick < TICKS; ++tick) {
    make_state(states[tick], SIZE, tick);
    /* Sequence numbers start at 0 and go up by one with each successful send, which lets the test
       use the tick itself as the expected number. */
    CHECK(tarnwick_stream_sender_next_sequence(sender) == tick);
    CHECK(tarnwick_stream_send(sender, states[tick], SIZE, packets[tick], bound,
                               &sizes[tick]) == TARNWICK_OK);
    CHECK(tarnwick_stream_receive(receiver, packets[tick], sizes[tick], back,
                                  SIZE, &size, &sequence) == TARNWICK_OK);
    CHECK(sequence == tick && size == SIZE &&
          memcmp(back, states[tick], SIZE) == 0);
    CHECK(tarnwick_stream_acknowledgement(receiver, &acked) == TARNWICK_OK &&
          acked == tick);
    CHECK(tarnwick_stream_receiver_holds(receiver, tick) == 1);
    /* Runs after the send, so tick 3 acknowledges state 0 and tick 4 is the first send that can
       build on it. By the send of tick 39 the newest acknowledged state is 35, one the second
       receiver has not seen. */
    if (tick >= LAG) tarnwick_stream_acknowledge(sender, tick - LAG);
  }
  CHECK(sizes[TICKS - 1] < sizes[0]); /* a delta, smaller than the plain */
  CHECK(tarnwick_stream_receiver_holds(receiver, 0) == 0); /* evicted */

  /* The last packet again, without a copy: the state where the receiver
   * keeps it, under its number. */
  CHECK(tarnwick_stream_receive_view(receiver, packets[TICKS - 1],
                                     sizes[TICKS - 1], &view, &size,
                                     &sequence) == TARNWICK_OK);
  /* The view points into the receiver's own memory, so it is compared right away, before the
     receiver is used again. A packet that was received before is accepted a second time. */
  CHECK(sequence == TICKS - 1 && size == SIZE &&
        memcmp(view, states[TICKS - 1], SIZE) == 0);
  CHECK_FAILS(
      tarnwick_stream_receive_view(late, packets[TICKS - 1], sizes[TICKS - 1],
                                   &view, &size, &sequence),
      TARNWICK_UNKNOWN_BASELINE, "unknown state stream baseline");
  CHECK_FAILS(
      tarnwick_stream_receive_view(receiver, NULL, 1, &view, &size, &sequence),
      TARNWICK_INVALID_ARGUMENT, "null argument: packet");
  /* A length of 1 is enough here, because the null argument is reported without the packet being
     judged. */
  CHECK_FAILS(tarnwick_stream_receive_view(receiver, packets[0], 1, NULL, &size,
                                           &sequence),
              TARNWICK_INVALID_ARGUMENT, "null argument: state");

  /* A receiver that missed the baseline refuses the delta, and says so,
   * writing no output argument. */
  sequence = 77;
  /* Two different markers, so the check after the refusal notices a write to either output. */
  size = 78;
  CHECK_FAILS(
      tarnwick_stream_receive(late, packets[TICKS - 1], sizes[TICKS - 1], back,
                              SIZE, &size, &sequence),
      TARNWICK_UNKNOWN_BASELINE, "unknown state stream baseline");
  CHECK(sequence == 77 && size == 78);
  /* The refusals above do not spoil the receiver: the first packet was sent before any
     acknowledgement, needs no baseline and is taken. */
  CHECK(tarnwick_stream_receive(late, packets[0], sizes[0], back, SIZE, &size,
                                &sequence) == TARNWICK_OK &&
        sequence == 0);
  /* The same packet again, with room for one byte less than its state. */
  CHECK_FAILS(tarnwick_stream_receive(late, packets[0], sizes[0], back,
                                      SIZE - 1, &size, &sequence),
              TARNWICK_BUFFER_TOO_SMALL, "state packet buffer too small");
  /* The stream has its own header and its own message for a damaged one, distinct from the
     messages for a corrupt state packet. */
  CHECK_FAILS(tarnwick_stream_receive(late, packets[0], 0, back, SIZE, &size,
                                      &sequence),
              TARNWICK_ERROR, "corrupt state stream packet: truncated header");

  /* A packet that does not fit changes nothing: the next send numbers the
   * same state the same. */
  CHECK_FAILS(tarnwick_stream_send(sender, states[0], SIZE, damaged, 3, &size),
              TARNWICK_BUFFER_TOO_SMALL, "state packet buffer too small");
  /* The failed send used up no number. Had it done so, the receiver would see a gap for a packet
     that was never produced. */
  CHECK(tarnwick_stream_sender_next_sequence(sender) == TICKS);
  CHECK(tarnwick_stream_send(sender, states[0], SIZE, damaged, bound, &size) ==
        TARNWICK_OK);
  /* size goes in by value as the packet's length and is written through the pointer as the state's
     size, so the length is gone after the call. */
  CHECK(tarnwick_stream_receive(receiver, damaged, size, back, SIZE, &size,
                                &sequence) == TARNWICK_OK &&
        sequence == TICKS && memcmp(back, states[0], SIZE) == 0);

  /* Every truncation and single-byte change of the last delta packet. */
  for (at = 0; at < sizes[TICKS - 1] * 9; ++at) {
    /* With n the packet's length, the first n passes cut it to 0, 1 and so on up to n - 1 bytes;
       later passes keep the full length. The length is set anew in each pass because the receive
       call may overwrite it. */
    size = at < sizes[TICKS - 1] ? at : sizes[TICKS - 1];
    memcpy(damaged, packets[TICKS - 1], sizes[TICKS - 1]);
    if (at >= sizes[TICKS - 1]) {
      damaged[at / 9 % sizes[TICKS - 1]] ^= (unsigned char)(1u << (at % 8));
    }
    memset(back + SIZE, 0x5A, 16);
    /* The receiver is shared by all passes and may accept some of the damaged packets, so its
       contents are unknown after the loop. The checks that follow use it for argument errors
       alone. */
    status = tarnwick_stream_receive(receiver, damaged, size, back, SIZE, &size,
                                     &sequence);
    /* Besides success and corruption, an unknown baseline is a fair answer here, since damage can
       make a packet refer to a state the receiver does not hold. */
    CHECK(status == TARNWICK_OK || status == TARNWICK_ERROR ||
          status == TARNWICK_UNKNOWN_BASELINE);
    CHECK(status != TARNWICK_OK || size <= SIZE);
    CHECK(back[SIZE] == 0x5A && back[SIZE + 15] == 0x5A);
  }

  /* The live sender is passed as the out argument and is used again below, so this also relies on
     a refused create leaving the handle alone. */
  CHECK_FAILS(tarnwick_stream_sender_create(NULL, 1, &sender),
              TARNWICK_INVALID_ARGUMENT, "null argument: dictionary");
  CHECK_FAILS(tarnwick_stream_receiver_create(NULL, 1, 1, &receiver),
              TARNWICK_INVALID_ARGUMENT, "null argument: dictionary");
  CHECK_FAILS(tarnwick_stream_max_packet_size(1, NULL),
              TARNWICK_INVALID_ARGUMENT, "null argument: size");
  CHECK_FAILS(tarnwick_stream_send(NULL, states[0], 1, damaged, 1, &size),
              TARNWICK_INVALID_ARGUMENT, "null argument: sender");
  CHECK_FAILS(tarnwick_stream_send(sender, NULL, 1, damaged, 1, &size),
              TARNWICK_INVALID_ARGUMENT, "null argument: state");
  CHECK_FAILS(tarnwick_stream_send(sender, states[0], 1, NULL, 1, &size),
              TARNWICK_INVALID_ARGUMENT, "null argument: packet");
  CHECK_FAILS(tarnwick_stream_send(sender, states[0], 1, damaged, 1, NULL),
              TARNWICK_INVALID_ARGUMENT, "null argument: packet_size");
  CHECK_FAILS(
      tarnwick_stream_receive(NULL, damaged, 1, back, 1, &size, &sequence),
      TARNWICK_INVALID_ARGUMENT, "null argument: receiver");
  CHECK_FAILS(
      tarnwick_stream_receive(receiver, NULL, 1, back, 1, &size, &sequence),
      TARNWICK_INVALID_ARGUMENT, "null argument: packet");
  CHECK_FAILS(
      tarnwick_stream_receive(receiver, damaged, 1, NULL, 1, &size, &sequence),
      TARNWICK_INVALID_ARGUMENT, "null argument: state");
  CHECK_FAILS(
      tarnwick_stream_receive(receiver, damaged, 1, back, 1, NULL, &sequence),
      TARNWICK_INVALID_ARGUMENT, "null argument: state_size");
  CHECK_FAILS(
      tarnwick_stream_receive(receiver, damaged, 1, back, 1, &size, NULL),
      TARNWICK_INVALID_ARGUMENT, "null argument: sequence");
  CHECK_FAILS(tarnwick_stream_acknowledgement(NULL, &sequence),
              TARNWICK_INVALID_ARGUMENT, "null argument: receiver");
  CHECK_FAILS(tarnwick_stream_acknowledgement(receiver, NULL),
              TARNWICK_INVALID_ARGUMENT, "null argument: sequence");
  /* Calls that return no status ignore a null handle, and the queries answer 0 for it. This
     acknowledge passes if it merely returns. */
  tarnwick_stream_acknowledge(NULL, 1);
  CHECK(tarnwick_stream_sender_next_sequence(NULL) == 0);
  CHECK(tarnwick_stream_receiver_holds(NULL, 0) == 0);

  tarnwick_stream_sender_free(NULL);
  tarnwick_stream_receiver_free(NULL);
  tarnwick_stream_receiver_free(late);
  tarnwick_stream_receiver_free(receiver);
  tarnwick_stream_sender_free(sender);
}

/* A server of three clients, one of whose acknowledgements lag as another's
 * do: each client's packets are those of a stream sender of its own fed the
 * same, and decode; the two clients of one lag share a packet. */
static void test_stream_servers(void) {
  enum { SIZE = 300, TICKS = 30, CLIENTS = 3 };
  /* Clients 1 and 2 share a lag, so they acknowledge the same states and can be served the same
     packet, while client 0 needs another one. */
  static const unsigned lags[CLIENTS] = {1, 2, 2};
  tarnwick_dictionary* dictionary = NULL;
  tarnwick_stream_server* server = NULL;
  tarnwick_stream_sender* senders[CLIENTS] = {NULL, NULL, NULL};
  tarnwick_stream_receiver* receivers[CLIENTS] = {NULL, NULL, NULL};
  uint64_t clients[CLIENTS], acks[CLIENTS][TICKS], gone = 0, sequence = 0;
  unsigned char state[SIZE], back[SIZE], packet[SIZE + 80], own[SIZE + 80];
  /* The 77 is a marker for the serve call made before anything is published, which must fail
     without writing a size. */
  size_t size = 77, own_size = 0, back_size = 0, bound = 0;
  unsigned tick, k;

  CHECK(tarnwick_dictionary_create(NULL, 0, 3, &dictionary) == TARNWICK_OK);
  CHECK(tarnwick_stream_server_create(dictionary, 8, &server) == TARNWICK_OK);
  CHECK(tarnwick_stream_max_packet_size(SIZE, &bound) == TARNWICK_OK &&
        bound <= sizeof packet);
  for (k = 0; k < CLIENTS; ++k) {
    CHECK(tarnwick_stream_server_add_client(server, &clients[k]) ==
          TARNWICK_OK);
    CHECK(tarnwick_stream_sender_create(dictionary, 8, &senders[k]) ==
          TARNWICK_OK);
    CHECK(tarnwick_stream_receiver_create(dictionary, SIZE, 8, &receivers[k]) ==
          TARNWICK_OK);
  }
  tarnwick_dictionary_free(dictionary);
  /* The numbers of clients are handed out by the server. Serving and acknowledging go by them, so
     clients must not share one. */
  CHECK(clients[0] != clients[1] && clients[1] != clients[2]);
  CHECK(tarnwick_stream_server_clients(server) == CLIENTS);
  CHECK_FAILS(
      tarnwick_stream_server_serve(server, clients[0], packet, bound, &size),
      TARNWICK_ERROR, "no state stream state published");
  CHECK(size == 77);

  for (tick = 0; tick < TICKS; ++tick) {
    make_state(state, SIZE, tick);
    CHECK(tarnwick_stream_server_next_sequence(server) == tick);
    CHECK(tarnwick_stream_server_publish(server, state, SIZE) == TARNWICK_OK);
    /* Preparing is done on the last tick alone, so the same comparisons cover packets served with
       and without it: the bytes must not depend on it. */
    if (tick == TICKS - 1) {
      CHECK(tarnwick_stream_server_prepare(server) == TARNWICK_OK);
    }
    for (k = 0; k < CLIENTS; ++k) {
      /* The client's own sender goes first because its packet is the reference: its length sets
         both the capacity that is one byte short and the exact one below. */
      CHECK(tarnwick_stream_send(senders[k], state, SIZE, own, sizeof own,
                                 &own_size) == TARNWICK_OK);
      /* One byte short changes nothing; the exact size fits. */
      CHECK_FAILS(tarnwick_stream_server_serve(server, clients[k], packet,
                                               own_size - 1, &size),
                  TARNWICK_BUFFER_TOO_SMALL, "state packet buffer too small");
      CHECK(tarnwick_stream_server_serve(server, clients[k], packet, own_size,
                                         &size) == TARNWICK_OK);
      /* Byte for byte the same as from a separate sender with the same acknowledgements, so
         sharing work between clients must not show in what they receive. */
      CHECK(size == own_size && memcmp(packet, own, size) == 0);
      CHECK(tarnwick_stream_receive(receivers[k], packet, size, back, SIZE,
                                    &back_size, &sequence) == TARNWICK_OK);
      CHECK(sequence == tick && back_size == SIZE &&
            memcmp(back, state, SIZE) == 0);
      CHECK(tarnwick_stream_acknowledgement(receivers[k], &acks[k][tick]) ==
            TARNWICK_OK);
      /* Acknowledgements are taken after serving. At tick 2 client 0 acknowledges state 1 and the
         other two state 0, so at tick 3 the server builds on two different states, which is where
         the expected count of two packets begins. Server and reference sender have to be told the
         same number, or their packets would part. */
      if (tick >= lags[k]) {
        tarnwick_stream_server_acknowledge(server, clients[k],
                                           acks[k][tick - lags[k]]);
        tarnwick_stream_acknowledge(senders[k], acks[k][tick - lags[k]]);
      }
    }
    /* Once every client has acknowledged: one packet per lag. */
    if (tick > 2) CHECK(tarnwick_stream_server_packets(server) == 2);
  }

  gone = clients[2];
  tarnwick_stream_server_remove_client(server, gone);
  /* Removing a client that is already gone changes nothing; the count below drops by one, not two. */
  tarnwick_stream_server_remove_client(server, gone);
  CHECK(tarnwick_stream_server_has_client(server, gone) == 0);
  CHECK(tarnwick_stream_server_has_client(server, clients[0]) == 1);
  CHECK(tarnwick_stream_server_clients(server) == CLIENTS - 1);
  /* An acknowledgement from a removed client is ignored, as one may still arrive after the client
     has left. Serving it is an error instead, since no packet can be produced. */
  tarnwick_stream_server_acknowledge(server, gone, 3);
  CHECK_FAILS(tarnwick_stream_server_serve(server, gone, packet, bound, &size),
              TARNWICK_ERROR, "unknown state stream client");
  CHECK(tarnwick_stream_server_add_client(server, &clients[2]) == TARNWICK_OK);
  /* The new client gets a number of its own and not the freed one, so a late call with the old
     number cannot reach it. */
  CHECK(clients[2] != gone && tarnwick_stream_server_clients(server) == 3);

  CHECK_FAILS(tarnwick_stream_server_create(NULL, 8, &server),
              TARNWICK_INVALID_ARGUMENT, "null argument: dictionary");
  CHECK_FAILS(tarnwick_stream_server_add_client(server, NULL),
              TARNWICK_INVALID_ARGUMENT, "null argument: client");
  CHECK_FAILS(tarnwick_stream_server_publish(NULL, state, SIZE),
              TARNWICK_INVALID_ARGUMENT, "null argument: server");
  /* Refused because the size is not 0. It takes no sequence number either, as the empty state
     published below still gets number 30. */
  CHECK_FAILS(tarnwick_stream_server_publish(server, NULL, SIZE),
              TARNWICK_INVALID_ARGUMENT, "null argument: state");
  CHECK_FAILS(
      tarnwick_stream_server_serve(server, clients[0], NULL, bound, &size),
      TARNWICK_INVALID_ARGUMENT, "null argument: packet");
  CHECK_FAILS(
      tarnwick_stream_server_serve(server, clients[0], packet, bound, NULL),
      TARNWICK_INVALID_ARGUMENT, "null argument: packet_size");
  CHECK_FAILS(tarnwick_stream_server_prepare(NULL), TARNWICK_INVALID_ARGUMENT,
              "null argument: server");
  /* An empty state, as a null pointer of size 0. */
  CHECK(tarnwick_stream_server_publish(server, NULL, 0) == TARNWICK_OK);
  CHECK(tarnwick_stream_server_serve(server, clients[0], packet, bound,
                                     &size) == TARNWICK_OK);
  /* The empty state arrives as a state of size 0 under the next number after ticks 0 to 29, so it
     counts as a state like the others. */
  CHECK(tarnwick_stream_receive(receivers[0], packet, size, back, SIZE,
                                &back_size, &sequence) == TARNWICK_OK &&
        back_size == 0 && sequence == TICKS);
  CHECK(tarnwick_stream_server_next_sequence(NULL) == 0 &&
        tarnwick_stream_server_clients(NULL) == 0 &&
        tarnwick_stream_server_packets(NULL) == 0 &&
        tarnwick_stream_server_has_client(NULL, clients[0]) == 0);
  /* Neither call returns a status; coming back from a null server is the whole check. */
  tarnwick_stream_server_acknowledge(NULL, clients[0], 0);
  tarnwick_stream_server_remove_client(NULL, clients[0]);

  for (k = 0; k < CLIENTS; ++k) {
    tarnwick_stream_sender_free(senders[k]);
    tarnwick_stream_receiver_free(receivers[k]);
  }
  tarnwick_stream_server_free(NULL);
  tarnwick_stream_server_free(server);
}

/* A sender's and a server's delta level, the kinds of their packets, a
 * request for a plain packet, a receiver that needs one, and one that holds
 * another dictionary. */
static void test_stream_options(void) {
  enum { SIZE = 300 };
  tarnwick_dictionary* dictionary = NULL;
  tarnwick_dictionary* other = NULL;
  tarnwick_stream_sender* sender = NULL;
  tarnwick_stream_sender* standard = NULL;
  tarnwick_stream_server* server = NULL;
  tarnwick_stream_receiver* receiver = NULL;
  tarnwick_stream_receiver* fresh = NULL;
  tarnwick_stream_receiver* stranger = NULL;
  unsigned char state[SIZE], back[SIZE], packet[SIZE + 64], served[SIZE + 64];
  unsigned char raw[64];
  size_t size = 0, served_size = 0, back_size = 0;
  uint64_t sequence = 0, client = 0;
  tarnwick_stream_kind kind = TARNWICK_STREAM_DELTA;
  unsigned tick;

  memset(raw, 'r', sizeof raw);
  CHECK(tarnwick_dictionary_create(NULL, 0, 3, &dictionary) == TARNWICK_OK);
  CHECK(tarnwick_dictionary_create(raw, sizeof raw, 3, &other) == TARNWICK_OK);
  /* Level 100 is out of range and the handle starts out null, so the check after it shows that a
     failed create leaves nothing to free. */
  CHECK_FAILS(
      tarnwick_stream_sender_create_with_level(dictionary, 8, 100, &sender),
      TARNWICK_ERROR, "compression level out of range: 100");
  CHECK(sender == NULL);
  CHECK_FAILS(
      tarnwick_stream_server_create_with_level(dictionary, 8, 100, &server),
      TARNWICK_ERROR, "compression level out of range: 100");
  CHECK(server == NULL);
  CHECK_FAILS(tarnwick_stream_sender_create_with_level(NULL, 8, 1, &sender),
              TARNWICK_INVALID_ARGUMENT, "null argument: dictionary");
  CHECK(tarnwick_stream_sender_create_with_level(dictionary, 8, 1, &sender) ==
        TARNWICK_OK);
  CHECK(tarnwick_stream_server_create_with_level(dictionary, 8, 1, &server) ==
        TARNWICK_OK);
  CHECK(tarnwick_stream_sender_create(dictionary, 8, &standard) == TARNWICK_OK);
  CHECK(tarnwick_stream_receiver_create(dictionary, SIZE, 8, &receiver) ==
        TARNWICK_OK);
  CHECK(tarnwick_stream_receiver_create(dictionary, SIZE, 8, &fresh) ==
        TARNWICK_OK);
  CHECK(tarnwick_stream_receiver_create(other, SIZE, 8, &stranger) ==
        TARNWICK_OK);
  CHECK(tarnwick_stream_sender_delta_level(sender) == 1);
  /* A sender made without a level must report the public default constant. It sends nothing in
     this test and exists for this comparison. */
  CHECK(tarnwick_stream_sender_delta_level(standard) ==
        TARNWICK_STREAM_DEFAULT_DELTA_LEVEL);
  CHECK(tarnwick_stream_sender_delta_level(NULL) == 0);
  CHECK(tarnwick_stream_server_add_client(server, &client) == TARNWICK_OK);

  /* The same state from tick 4 on: patches of the header alone, but where
   * a plain packet is asked for. The server of level 1 sends what the
   * sender of level 1 does. */
  for (tick = 0; tick < 10; ++tick) {
    /* Ticks 0 to 3 each have a state of their own and ticks 4 to 9 share one. Every tick is
       acknowledged at its end, so tick 5 is the first to be sent against a baseline equal to its
       state. */
    make_state(state, SIZE, tick < 4 ? tick : 4);
    /* Asked of the sender and the server alike, or their packets would differ at this tick. The
       request holds for one packet: tick 8 is expected to be a patch again. */
    if (tick == 7) {
      tarnwick_stream_request_plain(sender);
      tarnwick_stream_server_request_plain(server, client);
    }
    CHECK(tarnwick_stream_send(sender, state, SIZE, packet, sizeof packet,
                               &size) == TARNWICK_OK);
    CHECK(tarnwick_stream_server_publish(server, state, SIZE) == TARNWICK_OK);
    CHECK(tarnwick_stream_server_serve(server, client, served, sizeof served,
                                       &served_size) == TARNWICK_OK);
    /* The single client acknowledges just what the sender is told, and both were created with
       level 1, so the packets must match in every byte. */
    CHECK(served_size == size && memcmp(served, packet, size) == 0);
    CHECK(tarnwick_stream_receive(receiver, packet, size, back, SIZE,
                                  &back_size, &sequence) == TARNWICK_OK &&
          sequence == tick && memcmp(back, state, SIZE) == 0);
    CHECK(tarnwick_stream_packet_kind(packet, size, &kind) == TARNWICK_OK);
    /* Tick 0 has no acknowledged state to build on and tick 7 was asked to be plain; all other
       ticks must build on a baseline. */
    if (tick == 0 || tick == 7) {
      CHECK(kind == TARNWICK_STREAM_PLAIN);
    } else if (tick > 4) {
      /* With nothing changed since the baseline, the packet is 3 bytes long however large the
         state is. */
      CHECK(kind == TARNWICK_STREAM_PATCH && size == 3);
    } else {
      /* For ticks 1 to 4 the state differs from the baseline, and the sender is free to choose
         either kind that uses one. */
      CHECK(kind != TARNWICK_STREAM_PLAIN);
    }
    tarnwick_stream_acknowledge(sender, sequence);
    tarnwick_stream_server_acknowledge(server, client, sequence);
  }
  tarnwick_stream_request_plain(NULL);
  tarnwick_stream_server_request_plain(NULL, client);
  /* One client was added, so this number belongs to nobody and the request has to be ignored. */
  tarnwick_stream_server_request_plain(server, client + 99);

  /* The header's kind, and its failures, leaving *kind alone. */
  kind = TARNWICK_STREAM_DELTA;
  CHECK_FAILS(tarnwick_stream_packet_kind(packet, 0, &kind), TARNWICK_ERROR,
              "corrupt state stream packet: truncated header");
  CHECK_FAILS(tarnwick_stream_packet_kind(NULL, 1, &kind),
              TARNWICK_INVALID_ARGUMENT, "null argument: packet");
  CHECK_FAILS(tarnwick_stream_packet_kind(packet, size, NULL),
              TARNWICK_INVALID_ARGUMENT, "null argument: kind");
  /* The loop left a patch in this variable, so it was set to another kind before the failing
     calls; still finding that kind shows they wrote nothing. */
  CHECK(kind == TARNWICK_STREAM_DELTA);

  /* A receiver that missed the baseline needs a plain packet; one of
   * another dictionary refuses the plain packet with a status of its own. */
  CHECK(tarnwick_stream_receiver_needs_plain(fresh) == 0);
  /* The packet is still the one from tick 9, which builds on a state that this receiver has not
     been given. */
  CHECK_FAILS(tarnwick_stream_receive(fresh, packet, size, back, SIZE,
                                      &back_size, &sequence),
              TARNWICK_UNKNOWN_BASELINE, "unknown state stream baseline");
  /* The refusal itself raises this flag, so a client can ask its server for a plain packet by
     polling it instead of tracking statuses. */
  CHECK(tarnwick_stream_receiver_needs_plain(fresh) == 1);
  CHECK(tarnwick_stream_receiver_needs_plain(NULL) == 0);
  /* Stands for the message a real client would send back: the flag was raised on the receiver's
     side, while the request is made on the sender's. */
  tarnwick_stream_request_plain(sender);
  CHECK(tarnwick_stream_send(sender, state, SIZE, packet, sizeof packet,
                             &size) == TARNWICK_OK);
  CHECK(tarnwick_stream_packet_kind(packet, size, &kind) == TARNWICK_OK &&
        kind == TARNWICK_STREAM_PLAIN);
  sequence = 12345;
  /* A plain packet needs no baseline, so the dictionary is the one thing that can be wrong here.
     The receiver tells it apart from corruption, which matters because asking for another packet
     would not help. */
  CHECK_FAILS(tarnwick_stream_receive(stranger, packet, size, back, SIZE,
                                      &back_size, &sequence),
              TARNWICK_WRONG_DICTIONARY,
              "state stream packet of another dictionary");
  CHECK(sequence == 12345);
  /* Sequence 10 follows the ten sends of ticks 0 to 9. Taking this packet also clears the need for
     a plain one, as the next check shows. */
  CHECK(tarnwick_stream_receive(fresh, packet, size, back, SIZE, &back_size,
                                &sequence) == TARNWICK_OK &&
        sequence == 10);
  CHECK(tarnwick_stream_receiver_needs_plain(fresh) == 0);

  tarnwick_stream_receiver_free(stranger);
  tarnwick_stream_receiver_free(fresh);
  tarnwick_stream_receiver_free(receiver);
  tarnwick_stream_sender_free(standard);
  tarnwick_stream_sender_free(sender);
  tarnwick_stream_server_free(server);
  tarnwick_dictionary_free(other);
  tarnwick_dictionary_free(dictionary);
}

/* Writes logs and reads them back in four conditions: closed properly, flushed but still open,
   filled with garbage, and not there at all. The argument checks of writer and reader follow. */
static void test_logs(void) {
  static const char* const samples[] = {
      "first sample", "", "tiny", "a sample of some length", "last sample"};
  /* Of the five samples the empty one alone is shorter than 3 bytes, so four must come back;
     "tiny" has 4 bytes and stays. */
  enum { COUNT = sizeof samples / sizeof samples[0], MIN = 3 };
  const char* path = scratch_file("state.log");
  const char* garbage_path = scratch_file("garbage.log");
  const char* unclosed_path = scratch_file("unclosed.log");
  const char* none_path = scratch_file("none.log");
  char expected[400];
  tarnwick_writer* writer = NULL;
  tarnwick_writer* unclosed = NULL;
  tarnwick_reader* reader = NULL;
  tarnwick_reader* untouched = (tarnwick_reader*)&failures;
  const void* sample = NULL;
  size_t size = 0;
  int i, read = 0;
  FILE* file;
  tarnwick_status status;

  CHECK(tarnwick_writer_create(&writer) == TARNWICK_OK);
  /* A Closed writer takes records and does nothing. */
  CHECK(tarnwick_writer_write(writer, "lost", 4) == TARNWICK_OK);
  CHECK(tarnwick_writer_flush(writer) == TARNWICK_OK);
  CHECK(tarnwick_writer_close(writer) == TARNWICK_OK);
  /* Writing, flushing and closing without an open succeeded above, but must not have created a
     file. */
  CHECK(access(path, F_OK) != 0);

  CHECK(tarnwick_writer_open(writer, path, MIN) == TARNWICK_OK);
  for (i = 0; i < COUNT; ++i) {
    /* A sample under the minimum is dropped without an error, so the caller cannot tell from the
       status that it was left out. */
    CHECK(tarnwick_writer_write(writer, samples[i], strlen(samples[i])) ==
          TARNWICK_OK);
  }
  CHECK(tarnwick_writer_flush(writer) == TARNWICK_OK);
  CHECK(tarnwick_writer_close(writer) == TARNWICK_OK);
  /* Closing twice is allowed; the second call finds the writer closed and succeeds. */
  CHECK(tarnwick_writer_close(writer) == TARNWICK_OK);

  /* Back in order, without the samples under the minimum. */
  CHECK(tarnwick_reader_open(path, &reader) == TARNWICK_OK);
  for (i = 0; i < COUNT; ++i) {
    /* Applies the writer's own rule to the list, so the samples expected here stay in step with
       what the log should hold. */
    if (strlen(samples[i]) < MIN) continue;
    status = tarnwick_reader_next(reader, &sample, &size);
    CHECK(status == TARNWICK_OK);
    /* After a failure the sample pointer and size are not to be relied on, so the loop stops
       before comparing them. */
    if (status != TARNWICK_OK) break;
    ++read;
    CHECK(size == strlen(samples[i]) && memcmp(sample, samples[i], size) == 0);
  }
  CHECK(read == COUNT - 1);
  CHECK(tarnwick_reader_next(reader, &sample, &size) == TARNWICK_END);
  /* The end is a lasting answer: reading on after it gives the end again. */
  CHECK(tarnwick_reader_next(reader, &sample, &size) == TARNWICK_END);
  tarnwick_reader_free(reader);

  /* A log that was flushed and never closed: its sample, then the damage,
   * again on every call. */
  CHECK(tarnwick_writer_create(&unclosed) == TARNWICK_OK);
  CHECK(tarnwick_writer_open(unclosed, unclosed_path, 0) == TARNWICK_OK);
  CHECK(tarnwick_writer_write(unclosed, "kept", 4) == TARNWICK_OK);
  /* The flush makes the sample readable through another handle while the writer still has the file
     open. */
  CHECK(tarnwick_writer_flush(unclosed) == TARNWICK_OK);
  CHECK(tarnwick_reader_open(unclosed_path, &reader) == TARNWICK_OK);
  CHECK(tarnwick_reader_next(reader, &sample, &size) == TARNWICK_OK &&
        size == 4 && memcmp(sample, "kept", 4) == 0);
  /* Without a close the log lacks its ending. The reader hands out what is complete first and then
     reports the truncation, which keeps it distinct from a proper end. */
  CHECK_FAILS(tarnwick_reader_next(reader, &sample, &size), TARNWICK_ERROR,
              "truncated zstd sample file");
  CHECK_FAILS(tarnwick_reader_next(reader, &sample, &size), TARNWICK_ERROR,
              "truncated zstd sample file");
  tarnwick_reader_free(reader);
  tarnwick_writer_free(unclosed); /* closes it */
  /* The same file read again after the writer was freed: the log is now complete, so the sample is
     followed by the end and not by an error. */
  CHECK(tarnwick_reader_open(unclosed_path, &reader) == TARNWICK_OK);
  CHECK(tarnwick_reader_next(reader, &sample, &size) == TARNWICK_OK);
  CHECK(tarnwick_reader_next(reader, &sample, &size) == TARNWICK_END);
  tarnwick_reader_free(reader);

  file = fopen(garbage_path, "wb");
  CHECK(file != NULL && fputs("not a log at all", file) >= 0);
  if (file != NULL) fclose(file);
  /* Opening checks only that the file can be opened; what is in it is judged by the first read. */
  CHECK(tarnwick_reader_open(garbage_path, &reader) == TARNWICK_OK);
  CHECK(tarnwick_reader_next(reader, &sample, &size) == TARNWICK_ERROR);
  CHECK(starts_with(tarnwick_last_error(),
                    "zstd sample file decompression failed: "));
  tarnwick_reader_free(reader);

  /* The parent directories do not exist, so the open fails and the message ends with the system's
     own text for that error. */
  CHECK_FAILS(tarnwick_writer_open(writer, scratch_file("no/such/dir"), 0),
              TARNWICK_ERROR,
              "could not open state sample log: No such file or directory");
  snprintf(expected, sizeof expected, "could not open file: %s", none_path);
  CHECK_FAILS(tarnwick_reader_open(none_path, &untouched), TARNWICK_ERROR,
              expected);
  CHECK(untouched == (tarnwick_reader*)&failures);

  CHECK_FAILS(tarnwick_writer_create(NULL), TARNWICK_INVALID_ARGUMENT,
              "null argument: out");
  CHECK_FAILS(tarnwick_writer_open(NULL, path, 0), TARNWICK_INVALID_ARGUMENT,
              "null argument: writer");
  CHECK_FAILS(tarnwick_writer_open(writer, NULL, 0), TARNWICK_INVALID_ARGUMENT,
              "null argument: path");
  CHECK_FAILS(tarnwick_writer_write(NULL, "x", 1), TARNWICK_INVALID_ARGUMENT,
              "null argument: writer");
  /* This writer is closed and would take a real record without doing anything, yet the null sample
     is still refused: arguments are checked whether or not a log is open. */
  CHECK_FAILS(tarnwick_writer_write(writer, NULL, 1), TARNWICK_INVALID_ARGUMENT,
              "null argument: sample");
  CHECK_FAILS(tarnwick_writer_flush(NULL), TARNWICK_INVALID_ARGUMENT,
              "null argument: writer");
  CHECK_FAILS(tarnwick_writer_close(NULL), TARNWICK_INVALID_ARGUMENT,
              "null argument: writer");
  CHECK_FAILS(tarnwick_reader_open(NULL, &reader), TARNWICK_INVALID_ARGUMENT,
              "null argument: path");
  CHECK_FAILS(tarnwick_reader_open(path, NULL), TARNWICK_INVALID_ARGUMENT,
              "null argument: out");
  CHECK_FAILS(tarnwick_reader_next(NULL, &sample, &size),
              TARNWICK_INVALID_ARGUMENT, "null argument: reader");
  /* The null output checks need a live reader, since a null reader would be reported first. */
  CHECK(tarnwick_reader_open(path, &reader) == TARNWICK_OK);
  CHECK_FAILS(tarnwick_reader_next(reader, NULL, &size),
              TARNWICK_INVALID_ARGUMENT, "null argument: sample");
  CHECK_FAILS(tarnwick_reader_next(reader, &sample, NULL),
              TARNWICK_INVALID_ARGUMENT, "null argument: size");
  tarnwick_reader_free(reader);

  tarnwick_writer_free(NULL);
  tarnwick_reader_free(NULL);
  tarnwick_writer_free(writer);
}

/* tarnwick.h allows a null pointer wherever its size is 0: the empty state
 * sent, received, compressed against an empty baseline and decoded, each
 * through a null pointer, plain and as a delta (UBSan checks what the
 * library hands on). */
static void test_null_buffers_of_no_bytes(void) {
  tarnwick_dictionary* dictionary = NULL;
  tarnwick_compressor* compressor = NULL;
  tarnwick_decompressor* decompressor = NULL;
  tarnwick_stream_sender* sender = NULL;
  tarnwick_stream_receiver* receiver = NULL;
  unsigned char packet[64];
  /* The 99 is a marker, so finding 0 after a call proves that the size was written and not just
     left at its initial value. */
  size_t packet_size = 0, size = 99;
  uint64_t sequence = 99, acked = 0;
  const void* view = NULL;
  int delta;

  CHECK(tarnwick_dictionary_create(NULL, 0, 3, &dictionary) == TARNWICK_OK);
  CHECK(tarnwick_compressor_create(dictionary, &compressor) == TARNWICK_OK);
  CHECK(tarnwick_decompressor_create(dictionary, 16, &decompressor) ==
        TARNWICK_OK);
  CHECK(tarnwick_stream_sender_create(dictionary, 4, &sender) == TARNWICK_OK);
  CHECK(tarnwick_stream_receiver_create(dictionary, 16, 4, &receiver) ==
        TARNWICK_OK);
  tarnwick_dictionary_free(dictionary);

  /* Both the state and its baseline are null with size 0. The result is still a real packet, which
     the next call decodes into a null buffer of capacity 0. */
  CHECK(tarnwick_compress_delta(compressor, NULL, 0, NULL, 0, packet,
                                sizeof packet, &packet_size) == TARNWICK_OK);
  CHECK(tarnwick_decompress_delta(decompressor, packet, packet_size, NULL, 0,
                                  NULL, 0, &size) == TARNWICK_OK &&
        size == 0);

  /* The first pass has no acknowledged state, so its packet is plain. The acknowledgement at the
     end of that pass makes the second packet a delta, and the loop variable doubles as the
     expected kind and sequence number. */
  for (delta = 0; delta < 2; ++delta) {
    size = 99;
    CHECK(tarnwick_stream_send(sender, NULL, 0, packet, sizeof packet,
                               &packet_size) == TARNWICK_OK);
    /* The top two bits of the first byte hold the kind, with 0 for plain. Comparing with 0 turns
       them into 0 or 1, which can be matched with the loop variable. */
    CHECK(((packet[0] >> 6) != 0) == delta); /* the kind: plain, then delta */
    CHECK(tarnwick_stream_receive(receiver, packet, packet_size, NULL, 0, &size,
                                  &sequence) == TARNWICK_OK &&
          size == 0 && sequence == (uint64_t)delta);
    size = 99;
    /* The same packet a second time, through the call that does not copy. The size alone is
       checked, as a state of no bytes leaves nothing to look at behind the pointer. */
    CHECK(tarnwick_stream_receive_view(receiver, packet, packet_size, &view,
                                       &size, &sequence) == TARNWICK_OK &&
          size == 0);
    CHECK(tarnwick_stream_acknowledgement(receiver, &acked) == TARNWICK_OK);
    tarnwick_stream_acknowledge(sender, acked);
  }

  tarnwick_stream_receiver_free(receiver);
  tarnwick_stream_sender_free(sender);
  tarnwick_decompressor_free(decompressor);
  tarnwick_compressor_free(compressor);
}

/* Makes the scratch directory before any test can ask for a path in it, runs all tests whatever
   their outcome, cleans up, and returns 1 if any check failed. */
int main(void) {
  const char* tmp = getenv("TMPDIR");
  /* An empty TMPDIR counts as unset. The name must end in six X characters, which mkdtemp replaces
     in place. The part after the directory takes 22 characters, so a TMPDIR of up to 233 fits; a
     longer one cuts into the X characters and mkdtemp fails. */
  snprintf(scratch, sizeof scratch, "%s/tarnwick-c-api-XXXXXX",
           tmp != NULL && *tmp != '\0' ? tmp : "/tmp");
  if (mkdtemp(scratch) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  /* Must stay first: every later test provokes errors or leaves an error text behind. */
  test_last_error_starts_empty();
  test_dictionaries();
  test_packets();
  test_hostile_packets();
  test_streams();
  test_null_buffers_of_no_bytes();
  test_stream_servers();
  test_stream_options();
  test_logs();
  /* Placed before the result is looked at, so the files are removed after failed checks too. */
  remove_scratch();
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("c_api_test: every check passed\n");
  return 0;
}
