/*
 * Checks the frame-run codec against recorded cases read from a JSON file. load_vectors parses the
 * file once with the small Parser below, and each case becomes baseline frames, expected frames,
 * run header fields and expected bytes; vectors caches the result for both tests. One test
 * rebuilds the baseline ticks from the recorded distances, decodes the payload and requires every
 * frame to match. The other encodes the frames and requires the header, payload and whole client
 * message to match byte for byte, compared as hex so a mismatch prints readable digits.
 */
#include "frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec.hpp"
#include "range.hpp"

namespace tarvo2::frames {
namespace {

using range::Integer;
using range::RangeDecoder;
using range::RangeEncoder;

// Lower-case hex, two digits per byte, high nibble first: byte 0x3c gives "3c", so gtest shows
// byte differences as text.
std::string hex(codec::ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

codec::Bytes unhex(const std::string& s) {
  codec::Bytes out;
  // Takes two characters at a time as one byte; the loop condition drops a lone trailing digit, so
  // "abc" yields one byte, and std::stoul throws on text that is not hex.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// ---------------------------------------------------------------------------
// A small JSON tree reader for the vector file (nested arrays and objects,
// integers, strings, null), enough for test data the project controls.
// ---------------------------------------------------------------------------

struct Node {
  // Only the member that matches kind is filled; the others keep their defaults.
  enum class Kind { Null, Number, String, Array, Object } kind = Kind::Null;
  std::int64_t number = 0;
  std::string text;
  std::vector<Node> items;
  std::map<std::string, Node> fields;

  // Throws on a missing key, so a malformed vector file fails with the key's name instead of
  // quietly reading a Null node.
  const Node& operator[](const std::string& key) const {
    auto it = fields.find(key);
    if (it == fields.end()) throw std::runtime_error("missing key " + key);
    return it->second;
  }
  // items.at throws std::out_of_range for an index past the end, which also covers a non-array
  // node.
  const Node& operator[](std::size_t i) const { return items.at(i); }
  bool is_null() const { return kind == Kind::Null; }
};

class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}
  // Accepts one value and rejects anything but whitespace after it.
  Node parse() {
    Node n = value();
    space();
    if (p_ != s_.size()) throw std::runtime_error("trailing text");
    return n;
  }

 private:
  void space() {
    while (p_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[p_]))) ++p_;
  }
  // Skips whitespace first, so every caller sees the next meaningful character; throws at the end
  // of the text.
  char peek() {
    space();
    if (p_ >= s_.size()) throw std::runtime_error("unexpected end");
    return s_[p_];
  }
  void expect(char c) {
    if (peek() != c) throw std::runtime_error(std::string("expected ") + c);
    ++p_;
  }
  // A backslash only makes the next character be taken as it is: escapes such as \n are not
  // translated. at() throws if the closing quote never comes.
  std::string string() {
    expect('"');
    std::string out;
    while (s_.at(p_) != '"') {
      if (s_[p_] == '\\') ++p_;
      out += s_.at(p_++);
    }
    ++p_;
    return out;
  }
  // Chooses by the first non-space character: brace, bracket, quote, the word null, and otherwise
  // a number, where std::stoll throws for text that does not start one.
  Node value() {
    Node n;
    const char c = peek();
    if (c == '{') {
      n.kind = Node::Kind::Object;
      ++p_;
      if (peek() == '}') {
        ++p_;
        return n;
      }
      for (;;) {
        std::string key = string();
        expect(':');
        // A repeated key keeps its last value.
        n.fields[key] = value();
        if (peek() == ',') {
          ++p_;
          continue;
        }
        expect('}');
        return n;
      }
    }
    if (c == '[') {
      n.kind = Node::Kind::Array;
      ++p_;
      if (peek() == ']') {
        ++p_;
        return n;
      }
      for (;;) {
        n.items.push_back(value());
        if (peek() == ',') {
          ++p_;
          continue;
        }
        expect(']');
        return n;
      }
    }
    if (c == '"') {
      n.kind = Node::Kind::String;
      n.text = string();
      return n;
    }
    // compare with a count of 4 stays within the string near its end; null leaves kind at Null.
    if (s_.compare(p_, 4, "null") == 0) {
      p_ += 4;
      return n;
    }
    std::size_t used = 0;
    n.kind = Node::Kind::Number;
    // Reads at most 24 characters, enough for any signed 64-bit value; used tells how many were
    // consumed, so p_ lands just after the digits.
    n.number = std::stoll(s_.substr(p_, 24), &used);
    p_ += used;
    return n;
  }

  // A reference: the text given to the constructor must outlive the parser, as the local text in
  // load_vectors does.
  const std::string& s_;
  std::size_t p_ = 0;
};

// Requires exactly N items; each number is narrowed by static_cast, so an out-of-range value wraps
// instead of failing.
template <class T, std::size_t N>
std::array<T, N> fixed(const Node& n) {
  std::array<T, N> a{};
  if (n.items.size() != N) throw std::runtime_error("wrong fixed length");
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<T>(n[i].number);
  return a;
}

template <class T>
std::vector<T> list(const Node& n) {
  std::vector<T> v;
  for (const Node& x : n.items) v.push_back(static_cast<T>(x.number));
  return v;
}

