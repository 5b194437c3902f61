// Private to tarnwick-evaluate-dictionary: its report, as a text table or as
// one JSON document (docs/evaluation_report.md describes both), written from
// the measured plan.

#ifndef TARNWICK_TOOLS_EVALUATE_DICTIONARY_REPORT_H_
#define TARNWICK_TOOLS_EVALUATE_DICTIONARY_REPORT_H_

#include <cstddef>
#include <ostream>

#include "tools/evaluate_dictionary/evaluation.h"

namespace EvaluateDictionary {

// The dictionary row of the smallest capacity whose packets take at most 1%
// more bytes than the best dictionary's (the earliest on a tie), or
// rows.size() when there is no dictionary row. Other rows take no part.
std::size_t choose(const Report& report);

void write_text(std::ostream& out, const Report& report);
void write_json(std::ostream& out, const Report& report);

}  // namespace EvaluateDictionary

#endif  // TARNWICK_TOOLS_EVALUATE_DICTIONARY_REPORT_H_
