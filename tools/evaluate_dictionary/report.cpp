// The evaluation report: the same figures as a table or as JSON, derived in
// one place so that the two never disagree.

#include "tools/evaluate_dictionary/report.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace EvaluateDictionary {
namespace {

// What a row shows beyond its totals; empty where it does not apply.
struct Derived {
  // The plain doubles stay 0 when their divisor is zero, while the optional members stay empty,
  // which the table prints as "-" and the JSON as null.
  double mean_packet_bytes = 0;
  std::optional<double> ratio;  // packet bytes per state byte
  // Both savings go negative when the row's packets outweigh the baseline's.
  double saving_bytes = 0;      // per packet, against no dictionary
  double saving_percent = 0;
  std::optional<double> compress_mb_per_s;
  std::optional<double> decompress_mb_per_s;
  std::optional<double> training_seconds;
};

// MB means 1,000,000 bytes: 50,000,000 bytes in 0.5 s gives 100. A time of zero or less gives no
// rate, which also keeps the division from producing infinity.
std::optional<double> mb_per_s(std::uint64_t bytes, double seconds) {
  if (seconds <= 0) return std::nullopt;
  return static_cast<double>(bytes) / 1e6 / seconds;
}

// The baseline that derive() measures savings against. Without such a row the first one stands in,
// so report.rows must not be empty.
const Row& no_dictionary_row(const Report& report) {
  for (const Row& row : report.rows) {
    if (row.kind() == RowKind::NO_DICTIONARY) return row;
  }
  return report.rows.front();
}

// Recomputes everything from the row's totals and the report's baseline, so the rows must be
// complete before any writer runs. With a baseline of 10000 bytes and a row of 8000 bytes in 100
// packets, the mean is 80 bytes, the saving 20 bytes per packet and 20%.
Derived derive(const Report& report, const Row& row) {
  const Figures& figures = row.figures;
  const auto packets = static_cast<double>(figures.packets);
  const auto packet_bytes = static_cast<double>(figures.packet_bytes);
  // A total, not a mean: dividing the difference of totals by this row's packets is a per-packet
  // saving only while both rows count the same packets.
  const auto baseline =
      static_cast<double>(no_dictionary_row(report).figures.packet_bytes);
  Derived derived;
  if (figures.packets > 0) {
    derived.mean_packet_bytes = packet_bytes / packets;
    derived.saving_bytes = (baseline - packet_bytes) / packets;
  }
  if (figures.state_bytes > 0) {
    derived.ratio = packet_bytes / static_cast<double>(figures.state_bytes);
  }
  if (baseline > 0) {
    derived.saving_percent = 100 * (baseline - packet_bytes) / baseline;
  }
  // Both rates count bytes of state, not of packets, so rows that shrink the state differently
  // remain comparable.
  derived.compress_mb_per_s =
      mb_per_s(figures.state_bytes, figures.compress_seconds);
  // A link decodes only the states that arrived.
  derived.decompress_mb_per_s =
      mb_per_s(row.kind() == RowKind::LINK ? figures.arrived_state_bytes
                                           : figures.state_bytes,
               figures.decompress_seconds);
  // A negative time marks a row without training; 0 is a real measurement and is kept.
  if (row.training_seconds >= 0)
    derived.training_seconds = row.training_seconds;
  return derived;
}

// Fixed decimals, never "-0.0": a saving that rounds to nothing is none.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  std::string result(text);
  // With one decimal, -0.04 prints as "-0.0" and loses its sign; -0.1 keeps it, because the 1 is
  // outside the searched set. The test has to run on the rounded text, since the value itself is
  // still negative.
  if (result[0] == '-' &&
      result.find_first_not_of("-0.") == std::string::npos) {
    result.erase(0, 1);
  }
  return result;
}

// Dereferencing selects the overload for a plain double, so this does not call itself.
std::string fixed(const std::optional<double>& value, int decimals) {
  return value ? fixed(*value, decimals) : "-";
}

// The shortest text that reads back as the same double.
std::string json_number(double value) {
  // The shortest form of a double takes at most 24 characters, so the buffer cannot run out.
  // std::to_chars writes no terminator, hence the string built from two pointers.
  char text[64];
  const auto result = std::to_chars(text, text + sizeof(text), value);
  return {text, result.ptr};
}

