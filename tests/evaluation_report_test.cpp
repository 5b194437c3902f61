// The evaluation tool's own code, linked from its private library: the report
// written from fixed figures, and the measurements checked against packets
// made here with zstd itself.

#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "network/state_packets.h"
#include "network/state_samples.h"
#include "tests/support/json.h"
#include "tests/support/sample_buffer.h"
#include "tests/support/samples.h"
#include "tests/support/zstd.h"
#include "tools/evaluate_dictionary/evaluation.h"
#include "tools/evaluate_dictionary/report.h"

namespace {

using EvaluateDictionary::Figures;
using EvaluateDictionary::Report;
using EvaluateDictionary::Row;
using EvaluateDictionary::RowKind;
using tarnwick_test::buffer_of;
using tarnwick_test::Json;
using tarnwick_test::JsonParser;

// ---- The report, from fixed figures ----

struct RowSpec {
  RowKind kind;
  const char* name;
  // Empty for rows without a dictionary, which the text shows as "-" and the JSON as null.
  const char* id;
  std::uint64_t capacity;  // also the dictionary bytes
  std::uint64_t packet_bytes;
  std::uint64_t p50, p99;
  // Negative means not measured: "-" in the text, null in JSON. Otherwise the speed is the state
  // bytes over the seconds, in millions of bytes: 100000 bytes in 0.025 s make 4.0 MB/s.
  double compress_seconds, decompress_seconds;
  // Takes effect only on dictionary rows of a trained report; fixed_report puts -1 in the other
  // rows whatever is given here.
  double training_seconds;
  std::uint64_t lag;
};

// 100 packets of 100000 state bytes in every row. The speeds differ whether
// they are taken from the state bytes or from the packet bytes, p50 differs
// from p99 everywhere, c.dict's saving rounds to nothing from below, and
// b.dict is the smallest capacity within 1% of the best (a.dict).
const std::vector<RowSpec> FIRST_FORM = {
    {RowKind::RAW, "raw", "", 0, 100000, 900, 1900, -1, -1, -1, 0},
    {RowKind::NO_DICTIONARY, "no dictionary", "", 0, 50000, 480, 960, 0.05,
     0.0125, -1, 0},
    {RowKind::DICTIONARY, "a.dict", "00000000000000aa", 8192, 25000, 240, 470,
     0.025, 0.005, -1, 0},
    {RowKind::DICTIONARY, "b.dict", "00000000000000bb", 4096, 25200, 250, 480,
     0.04, 0.01, -1, 0},
    {RowKind::DICTIONARY, "c.dict", "00000000000000cc", 1024, 50002, 500, 990,
     0.1, 0.02, -1, 0},
    {RowKind::DELTA, "delta 2", "", 0, 10000, 90, 210, 0.02, 0.004, -1, 2},
};

// Builds a report without measuring anything. `trained` selects between the two forms:
// dictionaries that were given, evaluated from sample 10 on, or dictionaries trained on the first
// 300 samples and evaluated from 300 on.
Report fixed_report(const std::vector<RowSpec>& specs, bool trained) {
  Report report;
  report.log = "game.log";
  report.level = 3;
  report.trained = trained;
  report.training_samples = trained ? 300 : 0;
  report.first_sample = trained ? 300 : 10;
  for (const RowSpec& given : specs) {
    Row row;
    row.method.kind = given.kind;
    row.method.lag = given.lag;
    row.name = given.name;
    row.id = given.id;
    row.capacity = given.capacity;
    row.dictionary_bytes = given.capacity;
    // With 100 packets of 100000 state bytes in total, a row's mean is its packet bytes / 100 and
    // its ratio is packet bytes / 100000, so the expected figures can be worked out by hand.
    row.figures.packets = 100;
    row.figures.state_bytes = 100000;
    row.figures.packet_bytes = given.packet_bytes;
    row.figures.p50_packet_bytes = given.p50;
    row.figures.p99_packet_bytes = given.p99;
    row.figures.compress_seconds = given.compress_seconds;
    row.figures.decompress_seconds = given.decompress_seconds;
    row.training_seconds = trained && given.kind == RowKind::DICTIONARY
                               ? given.training_seconds
                               : -1;
    report.rows.push_back(row);
  }
  return report;
}

std::string text_of(const Report& report) {
  std::ostringstream out;
  EvaluateDictionary::write_text(out, report);
  return out.str();
}

// Goes through the parser, so the JSON tests compare values and not layout. Only
// JsonEscapesWhatStringsHold looks at the written characters.
Json json_of(const Report& report) {
  std::ostringstream out;
  EvaluateDictionary::write_json(out, report);
  return JsonParser(out.str()).document();
}

// Golden text, laid out as docs/evaluation_report.md says: the name and the
// id aligned left, numbers right, two blanks between columns, no trailing
// blanks. c.dict's saving of -0.02 bytes and -0.004 % shows no minus sign.
TEST(EvaluationReport, TextShowsEveryFigureOnce) {
  // Savings are measured against the "no dictionary" row. For a.dict the mean is 25000 / 100 =
  // 250.0, the saving 500 - 250 = 250.0 bytes or 50.0%, and the speeds 0.1 MB / 0.025 s = 4.0 and
  // 0.1 MB / 0.005 s = 20.0. The raw row is larger than the base, so its saving is negative. The
  // last line divides the delta mean by the best dictionary's, 100 / 250 = 0.400, not by that of
  // the chosen b.dict.
  const std::string expected =
      R"(game.log: 100 samples evaluated (100000 bytes of state) from sample 10 on, level 3
dictionary     id                dict_bytes  mean_packet  ratio  saving_B  saving_%  p50   p99  comp_MB/s  decomp_MB/s
raw            -                          0       1000.0  1.000    -500.0   -100.0%  900  1900          -            -
no dictionary  -                          0        500.0  0.500       0.0      0.0%  480   960        2.0          8.0
a.dict         00000000000000aa        8192        250.0  0.250     250.0     50.0%  240   470        4.0         20.0
b.dict         00000000000000bb        4096        252.0  0.252     248.0     49.6%  250   480        2.5         10.0
c.dict         00000000000000cc        1024        500.0  0.500       0.0      0.0%  500   990        1.0          5.0
delta 2        -                          0        100.0  0.100     400.0     80.0%   90   210        5.0         25.0
smallest capacity within 1% of the best: b.dict (capacity 4096, id 00000000000000bb), mean packet 252.0 bytes, best 250.0 bytes
delta 2: mean packet 100.0 bytes, 0.400 times the best dictionary's 250.0 bytes (a.dict)
)";
  EXPECT_EQ(text_of(fixed_report(FIRST_FORM, false)), expected);
}

