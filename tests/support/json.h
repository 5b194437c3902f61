// A small JSON reader for the tests of the tools' JSON reports: enough for
// what they print (objects, arrays, strings with the escapes they use,
// numbers, true, false, null), and strict about where a document ends.

#ifndef TARNWICK_TESTS_SUPPORT_JSON_H_
#define TARNWICK_TESTS_SUPPORT_JSON_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick_test {

// One parsed value, holding its children by value. The type tells which of the other fields are
// filled in; the rest keep their defaults.
struct Json {
  enum Type { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } type = NUL;
  double number = 0;
  std::string text;  // a string, a number as written, "true" or "false"
  std::vector<Json> items;
  std::map<std::string, Json> members;

  // Throws for a missing key or a value that is no object, where std::map's own operator[] would
  // insert an empty entry.
  const Json& operator[](const std::string& key) const {
    const auto found = members.find(key);
    if (type != OBJECT || found == members.end()) {
      throw std::runtime_error("no member " + key);
    }
    return found->second;
  }
  bool is_null() const { return type == NUL; }
  // A whole number as written, not through a double.
  std::uint64_t whole() const {
    // Digits only, so -3, 2.0 and 1e3 are refused. Reading the text keeps 9007199254740993 exact,
    // which a double would round to 9007199254740992.
    if (type != NUMBER || text.find_first_not_of("0123456789") != text.npos) {
      throw std::runtime_error("not a whole number: " + text);
    }
    return std::stoull(text);
  }
};

// Recursive descent over one string: parse reads a value at at_ and calls itself for nested ones,
// and a mismatch ends the parse with an exception that gives the byte offset.
class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : text_(text) {}

  Json document() {
    Json value = parse();
    skip_space();
    if (at_ != text_.size()) fail("bytes after the document");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("bad JSON at " + std::to_string(at_) + ": " +
                             what);
  }
  void skip_space() {
    while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_])) ++at_;
  }
  void expect(char c) {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != c) fail(std::string(1, c));
    ++at_;
  }
  // Moves at_ only on a match, so parse can try one word after another. Near the end of the text
  // compare sees a shorter piece, which simply differs.
  bool take(const std::string& word) {
    if (text_.compare(at_, word.size(), word) != 0) return false;
    at_ += word.size();
    return true;
  }
  std::string string_value() {
    expect('"');
    std::string out;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c == '\\') {
        if (at_ >= text_.size()) fail("escape");
        c = text_[at_++];
        if (c == 'u') {
          out +=
              static_cast<char>(std::stoi(text_.substr(at_, 4), nullptr, 16));
          at_ += 4;
          continue;
        }
        if (c == 'n') c = '\n';
      }
      out += c;
    }
    expect('"');
    return out;
  }
  Json parse() {
    skip_space();
    Json value;
    if (at_ >= text_.size()) fail("end of text");
    const char c = text_[at_];
    if (c == '{') {
      value.type = Json::OBJECT;
      ++at_;
      skip_space();
      // At the end of the text, text_[at_] is the string's terminating NUL, so truncated input
      // matches neither a bracket nor a comma and fails in a later check.
      if (text_[at_] == '}') return ++at_, value;
      do {
        const std::string key = string_value();
        expect(':');
        // A repeated key keeps its last value.
        value.members[key] = parse();
        skip_space();
      } while (text_[at_] == ',' && ++at_);
      expect('}');
    } else if (c == '[') {
      value.type = Json::ARRAY;
      ++at_;
      skip_space();
      if (text_[at_] == ']') return ++at_, value;
      // After a comma another value must follow: for "[1,]" parse meets the bracket, consumes
      // nothing as a number and fails with "a value".
      do {
        value.items.push_back(parse());
        skip_space();
      } while (text_[at_] == ',' && ++at_);
      expect(']');
    } else if (c == '"') {
      value.type = Json::STRING;
      value.text = string_value();
    } else if (take("null")) {
      value.type = Json::NUL;
    } else if (take("true") || take("false")) {
      value.type = Json::BOOL;
      // take has already moved past the word, so its last two letters tell which one matched: "ue"
      // for true, "se" for false.
      value.text =
          text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u' ? "true" : "false";
    } else {
      const std::size_t start = at_;
      while (at_ < text_.size() && std::strchr("+-.eE0123456789", text_[at_])) {
        ++at_;
      }
      if (at_ == start) fail("a value");
      value.type = Json::NUMBER;
      // Kept as written beside the double, because whole() reads the digits from here.
      value.text = text_.substr(start, at_ - start);
      value.number = std::stod(value.text);
    }
    return value;
  }

  // A reference, not a copy: the string must outlive the parser.
  const std::string& text_;
  std::size_t at_ = 0;
};

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_JSON_H_