std::string json_number(const std::optional<double>& value) {
  return value ? json_number(*value) : "null";
}

std::string json_string(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes
    // below; the cast keeps UTF-8 out of that branch.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20) {
      // The escape is six characters and a terminator, seven bytes in all.
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04x", byte);
      quoted += escape;
    } else {
      quoted += c;  // other bytes as they are: UTF-8 stays UTF-8
    }
  }
  return quoted + "\"";
}

// For fields where empty means that the row has none, such as the file of a dictionary that was
// not written out.
std::string json_string_or_null(const std::string& text) {
  return text.empty() ? "null" : json_string(text);
}

// These words are values in the JSON report, so changing one changes what its readers must match.
// The switch has no default, which lets a compiler warn when a new kind is not handled.
const char* kind_name(RowKind kind) {
  switch (kind) {
    case RowKind::RAW:
      return "raw";
    case RowKind::NO_DICTIONARY:
      return "no_dictionary";
    case RowKind::DELTA:
      return "delta";
    case RowKind::LINK:
      return "link";
    case RowKind::DICTIONARY:
      break;
  }
  return "dictionary";
}

// The dictionary row with the fewest packet bytes (the earliest on a tie), or
// rows.size() when there is none.
std::size_t best_dictionary(const Report& report) {
  std::size_t best = report.rows.size();
  for (std::size_t i = 0; i < report.rows.size(); ++i) {
    if (report.rows[i].kind() != RowKind::DICTIONARY) continue;
    // The sentinel test must come first: it keeps rows[best] from being read past the end before a
    // candidate is found. The strict comparison keeps the earlier row on a tie.
    if (best == report.rows.size() ||
        report.rows[i].figures.packet_bytes <
            report.rows[best].figures.packet_bytes) {
      best = i;
    }
  }
  return best;
}

// The choice line, then one line comparing each delta or link row with the
// best dictionary row; a link's line also says how many of its packets went
// plain and how many arrived.
void write_choice(std::ostream& out, const Report& report) {
  // Without a dictionary row there is nothing to compare with, so the delta and link lines are
  // left out too. Past this check best_dictionary() is sure to find a row.
  const std::size_t chosen = choose(report);
  if (chosen == report.rows.size()) return;
  const Row& row = report.rows[chosen];
  const Row& best = report.rows[best_dictionary(report)];
  // A capacity as its name says it already.
  out << "smallest capacity within 1% of the best: " << row.name << " (";
  if (row.name != std::to_string(row.capacity)) {
    out << "capacity " << row.capacity << ", ";
  }
  out << "id " << row.id << "), mean packet "
      << fixed(derive(report, row).mean_packet_bytes, 1) << " bytes, best "
      << fixed(derive(report, best).mean_packet_bytes, 1) << " bytes\n";
  for (const Row& delta : report.rows) {
    if (delta.kind() != RowKind::DELTA && delta.kind() != RowKind::LINK) {
      continue;
    }
    // Every row has as many packets: totals compare as means do.
    std::optional<double> ratio;
    // A best total of zero leaves the ratio empty, printed as "-".
    if (best.figures.packet_bytes > 0) {
      ratio = static_cast<double>(delta.figures.packet_bytes) /
              static_cast<double>(best.figures.packet_bytes);
    }
    out << delta.name << ": mean packet "
        << fixed(derive(report, delta).mean_packet_bytes, 1) << " bytes, ";
    if (delta.kind() == RowKind::LINK) {
      out << delta.figures.plain_packets << " of " << delta.figures.packets
          << " plain, " << delta.figures.delta_packets << " delta, "
          << delta.figures.patch_packets << " patch, "
          << delta.figures.arrived_packets << " arrived, ";
    }
    out << fixed(ratio, 3) << " times the best dictionary's "
        << fixed(derive(report, best).mean_packet_bytes, 1) << " bytes ("
        << best.name << ")\n";
  }
}

// A number where the row has one, else null.
std::string number_or_null(bool has, std::uint64_t value) {
  // The flag decides, not the value: a link that lost nothing still reports 0 rather than null.
  return has ? std::to_string(value) : "null";
}