TEST(EvaluationReport, SecondFormNamesACapacityOnceAndShowsTrainingTimes) {
  // The trained dictionaries are named after their capacity, so the choice line leaves out the
  // "(capacity ...)" that the first form prints. Without a delta row there is no closing delta
  // line. Training times are rounded to two decimals, 1.234 to 1.23, and rows that were not
  // trained show "-".
  const std::vector<RowSpec> specs = {
      {RowKind::RAW, "raw", "", 0, 100000, 900, 1900, -1, -1, -1, 0},
      {RowKind::NO_DICTIONARY, "no dictionary", "", 0, 50000, 480, 960, 0.05,
       0.0125, -1, 0},
      {RowKind::DICTIONARY, "8192", "00000000000000aa", 8192, 25000, 240, 470,
       0.025, 0.005, 1.234, 0},
      {RowKind::DICTIONARY, "4096", "00000000000000bb", 4096, 25200, 250, 480,
       0.04, 0.01, 0.5, 0},
  };
  const std::string expected =
      R"(game.log: 100 samples evaluated (100000 bytes of state) from sample 300 on, level 3, dictionaries trained on the first 300 samples
dictionary     id                dict_bytes  mean_packet  ratio  saving_B  saving_%  p50   p99  comp_MB/s  decomp_MB/s  train_s
raw            -                          0       1000.0  1.000    -500.0   -100.0%  900  1900          -            -        -
no dictionary  -                          0        500.0  0.500       0.0      0.0%  480   960        2.0          8.0        -
8192           00000000000000aa        8192        250.0  0.250     250.0     50.0%  240   470        4.0         20.0     1.23
4096           00000000000000bb        4096        252.0  0.252     248.0     49.6%  250   480        2.5         10.0     0.50
smallest capacity within 1% of the best: 4096 (id 00000000000000bb), mean packet 252.0 bytes, best 250.0 bytes
)";
  EXPECT_EQ(text_of(fixed_report(specs, true)), expected);
}

