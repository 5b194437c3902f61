// Private to tarnwick-evaluate-dictionary: its report, as a text table or as
// one JSON document (docs/evaluation_report.md describes both).

#ifndef TARNWICK_TOOLS_EVALUATE_DICTIONARY_REPORT_H_
#define TARNWICK_TOOLS_EVALUATE_DICTIONARY_REPORT_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools/evaluate_dictionary/evaluation.h"

namespace EvaluateDictionary {

enum class RowKind { RAW, NO_DICTIONARY, DICTIONARY, DELTA };

struct Row {
  RowKind kind = RowKind::DICTIONARY;
  // "raw", "no dictionary", a path, a capacity, "SIZE tuned", "delta 1"
  std::string name;
  std::string id;  // dictionary rows only
  std::uint64_t dictionary_bytes = 0;
  // Dictionary rows: the capacity trained for, or in the first form the raw
  // dictionary's size.
  std::uint64_t capacity = 0;
  std::string file;    // the dictionary file written, if any
  bool tuned = false;  // dictionary rows: made by the tuned training
  // Dictionary rows: not in zstd's dictionary format, so used as raw content.
  bool raw_content = false;
  Figures figures;
  double training_seconds = -1;  // second form only
  std::uint64_t lag = 0;         // delta rows only
};

struct Report {
  std::string log;
  int level = 3;
  bool trained = false;  // the second form
  std::uint64_t training_samples = 0;
  std::uint64_t first_sample = 0;  // index in the log of the first evaluated
  // raw, no dictionary, one per dictionary, then the delta row if any
  std::vector<Row> rows;
};

// The dictionary row of the smallest capacity whose packets take at most 1%
// more bytes than the best dictionary's (the earliest on a tie), or
// rows.size() when there is no dictionary row. Other rows take no part.
std::size_t choose(const Report& report);

void write_text(std::ostream& out, const Report& report);
void write_json(std::ostream& out, const Report& report);

}  // namespace EvaluateDictionary

#endif  // TARNWICK_TOOLS_EVALUATE_DICTIONARY_REPORT_H_
