// The text helpers of the panel's forms and page: URL decoding, form fields,
// HTML escaping, lossy UTF-8, online times and the self-refresh switch.
#include "panel_text.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include "ascii.hpp"

namespace tarvo2::host::panel {

std::string lossy_utf8(std::string_view s) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0, 0xC1 and 0xF5 to 0xFF fall to the else branch below, since they never begin a
    // well-formed sequence.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // These bounds narrow only the second byte, as well-formed UTF-8 requires: E0 needs A0 or
      // more (no overlong forms), ED at most 9F (no surrogates), F0 at least 90, F4 at most 8F
      // (nothing past U+10FFFF).
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += replacement;  // a byte that never starts a sequence
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence is replaced as one unit.
    std::size_t k = 1;
    // Stops at the first byte out of range or at the end of input; k then counts the lead byte
    // plus the continuation bytes accepted.
    for (; k <= need && i + k < s.size(); ++k) {
      unsigned char ck = static_cast<unsigned char>(s[i + k]);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (ck < l || ck > h) break;
    }
    if (k == need + 1) {
      out.append(s.substr(i, k));
    } else {
      out += replacement;
    }
    // For E2 82 41, k stops at 2: those two bytes become one U+FFFD and 41 is read again as a
    // plain byte.
    i += k;
  }
  return out;
}

std::string decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && tarvo2::text::hex_value(text[i + 1]) >= 0 &&
               tarvo2::text::hex_value(text[i + 2]) >= 0) {
      // "%2B" yields a '+' that stays a '+', unlike a bare '+'; the decoded bytes may form invalid
      // UTF-8, which the lossy pass below replaces.
      bytes += static_cast<char>(tarvo2::text::hex_value(text[i + 1]) * 16 + tarvo2::text::hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return lossy_utf8(bytes);
}

std::vector<std::pair<std::string, std::string>> fields(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    std::string_view piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Empty pieces are skipped: "a=1&&b" gives (a, 1) and (b, empty), and "=x" gives an empty
    // name.
    if (!piece.empty()) {
      // Only the first '=' splits, so "k=a=b" has the value "a=b".
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(decode(piece), std::string());
      } else {
        out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string online_time(Clock::duration online_for) {
  long long s = std::chrono::duration_cast<std::chrono::seconds>(online_for).count();
  // A negative duration shows as "0 s".
  if (s < 0) s = 0;
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min";
  char minutes[8];
  // 3725 s gives "1 h 02 min"; minutes are padded to two digits only in this form.
  std::snprintf(minutes, sizeof minutes, "%02d", static_cast<int>((s / 60) % 60));
  return std::to_string(s / 3600) + " h " + minutes + " min";
}

bool wants_refresh(std::string_view query) {
  for (const auto& [name, value] : fields(query)) {
    // The first refresh field decides; a bare "refresh" has an empty value and so turns refreshing
    // on.
    if (name == "refresh") return value != "0";
  }
  return false;
}

}  // namespace tarvo2::host::panel