// What each row of FIRST_FORM must say in JSON, beyond what its RowSpec gives:
// the keys that only some rows fill, as JSON writes them, then the figures.
struct JsonRow {
  // The text members hold what literal() returns, quotes included for strings, so a missing id
  // (null) cannot be mistaken for an id that is the string "null".
  const char* kind;
  const char* lag;
  const char* id;
  const char* capacity;
  const char* tuned;
  const char* raw_content;
  double mean, ratio, saving_bytes, saving_percent;
  double compress_mb_per_s, decompress_mb_per_s;  // < 0: null
};

// A scalar as JSON writes it.
std::string literal(const Json& value) {
  // Numbers and booleans keep the text the parser read. A string is only put back in quotes, not
  // escaped again, so this suits plain values such as the hexadecimal ids.
  switch (value.type) {
    case Json::NUL:
      return "null";
    case Json::STRING:
      return "\"" + value.text + "\"";
    default:
      return value.text;
  }
}

TEST(EvaluationReport, JsonHoldsTheSameFiguresUnrounded) {
  // In the order of FIRST_FORM, since the loop below pairs the two by index. The c.dict row shows
  // what the text rounds away: a mean of 500.02 against 500 gives -0.02 bytes, and -0.02 / 500
  // gives -0.004%.
  const std::vector<JsonRow> expected = {
      {"raw", "null", "null", "null", "null", "null", 1000, 1, -500, -100, -1,
       -1},
      {"no_dictionary", "null", "null", "null", "null", "null", 500, 0.5, 0, 0,
       2, 8},
      {"dictionary", "null", "\"00000000000000aa\"", "8192", "false", "false",
       250, 0.25, 250, 50, 4, 20},
      {"dictionary", "null", "\"00000000000000bb\"", "4096", "false", "false",
       252, 0.252, 248, 49.6, 2.5, 10},
      {"dictionary", "null", "\"00000000000000cc\"", "1024", "false", "true",
       500.02, 0.50002, -0.02, -0.004, 1, 5},
      {"delta", "2", "null", "null", "null", "null", 100, 0.1, 400, 80, 5, 25},
  };
  Report fixed = fixed_report(FIRST_FORM, false);
  // Index 4 is c.dict. Setting the flag on one dictionary only shows that it is written per row:
  // true there, false for the other dictionaries, null for rows that have none.
  fixed.rows[4].raw_content = true;
  const Json report = json_of(fixed);
  EXPECT_EQ(report["log"].text, "game.log");
  EXPECT_EQ(report["first_sample"].whole(), 10u);
  // The untrained report holds 0 training samples, which must come out as null and not as the
  // number 0.
  EXPECT_TRUE(report["training_samples"].is_null());
  EXPECT_EQ(report["evaluated_samples"].whole(), 100u);
  EXPECT_EQ(report["state_bytes"].whole(), 100000u);
  const std::vector<Json>& rows = report["rows"].items;
  // Stops the test on a wrong count, because the loop indexes FIRST_FORM and `expected` with the
  // row number.
  ASSERT_EQ(rows.size(), FIRST_FORM.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RowSpec& given = FIRST_FORM[i];
    const JsonRow& want = expected[i];
    const Json& row = rows[i];
    SCOPED_TRACE(given.name);
    EXPECT_EQ(row["dictionary"].text, given.name);
    EXPECT_EQ(row["kind"].text, want.kind);
    EXPECT_EQ(literal(row["lag"]), want.lag);
    EXPECT_EQ(literal(row["id"]), want.id);
    EXPECT_EQ(literal(row["capacity"]), want.capacity);
    EXPECT_EQ(literal(row["tuned"]), want.tuned);
    EXPECT_EQ(literal(row["raw_content"]), want.raw_content);
    // fixed_report sets no file, and an unset one is written as null rather than as an empty
    // string.
    EXPECT_TRUE(row["file"].is_null());
    EXPECT_EQ(row["dictionary_bytes"].whole(), given.capacity);
    EXPECT_EQ(row["packets"].whole(), 100u);
    EXPECT_EQ(row["state_bytes"].whole(), 100000u);
    EXPECT_EQ(row["packet_bytes"].whole(), given.packet_bytes);
    EXPECT_EQ(row["p50_packet_bytes"].whole(), given.p50);
    EXPECT_EQ(row["p99_packet_bytes"].whole(), given.p99);
    // Values such as 0.252 and 49.6 have no exact binary form, so the figures are compared with
    // tolerances. These are far below the rounding of the text table, so rounded JSON figures
    // would fail on c.dict.
    EXPECT_NEAR(row["mean_packet_bytes"].number, want.mean, 1e-9);
    EXPECT_NEAR(row["ratio"].number, want.ratio, 1e-12);
    EXPECT_NEAR(row["saving_bytes_per_packet"].number, want.saving_bytes, 1e-9);
    EXPECT_NEAR(row["saving_percent"].number, want.saving_percent, 1e-9);
    for (const auto& [key, value] :
         {std::pair<const char*, double>{"compress_mb_per_s",
                                         want.compress_mb_per_s},
          {"decompress_mb_per_s", want.decompress_mb_per_s}}) {
      // The raw row compresses nothing, so it has no speed at all. Null keeps that apart from a
      // measured speed near zero.
      if (value < 0) {
        EXPECT_TRUE(row[key].is_null()) << key;
      } else {
        EXPECT_NEAR(row[key].number, value, 1e-9) << key;
      }
    }
    EXPECT_TRUE(row["training_seconds"].is_null());
  }
  const Json& choice = report["choice"];
  // The best mean, 250, belongs to a.dict, while the choice is b.dict with 252: the excess of 200
  // packet bytes on 25000 is 0.8%, and its capacity is half as large. c.dict is smaller still but
  // far outside the 1%.
  EXPECT_EQ(choice["dictionary"].text, "b.dict");
  EXPECT_EQ(choice["id"].text, "00000000000000bb");
  EXPECT_EQ(choice["capacity"].whole(), 4096u);
  EXPECT_NEAR(choice["mean_packet_bytes"].number, 252, 1e-9);
  EXPECT_NEAR(choice["best_mean_packet_bytes"].number, 250, 1e-9);
}