std::string bool_or_null(bool has, bool value) {
  if (!has) return "null";
  return value ? "true" : "false";
}

// One row's object, every key in every row.
void write_json_row(std::ostream& out, const Report& report, const Row& row) {
  // These flags turn the fields that belong to another kind of row into null, so a reader can tell
  // "does not apply" from zero or false.
  const Derived derived = derive(report, row);
  const bool dictionary = row.kind() == RowKind::DICTIONARY;
  const bool link = row.kind() == RowKind::LINK;
  out << "    {\"dictionary\": " << json_string(row.name) << ", \"kind\": \""
      << kind_name(row.kind()) << "\", \"lag\": "
      << number_or_null(row.kind() == RowKind::DELTA, row.method.lag)
      << ", \"ticks\": " << number_or_null(link, row.method.ticks)
      << ", \"loss\": " << number_or_null(link, row.method.loss)
      << ", \"plain_packets\": "
      << number_or_null(link, row.figures.plain_packets)
      << ", \"delta_packets\": "
      << number_or_null(link, row.figures.delta_packets)
      << ", \"patch_packets\": "
      << number_or_null(link, row.figures.patch_packets)
      << ", \"arrived_packets\": "
      << number_or_null(link, row.figures.arrived_packets)
      << ", \"tuned\": " << bool_or_null(dictionary, row.tuned)
      << ", \"id\": " << json_string_or_null(row.id)
      << ", \"capacity\": " << number_or_null(dictionary, row.capacity)
      << ", \"file\": " << json_string_or_null(row.file)
      << ", \"dictionary_bytes\": " << row.dictionary_bytes
      << ", \"raw_content\": " << bool_or_null(dictionary, row.raw_content)
      << ", \"packets\": " << row.figures.packets
      << ", \"state_bytes\": " << row.figures.state_bytes
      << ", \"packet_bytes\": " << row.figures.packet_bytes
      << ", \"mean_packet_bytes\": " << json_number(derived.mean_packet_bytes)
      << ", \"ratio\": " << json_number(derived.ratio)
      << ", \"saving_bytes_per_packet\": " << json_number(derived.saving_bytes)
      << ", \"saving_percent\": " << json_number(derived.saving_percent)
      << ", \"p50_packet_bytes\": " << row.figures.p50_packet_bytes
      << ", \"p99_packet_bytes\": " << row.figures.p99_packet_bytes
      << ", \"compress_mb_per_s\": " << json_number(derived.compress_mb_per_s)
      << ", \"decompress_mb_per_s\": "
      << json_number(derived.decompress_mb_per_s)
      << ", \"training_seconds\": " << json_number(derived.training_seconds)
      << "}";
}

}  // namespace

// Picks the smallest capacity among the dictionary rows whose total is within 1% of the least, or
// returns rows.size() when there are none; callers must test for that before indexing. If 65536
// totals 100000 bytes and 16384 totals 100900, the excess of 900 is within 1000 and 16384 is
// chosen.
std::size_t choose(const Report& report) {
  const std::size_t best = best_dictionary(report);
  if (best == report.rows.size()) return best;
  // Every row has as many packets, so totals compare as means do; in whole
  // numbers, (total - best) * 100 <= best is total - best <= best / 100.
  const std::uint64_t least = report.rows[best].figures.packet_bytes;
  // The best row meets the limit itself, so the search starts from a valid answer.
  std::size_t chosen = best;
  for (std::size_t i = 0; i < report.rows.size(); ++i) {
    const Row& row = report.rows[i];
    if (row.kind() != RowKind::DICTIONARY) continue;
    // The subtraction cannot wrap, because least is the minimum over dictionary rows and other
    // kinds, which may be smaller, were skipped above. Dividing also avoids the overflow that
    // multiplying by 100 risks. For a least of 12345 the allowance is 123: 12468 passes and 12469
    // does not.
    if (row.figures.packet_bytes - least > least / 100) continue;
    // On equal capacities the earlier row wins, even over the best one the search started from: a
    // trained row listed before its tuned twin is chosen if both are within the limit.
    if (row.capacity < report.rows[chosen].capacity ||
        (row.capacity == report.rows[chosen].capacity && i < chosen)) {
      chosen = i;
    }
  }
  return chosen;
}

