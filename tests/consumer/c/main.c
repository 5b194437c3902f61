/* Records a state sample log through the C API, reads it back, and sends
 * every sample through a dictionary as a plain and as a delta packet, with
 * the installed header and library alone.
 *
 *   c_consumer DIR         writes DIR/state.log, with no dictionary
 *   c_consumer DIR DICT    the same, with the dictionary file DICT
 *
 * Prints "<samples> samples, <bytes> packet bytes, id <id>", the bytes
 * those of the plain packets, and exits 0 when every step agrees; else a
 * line on standard error and exit status 1. */

#include <network/tarnwick.h>
#include <stdio.h>
#include <string.h>

enum { SAMPLES = 2000, MAX_STATE = 256 };

static int fail(const char* what) {
  fprintf(stderr, "c_consumer: %s: %s\n", what, tarnwick_last_error());
  return 1;
}

/* The sample of an entity at a tick, as a game's serialized state. */
static size_t state_sample(char* out, int tick, int entity) {
  return (size_t)snprintf(out, MAX_STATE,
                          "{\"tick\":%d,\"entity\":%d,\"position\":[%d,%d,0],"
                          "\"health\":%d,\"state\":\"moving\"}",
                          tick, entity, entity * 37 % 1000, tick * 11 % 500,
                          100 - entity % 50);
}

static int run(const char* dir, const char* dictionary_path,
               tarnwick_writer* writer, tarnwick_reader** reader,
               tarnwick_dictionary** dictionary,
               tarnwick_compressor** compressor,
               tarnwick_decompressor** decompressor) {
  char path[4096], sample[MAX_STATE], previous[MAX_STATE], state[MAX_STATE];
  unsigned char packet[2 * MAX_STATE];
  size_t sample_size = 0, previous_size = 0, packet_size = 0, state_size = 0;
  unsigned long packet_bytes = 0;
  const void* read = NULL;
  size_t read_size = 0;
  int i;

  snprintf(path, sizeof path, "%s/state.log", dir);
  if (tarnwick_writer_open(writer, path, 8) != TARNWICK_OK) return fail("open");
  for (i = 0; i < SAMPLES; ++i) {
    sample_size = state_sample(sample, i / 20, i % 20);
    if (tarnwick_writer_write(writer, sample, sample_size) != TARNWICK_OK) {
      return fail("write");
    }
  }
  if (tarnwick_writer_write(writer, "short", 5) != TARNWICK_OK ||
      tarnwick_writer_close(writer) != TARNWICK_OK) {
    return fail("close");
  }

  if (dictionary_path != NULL) {
    if (tarnwick_dictionary_load(dictionary_path, 3, dictionary) < 0) {
      return fail("load");
    }
  } else if (tarnwick_dictionary_create(NULL, 0, 3, dictionary) < 0) {
    return fail("dictionary");
  }
  if (tarnwick_compressor_create(*dictionary, compressor) < 0 ||
      tarnwick_decompressor_create(*dictionary, MAX_STATE, decompressor) < 0) {
    return fail("create");
  }

  if (tarnwick_reader_open(path, reader) != TARNWICK_OK) return fail("read");
  for (i = 0; i < SAMPLES; ++i) {
    sample_size = state_sample(sample, i / 20, i % 20);
    if (tarnwick_reader_next(*reader, &read, &read_size) != TARNWICK_OK ||
        read_size != sample_size || memcmp(read, sample, sample_size) != 0) {
      return fail("a sample read back differs");
    }
    if (tarnwick_compress(*compressor, sample, sample_size, packet,
                          sizeof packet, &packet_size) != TARNWICK_OK ||
        tarnwick_decompress(*decompressor, packet, packet_size, state,
                            sizeof state, &state_size) != TARNWICK_OK ||
        state_size != sample_size || memcmp(state, sample, sample_size) != 0) {
      return fail("a plain packet decoded differently");
    }
    packet_bytes += (unsigned long)packet_size;
    if (i > 0 &&
        (tarnwick_compress_delta(*compressor, sample, sample_size, previous,
                                 previous_size, packet, sizeof packet,
                                 &packet_size) != TARNWICK_OK ||
         tarnwick_decompress_delta(*decompressor, packet, packet_size, previous,
                                   previous_size, state, sizeof state,
                                   &state_size) != TARNWICK_OK ||
         state_size != sample_size ||
         memcmp(state, sample, sample_size) != 0)) {
      return fail("a delta packet decoded differently");
    }
    memcpy(previous, sample, sample_size);
    previous_size = sample_size;
  }
  if (tarnwick_reader_next(*reader, &read, &read_size) != TARNWICK_END) {
    return fail("the short sample was not dropped");
  }
  /* A damaged packet is a status, never a crash. */
  packet[0] ^= 0xFF;
  if (tarnwick_decompress(*decompressor, packet, 1, state, sizeof state,
                          &state_size) != TARNWICK_ERROR ||
      strncmp(tarnwick_last_error(), "corrupt state packet: ", 22) != 0) {
    return fail("a damaged packet was not refused");
  }
  printf("%d samples, %lu packet bytes, id %s\n", SAMPLES, packet_bytes,
         tarnwick_dictionary_id(*dictionary));
  return 0;
}

int main(int argc, char** argv) {
  tarnwick_writer* writer = NULL;
  tarnwick_reader* reader = NULL;
  tarnwick_dictionary* dictionary = NULL;
  tarnwick_compressor* compressor = NULL;
  tarnwick_decompressor* decompressor = NULL;
  int status;
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s DIR [DICT]\n", argv[0]);
    return 2;
  }
  if (tarnwick_writer_create(&writer) != TARNWICK_OK) return fail("writer");
  status = run(argv[1], argc > 2 ? argv[2] : NULL, writer, &reader, &dictionary,
               &compressor, &decompressor);
  tarnwick_decompressor_free(decompressor);
  tarnwick_compressor_free(compressor);
  tarnwick_dictionary_free(dictionary);
  tarnwick_reader_free(reader);
  tarnwick_writer_free(writer);
  return status;
}