TEST(EvaluationReport, JsonEscapesWhatStringsHold) {
  Report report = fixed_report(FIRST_FORM, false);
  // Holds a backslash, quotes, a newline, the control byte 1, a tab and a two-byte UTF-8
  // character. A hexadecimal escape in C++ runs on as long as hexadecimal digits follow, so the
  // characters after \x01 and \xA9 must not be such digits.
  const std::string log = "C:\\logs\\\"new\"\n\x01\ttab\xC3\xA9.log";
  report.log = log;
  // The row changed is a.dict, not the chosen b.dict, so the name in the choice must come out as
  // before.
  report.rows[2].name = "dir\\a.dict";
  report.rows[2].file = "out\\8192.dict";
  std::ostringstream out;
  EvaluateDictionary::write_json(out, report);
  const std::string text = out.str();
  // Escaped as JSON says; UTF-8 copied as it is.
  EXPECT_NE(text.find(R"("log": "C:\\logs\\\"new\"\u000a\u0001\u0009tab)"
                      "\xC3\xA9"
                      R"(.log")"),
            std::string::npos)
      << text;
  const Json parsed = JsonParser(text).document();
  EXPECT_EQ(parsed["log"].text, log);
  EXPECT_EQ(parsed["rows"].items.at(2)["dictionary"].text, "dir\\a.dict");
  EXPECT_EQ(parsed["rows"].items.at(2)["file"].text, "out\\8192.dict");
  EXPECT_EQ(parsed["choice"]["dictionary"].text, "b.dict");
}

