/*
 * Reads one flat JSON object into key and value pairs in text order, and writes JSON string
 * literals. Strings are decoded, numbers are kept as their literal text, and any other value
 * (nested arrays and objects, true, false, null) has its syntax checked down to a depth limit and
 * is then skipped. The Reader methods share one position in the text and move it past what they
 * accept; on failure it may be left partway, and object gives up the whole parse. quote_into goes
 * the other way, escaping quotes, backslashes and control bytes.
 */
#include "json.hpp"
#include "ascii.hpp"

namespace tarvo2::text::json {

namespace {

// Besides JSON's space, tab, LF and CR, form feed is accepted here too.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// number takes the longest run of these bytes and checks its shape only afterwards.
bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Chooses the byte count by range: 1 below 0x80, 2 below 0x800, 3 below 0x10000, else 4; U+00E9
// becomes 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A decimal floating-point literal: [sign] digits with at most one point and
// at least one digit beside it, then optionally e/E, [sign], digits.
bool is_decimal_literal(std::string_view s) {
  // "-12.5e+3" and "1." pass; "1e" (no exponent digits) and "-" (no digit) fail.
  std::size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && is_digit(s[i])) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < n && is_digit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == n;
}

}  // namespace

void Reader::skip_whitespace() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

std::optional<char> Reader::peek() const {
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

bool Reader::eat(char c) {
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

// Exactly four hexadecimal digits as one UTF-16 unit, moving the position only on success; "00e9"
// gives 0x00E9.
std::optional<std::uint16_t> Reader::unit() {
  if (text_.size() - pos_ < 4) return std::nullopt;
  std::uint16_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int h = text::hex_value(text_[pos_ + k]);
    if (h < 0) return std::nullopt;
    v = static_cast<std::uint16_t>((v << 4) | h);
  }
  pos_ += 4;
  return v;
}

std::optional<std::string> Reader::string() {
  skip_whitespace();
  if (!eat('"')) return std::nullopt;
  std::string out;
  for (;;) {
    // Copies each run of plain bytes in one append and stops at a quote, a backslash or a control
    // byte.
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c < 0x20 || c == '"' || c == '\\') break;
      ++pos_;
    }
    out.append(text_.substr(start, pos_ - start));
    if (pos_ >= text_.size()) return std::nullopt;
    char c = text_[pos_++];
    if (c == '"') return out;
    if (c != '\\') return std::nullopt;  // raw control byte
    if (pos_ >= text_.size()) return std::nullopt;
    char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto u = unit();
        if (!u) return std::nullopt;
        if (*u >= 0xDC00 && *u <= 0xDFFF) return std::nullopt;
        if (*u >= 0xD800 && *u <= 0xDBFF) {
          if (!eat('\\') || !eat('u')) return std::nullopt;
          auto low = unit();
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          append_utf8(out, 0x10000 + ((std::uint32_t(*u) - 0xD800) << 10) + (*low - 0xDC00));
        } else {
          append_utf8(out, *u);
        }
        break;
      }
      default: return std::nullopt;
    }
  }
}

// Returns the literal text itself, so "1.50" stays "1.50".
std::optional<std::string> Reader::number() {
  skip_whitespace();
  std::size_t start = pos_;
  while (pos_ < text_.size() && is_number_byte(text_[pos_])) ++pos_;
  std::string_view run = text_.substr(start, pos_ - start);
  if (!is_decimal_literal(run)) return std::nullopt;
  return std::string(run);
}

bool Reader::skip_value() { return skip(0); }

// depth counts the open brackets around the value, and nesting stops at max_depth. The literals
// are matched as prefixes, so whatever follows "null" is left to the caller's next check.
bool Reader::skip(int depth) {
  skip_whitespace();
  auto first = peek();
  if (!first) return false;
  char c = *first;
  if (c == '"') return string().has_value();
  if (c == '-' || is_digit(c)) return number().has_value();
  if (c == '[' || c == '{') {
    if (depth >= max_depth) return false;
    ++pos_;
    bool is_object = c == '{';
    char close = is_object ? '}' : ']';
    skip_whitespace();
    // An empty container ends here. After a comma a value must follow, so "[1,]" fails.
    if (eat(close)) return true;
    for (;;) {
      if (is_object) {
        if (!string()) return false;
        skip_whitespace();
        if (!eat(':')) return false;
      }
      if (!skip(depth + 1)) return false;
      skip_whitespace();
      if (eat(',')) {
        skip_whitespace();
        continue;
      }
      return eat(close);
    }
  }
  for (std::string_view literal : {"true", "false", "null"}) {
    if (text_.substr(pos_, literal.size()) == literal) {
      pos_ += literal.size();
      return true;
    }
  }
  return false;
}

// A UTF-8 byte order mark is skipped. Duplicate keys are all kept, in order. After the closing
// brace and white space the reader must be at its end.
std::optional<Pairs> object(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Reader r(text);
  r.skip_whitespace();
  if (!r.eat('{')) return std::nullopt;
  Pairs pairs;
  r.skip_whitespace();
  if (!r.eat('}')) {
    for (;;) {
      auto key = r.string();
      if (!key) return std::nullopt;
      r.skip_whitespace();
      if (!r.eat(':')) return std::nullopt;
      r.skip_whitespace();
      auto first = r.peek();
      if (!first) return std::nullopt;
      Value value;
      // The first byte chooses the kind: a quote gives a decoded String, '-' or a digit gives a
      // Number, and anything else is checked by skip_value and stored as Other with empty text.
      if (*first == '"') {
        auto s = r.string();
        if (!s) return std::nullopt;
        value = {Value::Kind::String, std::move(*s)};
      } else if (*first == '-' || is_digit(*first)) {
        auto n = r.number();
        if (!n) return std::nullopt;
        value = {Value::Kind::Number, std::move(*n)};
      } else {
        if (!r.skip_value()) return std::nullopt;
        value = {Value::Kind::Other, {}};
      }
      pairs.emplace_back(std::move(*key), std::move(value));
      r.skip_whitespace();
      if (r.eat(',')) continue;
      if (r.eat('}')) break;
      return std::nullopt;
    }
  }
  r.skip_whitespace();
  if (!r.at_end()) return std::nullopt;
  return pairs;
}

void quote_into(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  quote_into(out, text);
  return out;
}

}  // namespace tarvo2::text::json