// The heading takes its sample and byte counts from the first row, so the report needs at least
// one row.
void write_text(std::ostream& out, const Report& report) {
  const Figures& figures = report.rows.front().figures;
  out << report.log << ": " << figures.packets << " samples evaluated ("
      << figures.state_bytes << " bytes of state) from sample "
      << report.first_sample << " on, level " << report.level;
  if (report.trained) {
    out << ", dictionaries trained on the first " << report.training_samples
        << " samples";
  }
  out << "\n";

  std::vector<std::vector<std::string>> table;
  std::vector<std::string> header = {"dictionary",  "id",         "dict_bytes",
                                     "mean_packet", "ratio",      "saving_B",
                                     "saving_%",    "p50",        "p99",
                                     "comp_MB/s",   "decomp_MB/s"};
  // Tied to the same condition as the extra cell below: widths has one entry per heading, and a
  // row with more cells would index past it.
  if (report.trained) header.emplace_back("train_s");
  table.push_back(header);
  for (const Row& row : report.rows) {
    const Derived derived = derive(report, row);
    std::vector<std::string> cells = {
        row.name,
        row.id.empty() ? "-" : row.id,
        std::to_string(row.dictionary_bytes),
        fixed(derived.mean_packet_bytes, 1),
        fixed(derived.ratio, 3),
        fixed(derived.saving_bytes, 1),
        fixed(derived.saving_percent, 1) + "%",
        std::to_string(row.figures.p50_packet_bytes),
        std::to_string(row.figures.p99_packet_bytes),
        fixed(derived.compress_mb_per_s, 1),
        fixed(derived.decompress_mb_per_s, 1)};
    if (report.trained) cells.push_back(fixed(derived.training_seconds, 2));
    table.push_back(cells);
  }

  // All cells are formatted before anything is printed, since a column's width depends on its
  // longest cell, heading included.
  std::vector<std::size_t> widths(header.size(), 0);
  for (const auto& cells : table) {
    for (std::size_t column = 0; column < cells.size(); ++column) {
      widths[column] = std::max(widths[column], cells[column].size());
    }
  }
  for (const auto& cells : table) {
    std::string line;
    for (std::size_t column = 0; column < cells.size(); ++column) {
      // Cannot underflow: the widths were taken over these same cells.
      const std::string padding(widths[column] - cells[column].size(), ' ');
      if (column > 0) line += "  ";
      // Names and ids read from the left, numbers from the right.
      line += column < 2 ? cells[column] + padding : padding + cells[column];
    }
    line.erase(line.find_last_not_of(' ') + 1);
    out << line << "\n";
  }

  write_choice(out, report);
}

void write_json(std::ostream& out, const Report& report) {
  const Figures& figures = report.rows.front().figures;
  out << "{\n  \"log\": " << json_string(report.log)
      << ",\n  \"level\": " << report.level
      << ",\n  \"first_sample\": " << report.first_sample
      << ",\n  \"training_samples\": "
      << number_or_null(report.trained, report.training_samples)
      << ",\n  \"evaluated_samples\": " << figures.packets
      << ",\n  \"state_bytes\": " << figures.state_bytes << ",\n  \"rows\": [";
  for (std::size_t i = 0; i < report.rows.size(); ++i) {
    // The separator goes before each object, so no comma trails the last one.
    out << (i ? ",\n" : "\n");
    write_json_row(out, report, report.rows[i]);
  }
  out << "\n  ],\n  \"choice\": ";
  const std::size_t chosen = choose(report);
  // The key is present either way; null says that no dictionary row was there to choose from.
  if (chosen < report.rows.size()) {
    const Row& row = report.rows[chosen];
    const Row& best = report.rows[best_dictionary(report)];
    out << "{\"dictionary\": " << json_string(row.name)
        << ", \"id\": " << json_string(row.id)
        << ", \"capacity\": " << row.capacity << ", \"mean_packet_bytes\": "
        << json_number(derive(report, row).mean_packet_bytes)
        << ", \"best_mean_packet_bytes\": "
        << json_number(derive(report, best).mean_packet_bytes) << "}";
  } else {
    out << "null";
  }
  out << "\n}\n";
}

}  // namespace EvaluateDictionary