struct ChoiceCase {
  // Becomes the last part of the test's name, so it has to be unique among the cases and made of
  // letters, digits or underscores, as GoogleTest demands.
  const char* name;
  // Per row: kind, capacity, packet bytes.
  std::vector<std::tuple<RowKind, std::uint64_t, std::uint64_t>> rows;
  std::size_t chosen;  // the row index; rows.size(): none
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ChoiceCase. Without it, failures and test listings would describe the parameter by its raw
// bytes.
void PrintTo(const ChoiceCase& param, std::ostream* out) { *out << param.name; }

class ChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChoiceTest, TakesTheSmallestCapacityWithinOnePercentOfTheBest) {
  Report report;
  for (const auto& [kind, capacity, bytes] : GetParam().rows) {
    Row row;
    row.method.kind = kind;
    row.capacity = capacity;
    // The same packet count in every row, so comparing total packet bytes gives the same order as
    // comparing means.
    row.figures.packets = 10;
    row.figures.packet_bytes = bytes;
    report.rows.push_back(row);
  }
  // The result is an index into report.rows. Without any dictionary row it is rows.size(), so a
  // caller has to check it before indexing.
  EXPECT_EQ(EvaluateDictionary::choose(report), GetParam().chosen);
}

constexpr RowKind D = RowKind::DICTIONARY;

// At the limit, 1010 against 1000 is exactly 1% more and still counts, while 1011 does not. In the
// tie, 1005 and 1003 are both within 1% of 1000 at capacity 4096, and the earlier row wins
// although its packets are larger. In the last case 995 is the best and 1000 lies within 1% of it
// at half the capacity; if the 10 or the 100 of the other kinds counted as best, no dictionary
// would qualify.
INSTANTIATE_TEST_SUITE_P(
    EvaluationReport, ChoiceTest,
    ::testing::Values(
        ChoiceCase{"NoDictionaryRow",
                   {{RowKind::RAW, 0, 100}, {RowKind::NO_DICTIONARY, 0, 50}},
                   2},
        ChoiceCase{"TheBestAlone", {{D, 4096, 1000}, {D, 8192, 900}}, 1},
        ChoiceCase{
            "ExactlyOnePercentIsWithin", {{D, 8192, 1000}, {D, 4096, 1010}}, 1},
        ChoiceCase{"OneByteMoreIsNot", {{D, 8192, 1000}, {D, 4096, 1011}}, 0},
        ChoiceCase{"EarliestOnATie",
                   {{D, 4096, 1005}, {D, 8192, 1000}, {D, 4096, 1003}},
                   0},
        ChoiceCase{"DeltaAndNoDictionaryTakeNoPart",
                   {{RowKind::NO_DICTIONARY, 0, 10},
                    {D, 8192, 1000},
                    {D, 16384, 995},
                    {RowKind::DELTA, 1, 100}},
                   1}),
    [](const ::testing::TestParamInfo<ChoiceCase>& param) {
      return std::string(param.param.name);
    });

struct RankCase {
  std::vector<std::uint64_t> sizes;
  unsigned p;
  std::uint64_t expected;
};

TEST(EvaluationReport, PercentilesByNearestRank) {
  std::vector<std::uint64_t> hundred;
  // Filled from 1000 down to 10, so the function has to order the sizes itself. The unsigned
  // counter ends the loop on reaching 0 and does not wrap.
  for (std::uint64_t i = 100; i >= 1; --i) hundred.push_back(i * 10);
  // The rank is p% of the count, rounded up and counted from 1 in sorted order: 99% of 4 is 3.96,
  // so rank 4, which is 40; 99% of 100 is rank 99, which is 990. No interpolation takes place, so
  // the result is one of the sizes, or 0 for an empty list.
  const std::vector<RankCase> cases = {
      {{}, 50, 0},
      {{7}, 50, 7},
      {{7}, 99, 7},
      {{40, 10, 30, 20}, 50, 20},  // rank 2 of 4
      {{40, 10, 30, 20}, 99, 40},
      {{5, 1, 3}, 50, 3},  // rank ceil(1.5) = 2
      {hundred, 50, 500},
      {hundred, 99, 990},
      {hundred, 100, 1000},
  };
  for (const RankCase& test : cases) {
    // The call works on a copy, so the constant case stays as it was given.
    std::vector<std::uint64_t> sizes = test.sizes;
    EXPECT_EQ(EvaluateDictionary::nearest_rank(sizes, test.p), test.expected)
        << "p" << test.p << " of " << test.sizes.size();
  }
}

// ---- The measurements, against zstd called here ----

