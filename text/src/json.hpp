// The flat JSON reader and the string-literal writer.
//
// Every JSON text the server reads is one object whose interesting values are
// strings or numbers: json::object returns its pairs in document order and
// checks, but discards, anything nested. Failures are an absent result; the
// caller words its own message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo2::text::json {

struct Value {
  enum class Kind { String, Number, Other };
  Kind kind = Kind::Other;
  // Decoded text of a string, or the source text of a number; empty for Other.
  std::string text;

  bool is_string() const { return kind == Kind::String; }
  bool is_number() const { return kind == Kind::Number; }
  friend bool operator==(const Value&, const Value&) = default;
};

using Pairs = std::vector<std::pair<std::string, Value>>;

// Nested arrays and objects deeper than this read as malformed, so that a
// hostile file cannot exhaust the stack.
inline constexpr int max_depth = 64;

// Reads a whole text that must be one JSON object (an optional UTF-8 byte
// order mark, then the object, then only white space).
std::optional<Pairs> object(std::string_view text);

// The JSON string literal of a text, quotes included.
std::string quote(std::string_view text);
// Appends the literal to `out`.
void quote_into(std::string& out, std::string_view text);

class Reader {
 public:
  explicit Reader(std::string_view text, std::size_t position = 0) : text_(text), pos_(position) {}

  std::optional<std::string> string();
  std::optional<std::string> number();
  std::optional<std::uint16_t> unit();
  bool skip_value();

  void skip_whitespace();
  // The next byte, or absent at the end of the text.
  std::optional<char> peek() const;
  // Consumes the byte c if it is next.
  bool eat(char c);
  bool at_end() const { return pos_ >= text_.size(); }
  std::size_t position() const { return pos_; }

 private:
  bool skip(int depth);

  std::string_view text_;
  std::size_t pos_;
};

}  // namespace tarvo2::text::json