QuantFrame frame_of(const Node& n) {
  QuantFrame f;
  f.tick = static_cast<std::uint32_t>(n["tick"].number);
  f.rotation = fixed<std::int32_t, 4>(n["rotation"]);
  f.position = fixed<std::int32_t, 3>(n["position"]);
  f.scalar = static_cast<std::int32_t>(n["scalar"].number);
  f.state = fixed<std::uint32_t, 12>(n["state"]);
  f.words = list<std::uint32_t>(n["words"]);
  f.word_list = list<std::uint32_t>(n["word_list"]);
  const Node& s = n["sample"];
  if (!s.is_null()) {
    auto sample = std::make_shared<Sample>();
    for (const Node& j : s["joints"].items) sample->joints.push_back(fixed<std::int32_t, 12>(j));
    sample->quad = fixed<std::int32_t, 4>(s["quad"]);
    sample->values = list<std::int32_t>(s["values"]);
    sample->camera = list<std::int32_t>(s["camera"]);
    f.sample = std::move(sample);
  }
  return f;
}

struct VectorCase {
  std::string name;
  std::array<std::optional<QuantFrame>, 4> baselines;
  std::vector<QuantFrame> frames;
  std::uint32_t first_tick = 0;
  std::uint8_t count = 0;
  std::array<std::uint32_t, 4> distances{};
  codec::Bytes payload;
  codec::Bytes client_message;

  // Points into this case's own optionals, with null for empty slots; the pointers stay valid
  // because the cases live in the static cache.
  Baselines baseline_pointers() const {
    Baselines b{};
    for (std::size_t i = 0; i < 4; ++i) b[i] = baselines[i] ? &*baselines[i] : nullptr;
    return b;
  }
};

std::vector<VectorCase> load_vectors() {
  // If the file cannot be opened the text comes out empty and parse throws "unexpected end".
  std::ifstream in(std::string(TARVO2_SOURCE_DIR) + "/tarvo2-net/tests/data/frame-runs.json");
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  const Node root = Parser(text).parse();
  std::vector<VectorCase> cases;
  for (const Node& c : root["cases"].items) {
    VectorCase v;
    v.name = c["name"].text;
    for (std::size_t i = 0; i < 4; ++i) {
      // Exactly four baseline slots are read; a null slot stays empty.
      if (!c["baselines"][i].is_null()) v.baselines[i] = frame_of(c["baselines"][i]);
    }
    for (const Node& f : c["frames"].items) v.frames.push_back(frame_of(f));
    v.first_tick = static_cast<std::uint32_t>(c["first_tick"].number);
    v.count = static_cast<std::uint8_t>(c["count"].number);
    v.distances = fixed<std::uint32_t, 4>(c["distances"]);
    v.payload = unhex(c["payload"].text);
    v.client_message = unhex(c["client_message"].text);
    cases.push_back(std::move(v));
  }
  return cases;
}

// Parsed on first use and then shared by both tests.
const std::vector<VectorCase>& vectors() {
  static const std::vector<VectorCase> cases = load_vectors();
  return cases;
}

// The frame-run client message: tag 13, first tick, count, the four baseline
// distances (first tick - baseline tick, 0 for none), then the payload.
codec::Bytes client_message(const FrameRun& run) {
  codec::Writer w;
  w.u8(13);
  w.varint(run.first_tick);
  w.u8(run.count);
  // Unsigned 32-bit subtraction: first tick 100 with baseline 96 writes 4. A baseline at the first
  // tick itself would also write 0, the same as no baseline.
  for (const auto& b : run.baselines) w.varint(b ? static_cast<std::uint32_t>(run.first_tick - *b) : 0);
  w.raw(run.payload);
  return std::move(w).into_bytes();
}

TEST(FrameVectors, DecodeEveryCaseExactly) {
  // A fixed count, so a vector file that loses cases fails instead of passing with fewer checks.
  ASSERT_EQ(vectors().size(), 27u);
  for (const VectorCase& v : vectors()) {
    SCOPED_TRACE(v.name);
    BaselineTicks ticks{};
    for (std::size_t i = 0; i < 4; ++i) {
      // Inverts the distance rule, with 0 meaning none: first_tick 100 and distance 4 give tick
      // 96, which must equal the stored baseline's tick.
      if (v.distances[i] != 0) ticks[i] = v.first_tick - v.distances[i];
      ASSERT_EQ(ticks[i].has_value(), v.baselines[i].has_value());
      if (ticks[i]) {
        ASSERT_EQ(*ticks[i], v.baselines[i]->tick);
      }
    }
    const RunView run(v.first_tick, v.count, ticks, v.payload);
    auto frames = decode(run, v.baseline_pointers());
    // On failure the decoder's error text is printed.
    ASSERT_TRUE(frames) << frames.error();
    ASSERT_EQ(frames->size(), v.frames.size());
    for (std::size_t i = 0; i < frames->size(); ++i) EXPECT_EQ((*frames)[i], v.frames[i]) << "frame " << i;
  }
}

TEST(FrameVectors, EncodeEveryCaseByteForByte) {
  for (const VectorCase& v : vectors()) {
    SCOPED_TRACE(v.name);
    auto run = encode(v.frames, v.baseline_pointers());
    ASSERT_TRUE(run);
    EXPECT_EQ(run->first_tick, v.first_tick);
    EXPECT_EQ(run->count, v.count);
    // Compared as hex so that a differing byte shows in the failure output.
    EXPECT_EQ(hex(run->payload), hex(v.payload));
    EXPECT_EQ(hex(client_message(*run)), hex(v.client_message));
  }
}

}  // namespace
}  // namespace tarvo2::frames
