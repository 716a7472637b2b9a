// text::json::object on any text, with two oracles:
//   - quoting: the literal text::json::quote makes of any bytes reads back as
//     exactly those bytes, as a key and as a value;
//   - re-writing: an object that reads is written again from its pairs
//     (strings quoted, numbers as their text, anything else as null) and
//     reads back to the same pairs.
#include <string>

#include "fuzz_support.hpp"
#include "json.hpp"

using namespace tarvo2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);

  // Quoting.
  const std::string literal = text::json::quote(text);
  {
    text::json::Reader r(literal);
    auto back = r.string();
    FUZZ_CHECK(back.has_value() && *back == text && r.at_end());
  }
  {
    auto pairs = text::json::object("{" + literal + ":" + literal + "}");
    FUZZ_CHECK(pairs.has_value() && pairs->size() == 1);
    FUZZ_CHECK((*pairs)[0].first == text && (*pairs)[0].second.is_string() && (*pairs)[0].second.text == text);
  }

  // Reading and re-writing.
  auto pairs = text::json::object(text);
  if (!pairs) return 0;
  std::string again = "{";
  for (const auto& [key, value] : *pairs) {
    if (again.size() > 1) again += ",";
    text::json::quote_into(again, key);
    again += ":";
    if (value.is_string()) {
      text::json::quote_into(again, value.text);
    } else if (value.is_number()) {
      FUZZ_CHECK(!value.text.empty());
      again += value.text;
    } else {
      FUZZ_CHECK(value.text.empty());
      again += "null";
    }
  }
  again += "}";
  auto reread = text::json::object(again);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(*reread == *pairs);
  return 0;
}