// zstd's own frame of `state` at `level`, with the content size and without
// checksum or dictionary id, referring to `prefix` when `with_prefix`, else
// with `dictionary` loaded as zstd loads any; its 4-byte magic cut off, as a
// packet leaves it.
std::string bare_packet(std::string_view state, int level,
                        std::string_view prefix = {}, bool with_prefix = false,
                        std::string_view dictionary = {}) {
  const std::unique_ptr<ZSTD_CCtx, tarnwick_test::CCtxFree> context(
      ZSTD_createCCtx());
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0);
  // A dictionary trained by zstd carries an id, which zstd would write into the frame header by
  // default. The flag has to be off or the packets made with a dictionary would be some bytes
  // longer than the library's.
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_dictIDFlag, 0);
  // loadDictionary and refPrefix replace each other's effect on a context, so a caller gives a
  // dictionary or a prefix, not both. The delta cases below pass an empty dictionary for this
  // reason.
  if (!dictionary.empty()) {
    ZSTD_CCtx_loadDictionary(context.get(), dictionary.data(),
                             dictionary.size());
  }
  // A delta frame's history: 8 zero bytes, then the baseline.
  const std::string history = std::string(8, '\0') + std::string(prefix);
  // The flag is separate from the prefix because a delta packet with an empty baseline still
  // refers to the 8 zero bytes. Testing prefix.empty() would compress such a packet without any
  // history.
  if (with_prefix) {
    // zstd keeps only a reference to the prefix, so `history` has to stay alive until
    // ZSTD_compress2 has returned.
    ZSTD_CCtx_refPrefix(context.get(), history.data(), history.size());
  }
  // ZSTD_compressBound gives room for the worst case, so even random states that do not shrink
  // fit.
  std::string frame(ZSTD_compressBound(state.size()), '\0');
  const std::size_t size = ZSTD_compress2(
      context.get(), frame.data(), frame.size(), state.data(), state.size());
  EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
  // Besides the magic this cuts off the unused rest of the buffer, which was sized for the worst
  // case and not for the frame.
  return frame.substr(4, size - 4);
}

// Works out the percentile separately from the tool's nearest_rank, so that a mistake there is not
// repeated in the expectation. `sizes` is a copy made to be sorted and must not be empty. For 4050
// sizes p99 is 4009.5, rounded up to rank 4010, which is index 4009.
std::uint64_t rank_of(std::vector<std::uint64_t> sizes, double p) {
  std::sort(sizes.begin(), sizes.end());
  const auto rank = static_cast<std::size_t>(
      std::ceil(p / 100 * static_cast<double>(sizes.size())));
  return sizes[std::max<std::size_t>(rank, 1) - 1];
}

// The figures a row must have for these packet sizes of these states.
void expect_figures(const Figures& figures,
                    const std::vector<std::string>& states,
                    const std::vector<std::uint64_t>& sizes) {
  std::uint64_t state_bytes = 0;
  for (const std::string& state : states) state_bytes += state.size();
  std::uint64_t packet_bytes = 0;
  for (const std::uint64_t size : sizes) packet_bytes += size;
  // Checks counts, bytes and percentiles, which are the same on every run. The seconds vary and
  // are left to the caller.
  EXPECT_EQ(figures.packets, states.size());
  EXPECT_EQ(figures.state_bytes, state_bytes);
  EXPECT_EQ(figures.packet_bytes, packet_bytes);
  EXPECT_EQ(figures.p50_packet_bytes, rank_of(sizes, 50));
  EXPECT_EQ(figures.p99_packet_bytes, rank_of(sizes, 99));
}

TEST(EvaluationMeasures, RawFiguresOfTheFirstSamplesOnly) {
  // A fault that kept the whole byte range of a view's first samples made
  // state_bytes many times too high.
  const Network::StateSampleBuffer buffer =
      buffer_of({std::string(10, 'a'), "", std::string(30, 'c'),
                 std::string(500, 'd'), std::string(7000, 'e')});
  // subview(1) drops the 10-byte sample and first(3) keeps the next three, of 0, 30 and 500 bytes.
  // Both ends of the range are cut, so a wrong offset at either end shows in the sum.
  const Figures figures =
      EvaluateDictionary::measure_raw(buffer.view().subview(1).first(3));
  EXPECT_EQ(figures.packets, 3u);
  // 0 + 30 + 500 = 530; with the last sample's bytes counted too it would be 7530. A raw packet is
  // the state itself, so the packet bytes are the same number, and the empty sample still counts
  // as a packet.
  EXPECT_EQ(figures.state_bytes, 530u);
  EXPECT_EQ(figures.packet_bytes, 530u);
  EXPECT_EQ(figures.p50_packet_bytes, 30u);
  EXPECT_EQ(figures.p99_packet_bytes, 500u);
}

TEST(EvaluationMeasures, NoDictionaryPacketsAreZstdFramesWithoutOne) {
  // The library's packets with the empty dictionary, which the "no
  // dictionary" row sends, on states of every shape and levels of every
  // kind: byte for byte zstd's frame without a dictionary.
  std::string compressible;
  for (const std::string& state : tarnwick_test::game_state_samples(700)) {
    compressible += state;  // over 128 KiB, where zstd picks other tables
  }
  const std::vector<std::string> states = {
      "",
      "x",
      std::string(100, 'a'),
      tarnwick_test::random_bytes(10000, 3),
      tarnwick_test::game_state_samples(1)[0],
      tarnwick_test::world_states(1)[0],
      compressible,
  };
  for (const int level : {-5, 1, 3, 9, 19}) {
    // The level belongs to the dictionary object, so each level needs its own, even with empty
    // content.
    const Network::StatePacketDictionary none(std::string(), level);
    // One compressor serves all states of a level, so a match also shows that nothing from one
    // state carries over into the packet of the next.
    Network::StatePacketCompressor compressor(none);
    for (const std::string& state : states) {
      SCOPED_TRACE("level " + std::to_string(level) + ", " +
                   std::to_string(state.size()) + " bytes");
      EXPECT_TRUE(compressor.compress(state) == bare_packet(state, level));
    }
  }
}

TEST(EvaluationMeasures, EachMethodsPacketsAreThoseOfZstd) {
  // Log positions 0 .. 59; samples 5 .. 54 are evaluated, so that the first
  // baselines of a lag of 8 lie before the evaluated ones and those of a lag
  // of 7 run out at the log's start.
  const std::vector<std::string> log = tarnwick_test::world_states(60, 4);
  const Network::StateSampleBuffer buffer = buffer_of(log);
  constexpr std::size_t FIRST = 5;
  constexpr std::size_t COUNT = 50;
  constexpr int LEVEL = 4;
  // Trained on game states while the log holds world states: the packets only have to match
  // zstd's, not be small.
  const std::string raw = tarnwick_test::train_with_zdict(
                              tarnwick_test::game_state_samples(400, 8), 2048)
                              .dictionary;
  const auto none =
      std::make_shared<const Network::StatePacketDictionary>("", LEVEL);
  const auto trained =
      std::make_shared<const Network::StatePacketDictionary>(raw, LEVEL);

  const struct {
    const char* name;
    RowKind kind;
    bool with_dictionary;  // the trained one, else the empty one
    std::size_t lag;       // 0: a state packet
  } cases[] = {
      {"no dictionary", RowKind::NO_DICTIONARY, false, 0},
      {"trained", RowKind::DICTIONARY, true, 0},
      {"delta 1", RowKind::DELTA, false, 1},
      {"delta 7", RowKind::DELTA, false, 7},
      {"delta 8", RowKind::DELTA, false, 8},
      {"delta 99", RowKind::DELTA, false, 99},
      // A delta packet does not use the dictionary.
      {"delta 3 beside a dictionary", RowKind::DELTA, true, 3},
  };
  // Builds the expected sizes with zstd alone, then measures the same stretch with the tool's code
  // and compares the two packet by packet.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> sizes;
    for (std::size_t i = FIRST; i < FIRST + COUNT; ++i) {
      const bool delta = c.lag != 0;
      // Samples nearer to the log's start than the lag have no baseline. With lag 7, samples 5 and
      // 6 get an empty one and sample 7 refers to log[0]; with lag 99 all of them are empty.
      // Testing i >= lag first also keeps the unsigned subtraction from wrapping.
      const std::string baseline = delta && i >= c.lag ? log[i - c.lag] : "";
      sizes.push_back(bare_packet(log[i], LEVEL, baseline, delta,
                                  c.with_dictionary && !delta ? raw : "")
                          .size());
    }
    Row row;
    row.name = c.name;
    row.method = {c.kind, c.with_dictionary ? trained : none, c.lag};
    // Receives the view of the whole log and not just the evaluated part, because delta baselines
    // may lie before FIRST.
    const EvaluateDictionary::Stretch stretch =
        EvaluateDictionary::measure_stretch(buffer.view(), FIRST, COUNT, row,
                                            LEVEL);
    // Compares the lists element by element in log order, so two wrong sizes that cancel out in
    // the sum would still be found.
    EXPECT_EQ(stretch.sizes, sizes);
    // Only nonnegative: fifty small states may take less time than the clock can resolve.
    EXPECT_GE(stretch.compress_seconds, 0);
    EXPECT_GE(stretch.decompress_seconds, 0);
  }
}

// What the measurements said of their progress.
struct ShownProgress : EvaluateDictionary::Progress {
  // Keeps the texts in the order of the calls, so the test can check their number as well as the
  // first and the last.
  void show(const std::string& text) override { shown.push_back(text); }
  std::vector<std::string> shown;
};

TEST(EvaluationMeasures, StretchesOnThreadsChangeNoFigure) {
  // Enough samples for four stretches per row; a delta stretch takes its
  // first baselines from the stretch before it.
  const std::vector<std::string> log = tarnwick_test::world_states(4300, 6);
  const Network::StateSampleBuffer buffer = buffer_of(log);
  constexpr std::size_t FIRST = 250;
  // 4300 - 250 = 4050 samples, the number that appears in the progress texts below.
  const std::size_t count = log.size() - FIRST;
  const std::vector<std::string> evaluated(log.begin() + FIRST, log.end());
  // Per row of the plan: its packet sizes, made here.
  std::vector<std::vector<std::uint64_t>> expected(3);
  for (std::size_t i = FIRST; i < log.size(); ++i) {
    expected[0].push_back(log[i].size());
    expected[1].push_back(bare_packet(log[i], 3).size());
    // i starts at 250, so the lag of 3 reaches back to sample 247 at most: each evaluated sample
    // has a baseline, the first three from before the evaluated part.
    expected[2].push_back(bare_packet(log[i], 3, log[i - 3], true).size());
  }
  // Both runs are held to the same expected sizes, so cutting the work into stretches cannot
  // change a figure unnoticed. The report is made anew for each, so no figures are left over from
  // the run before.
  for (const unsigned jobs : {1U, 8U}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    Report report;
    report.first_sample = FIRST;
    // The order must match `expected`, which is indexed by row number: raw, no dictionary, delta.
    report.rows = {EvaluateDictionary::raw_row(),
                   EvaluateDictionary::no_dictionary_row(3),
                   EvaluateDictionary::delta_row(3)};
    ShownProgress progress;
    EvaluateDictionary::measure(report, buffer.view(), count, jobs, progress);
    // Two rows that compress, cut into four stretches each with 8 jobs.
    const std::size_t tasks = jobs == 1 ? 2 : 8;
    // One text at the start and one after each task: 3 texts with one job, where each of the two
    // compressing rows is a single task, and 9 with eight jobs. The raw row is no task.
    ASSERT_EQ(progress.shown.size(), tasks + 1);
    EXPECT_EQ(progress.shown.front(), "evaluating 4050 samples: 0%");
    EXPECT_EQ(progress.shown.back(), "evaluating 4050 samples: 100%");
    for (std::size_t row = 0; row < 3; ++row) {
      SCOPED_TRACE(report.rows[row].name);
      expect_figures(report.rows[row].figures, evaluated, expected[row]);
      // The raw row neither compresses nor decompresses, so it has no times to check.
      if (row == 0) continue;
      // Strictly positive here, unlike in the test of a single short stretch, because the times of
      // 4050 samples are added up. A zero would mean that the times of the stretches were lost
      // when they were put together.
      EXPECT_GT(report.rows[row].figures.compress_seconds, 0);
      EXPECT_GT(report.rows[row].figures.decompress_seconds, 0);
    }
  }
}

}  // namespace
