/*
 * Tests for the frame-run codec, its field coders, and the ring, acknowledgement and receiver
 * logic that chooses and checks baselines. Recorded cases come from a JSON file: a small recursive
 * parser turns it into Node trees, which are mapped to VectorCase records and cached in a
 * function-local static. decode, encode and decode_recode_into must match those cases byte for
 * byte. plain_frame rebuilds a frame's coding straight from the fields:: coders, so the tests can
 * pin the codec's field order and write payloads the encoder would refuse. Seeded generators
 * (WildFrames, Skater) feed the round-trip, garbage, acknowledgement and lossy-relay tests, so
 * every failure can be replayed.
 */
#include "ascii.hpp"
#include "field_coders.hpp"
#include "frame_history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec.hpp"
#include "heaviest_frames.hpp"
#include "literal_sender.hpp"
#include "range.hpp"
#include "skater_frames.hpp"

namespace tarvo2::protocol::frames {
namespace {

using protocol::range::Integer;
using protocol::range::RangeDecoder;
using protocol::range::RangeEncoder;

// Reads two hex digits per byte. A trailing odd digit is dropped because the loop needs i + 1 <
// size, so "0a1" gives {0x0a}. An empty string gives no bytes.
protocol::codec::Bytes unhex(const std::string& s) {
  protocol::codec::Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// ---------------------------------------------------------------------------
// A small JSON tree reader for the vector file (nested arrays and objects,
// integers, strings, null), enough for test data the project controls.
// ---------------------------------------------------------------------------

struct Node {
  // One record serves every JSON kind, and only the member that matches kind is filled. The
  // default kind is Null, so a freshly built Node is what the parser returns for "null".
  enum class Kind { Null, Number, String, Array, Object } kind = Kind::Null;
  std::int64_t number = 0;
  std::string text;
  std::vector<Node> items;
  std::map<std::string, Node> fields;

  // A missing key throws with its name, so a vector file without an expected field fails loudly.
  // On a non-object the map is empty, so every key throws.
  const Node& operator[](const std::string& key) const {
    auto it = fields.find(key);
    if (it == fields.end()) throw std::runtime_error("missing key " + key);
    return it->second;
  }
  // Indexing goes through at(), so a short array throws std::out_of_range instead of reading past
  // the end.
  const Node& operator[](std::size_t i) const { return items.at(i); }
  bool is_null() const { return kind == Kind::Null; }
};

// A recursive-descent reader over a borrowed string, with p_ as the read position. It keeps a
// reference, so the text must outlive the parser; load_vectors parses a local string that lives
// through the call.
class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}
  // The whole input must be a single value; trailing whitespace is allowed, but anything else
  // after the value throws.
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
  // Skips whitespace before every token check, so the grammar below never has to handle spacing
  // itself. It throws at end of input rather than returning a sentinel.
  char peek() {
    space();
    if (p_ >= s_.size()) throw std::runtime_error("unexpected end");
    return s_[p_];
  }
  void expect(char c) {
    if (peek() != c) throw std::runtime_error(std::string("expected ") + c);
    ++p_;
  }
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
  // Dispatches on the first non-space character. Empty objects and arrays are handled before their
  // loops, because each loop expects a value first. A repeated key keeps the later value, since
  // map assignment overwrites.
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
    // Only the exact four characters "null" count. Any other unquoted token falls through to
    // number parsing.
    if (s_.compare(p_, 4, "null") == 0) {
      p_ += 4;
      return n;
    }
    // stoll reads at most 24 characters from the current position and reports how many it used, so
    // the parser moves past exactly the number. A token with no leading digits, such as true,
    // throws std::invalid_argument.
    std::size_t used = 0;
    n.kind = Node::Kind::Number;
    n.number = std::stoll(s_.substr(p_, 24), &used);
    p_ += used;
    return n;
  }

  // A reference to the caller's text, not a copy.
  const std::string& s_;
  std::size_t p_ = 0;
};

// Demands exactly N items and casts each number to T. Narrowing to an unsigned T wraps, so a
// vector value of -1 read as std::uint32_t gives 0xFFFFFFFF.
template <class T, std::size_t N>
std::array<T, N> fixed(const Node& n) {
  std::array<T, N> a{};
  if (n.items.size() != N) throw std::runtime_error("wrong fixed length");
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<T>(n[i].number);
  return a;
}

// Takes any length. A non-number item adds 0, because Node::number defaults to 0.
template <class T>
std::vector<T> list(const Node& n) {
  std::vector<T> v;
  for (const Node& x : n.items) v.push_back(static_cast<T>(x.number));
  return v;
}

// Every key is required through Node::operator[]. A null sample leaves f.sample empty; otherwise a
// new shared Sample is built, so no two decoded cases share one.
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
    // Each joint must have exactly 12 numbers, or fixed throws.
    for (const Node& j : s["joints"].items) sample->joints.push_back(fixed<std::int32_t, 12>(j));
    sample->quad = fixed<std::int32_t, 4>(s["quad"]);
    sample->values = list<std::int32_t>(s["values"]);
    sample->camera = list<std::int32_t>(s["camera"]);
    f.sample = std::move(sample);
  }
  return f;
}

// One recorded case: the input frames, up to four optional baseline frames, the run header the
// encoder must produce (first tick, count, baseline distances), the payload, and the whole client
// message.
struct VectorCase {
  std::string name;
  std::array<std::optional<QuantFrame>, 4> baselines;
  std::vector<QuantFrame> frames;
  std::uint32_t first_tick = 0;
  std::uint8_t count = 0;
  std::array<std::uint32_t, 4> distances{};
  protocol::codec::Bytes payload;
  protocol::codec::Bytes client_message;

  // The pointers refer to this case's own optionals, so they stay valid only while the VectorCase
  // lives. vectors() keeps its cases static, so the tests can use them freely.
  Baselines baseline_pointers() const {
    Baselines b{};
    for (std::size_t i = 0; i < 4; ++i) b[i] = baselines[i] ? &*baselines[i] : nullptr;
    return b;
  }
};

// The path is built from the TARVO2_SOURCE_DIR macro, so the tests find the file wherever they run
// from. If the file cannot be read, the text stays empty and parsing throws "unexpected end".
std::vector<VectorCase> load_vectors() {
  std::ifstream in(std::string(TARVO2_SOURCE_DIR) + "/protocol/tests/data/frame-runs.json");
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  const Node root = Parser(text).parse();
  std::vector<VectorCase> cases;
  for (const Node& c : root["cases"].items) {
    VectorCase v;
    v.name = c["name"].text;
    for (std::size_t i = 0; i < 4; ++i) {
      // The baselines array needs at least four entries, because index access throws otherwise; a
      // null entry leaves that slot empty.
      if (!c["baselines"][i].is_null()) v.baselines[i] = frame_of(c["baselines"][i]);
    }
    for (const Node& f : c["frames"].items) v.frames.push_back(frame_of(f));
    v.first_tick = static_cast<std::uint32_t>(c["first_tick"].number);
    // The count is truncated to 8 bits, so the file must keep it below 256.
    v.count = static_cast<std::uint8_t>(c["count"].number);
    v.distances = fixed<std::uint32_t, 4>(c["distances"]);
    v.payload = unhex(c["payload"].text);
    v.client_message = unhex(c["client_message"].text);
    cases.push_back(std::move(v));
  }
  return cases;
}

// Loaded once, on first use. If loading throws, the exception reaches the first test that asked,
// and the next call tries again because the static was never initialized.
const std::vector<VectorCase>& vectors() {
  static const std::vector<VectorCase> cases = load_vectors();
  return cases;
}

// The frame-run client message: tag 13, first tick, count, the four baseline
// distances (first tick - baseline tick, 0 for none), then the payload.
protocol::codec::Bytes client_message(const FrameRun& run) {
  protocol::codec::Writer w;
  w.u8(13);
  w.varint(run.first_tick);
  w.u8(run.count);
  // Each distance is a wrapping 32-bit difference: first tick 100 with baseline 97 gives 3, and
  // first tick 2 with baseline 0xFFFFFFFE gives 4.
  for (const auto& b : run.baselines) w.varint(b ? static_cast<std::uint32_t>(run.first_tick - *b) : 0);
  w.raw(run.payload);
  return std::move(w).into_bytes();
}

// Checks the decoder against every recorded case, as a receiver would see it.
TEST(FrameVectors, DecodeEveryCaseExactly) {
  // Pins the case count, so a case lost from the file is noticed rather than silently skipped.
  ASSERT_EQ(vectors().size(), 27u);
  for (const VectorCase& v : vectors()) {
    SCOPED_TRACE(v.name);
    BaselineTicks ticks{};
    for (std::size_t i = 0; i < 4; ++i) {
      // Rebuilds the baseline ticks from the distances the way a receiver must: a distance of 0
      // means no baseline. It then checks that they name exactly the stored baselines.
      if (v.distances[i] != 0) ticks[i] = v.first_tick - v.distances[i];
      ASSERT_EQ(ticks[i].has_value(), v.baselines[i].has_value());
      if (ticks[i]) {
        ASSERT_EQ(*ticks[i], v.baselines[i]->tick);
      }
    }
    const RunView run(v.first_tick, v.count, ticks, v.payload);
    auto frames = decode(run, v.baseline_pointers());
    ASSERT_TRUE(frames) << frames.error();
    ASSERT_EQ(frames->size(), v.frames.size());
    // Compares frame by frame, so a failure names the first frame that differs.
    for (std::size_t i = 0; i < frames->size(); ++i) EXPECT_EQ((*frames)[i], v.frames[i]) << "frame " << i;
  }
}

// The encoder must reproduce each recorded run exactly, header included. Hex strings make a byte
// mismatch easy to read in the failure output.
TEST(FrameVectors, EncodeEveryCaseByteForByte) {
  for (const VectorCase& v : vectors()) {
    SCOPED_TRACE(v.name);
    auto run = encode(v.frames, v.baseline_pointers());
    ASSERT_TRUE(run);
    EXPECT_EQ(run->first_tick, v.first_tick);
    EXPECT_EQ(run->count, v.count);
    EXPECT_EQ(tarvo2::text::to_hex(run->payload), tarvo2::text::to_hex(v.payload));
    // Covers the framing around the payload too: tag, varint tick, count and distances.
    EXPECT_EQ(tarvo2::text::to_hex(client_message(*run)), tarvo2::text::to_hex(v.client_message));
  }
}

// ---------------------------------------------------------------------------
// Field coders
// ---------------------------------------------------------------------------

TEST(FieldCoders, Extrapolate) {
  constexpr std::int32_t max = INT32_MAX;
  constexpr std::int32_t min = INT32_MIN;
  // The fields are b, the value at the newest tick tb; o, the value at the older tick to; t, the
  // target tick; and the result. With den = tb - to (1 when zero), the result is b + floor(((t -
  // tb) * (b - o) + den / 2) / den), clamped to 32 bits.
  struct Case {
    std::int32_t b;
    std::uint32_t tb;
    std::int32_t o;
    std::uint32_t to;
    std::uint32_t t;
    std::int32_t expected;
  };
  const Case cases[] = {
      {10, 4, 0, 2, 5, 15},     // 10 + floor((1 * 10 + 1) / 2)
      {-10, 4, 0, 2, 5, -15},   // -10 + floor((-10 + 1) / 2), rounding down
      {10, 4, 0, 4, 5, 20},     // equal ticks divide by 1
      {10, 4, 0, 2, 4, 10},     // the newest tick itself
      {7, 4, 7, 2, 100, 7},     // no motion
      {-3, 13, 0, 10, 14, -4},  // floor((-3 + 1) / 3) = -1
      {max, 1, 0, 0, 2, max},   // clamps instead of wrapping
      {min, 1, 0, 0, 2, min},
      {max, 0, min, 0xFFFFFFFFu, 0xFFFFFFFFu, max},  // the product saturates
      {min, 0, max, 0xFFFFFFFFu, 0xFFFFFFFFu, min},
      {10, 10, 0, 9, 9, max},                         // a target before the newest tick lies 2^32 - 1 ahead
      {10, 0x80000000u, 0, 0, 0xFFFFFFFFu, 10 + 10},  // (2^31 - 1) * 10 + 2^30 over 2^31
  };
  // Prints all five inputs on failure, since the expected value alone does not show which wrap or
  // saturation case broke.
  for (const Case& c : cases) {
    EXPECT_EQ(fields::extrapolate(c.b, c.tb, c.o, c.to, c.t), c.expected)
        << c.b << " " << c.tb << " " << c.o << " " << c.to << " " << c.t;
  }
}

// The rounded extrapolation in 128-bit arithmetic, saturating where the
// 64-bit steps saturate: what the extrapolation of many values at once,
// with its shortcut for evenly spaced ticks, must agree with.
std::int32_t extrapolate_wide(std::int32_t b, std::uint32_t tb, std::int32_t o, std::uint32_t to, std::uint32_t t) {
  using wide = __int128;
  // The bounds are 64-bit even though the arithmetic is 128-bit, so the reference saturates at
  // exactly the points where 64-bit steps would.
  const wide lo = INT64_MIN;
  const wide hi = INT64_MAX;
  auto saturate = [&](wide x) { return x < lo ? lo : x > hi ? hi : x; };
  // The tick difference is taken in uint32 before widening, so it wraps: tb = 3, to = 0xFFFFFFFF
  // gives den = 4. Equal ticks divide by 1 instead of 0.
  const wide den = tb - to == 0 ? 1 : wide{tb - to};
  // A target before tb wraps to a large positive gap: tb = 10, t = 9 gives 2^32 - 1.
  const wide dt = static_cast<std::uint32_t>(t - tb);
  wide n = saturate(dt * (wide{b} - o));
  // Adding half the denominator rounds to nearest, with halves going up.
  n = saturate(n + den / 2);
  wide q = n / den;
  // C++ division truncates toward zero, so an inexact negative quotient is lowered by one to get
  // the floor. For n = -9 and den = 2, truncation gives -4 with remainder -1, and the floor is -5.
  if (n % den != 0 && n < 0) --q;
  const wide x = saturate(b + q);
  // The final clamp to 32 bits is what turns huge extrapolations into INT32_MAX or INT32_MIN
  // instead of wrapping.
  return static_cast<std::int32_t>(x < INT32_MIN ? INT32_MIN : x > INT32_MAX ? INT32_MAX : x);
}

// Builds a fields::Extrapolation once per tick triple and checks it against the reference for
// every value pair. Ticks are fixed per step, so any shortcut it takes from the ticks alone is
// covered.
TEST(FieldCoders, ExtrapolationOfManyValuesAgreesWithTheRoundedStep) {
  constexpr std::int32_t max = INT32_MAX;
  constexpr std::int32_t min = INT32_MIN;
  constexpr std::uint32_t half = 0x80000000u;
  struct Ticks {
    std::uint32_t tb, to, t;
  };
  // Evenly spaced ticks (the shortcut) up to a step of 2^31, one beyond it,
  // wrapping ticks, equal ticks, and uneven ones.
  const Ticks ticks[] = {{4, 2, 6},
                         {10, 2, 18},
                         {1, 0, 2},
                         {5, 5, 6},
                         {half, 0, 0},
                         {half + 1, 0, 2},
                         {3, 0xFFFFFFFFu, 7},
                         {4, 2, 5},
                         {13, 10, 14},
                         {10, 9, 9},
                         {0, 0xFFFFFFFFu, 0xFFFFFFFFu},
                         {7, 7, 7}};
  // Fixed edge pairs at the extremes and one apart near them, followed by 200 seeded random ones.
  std::vector<std::pair<std::int32_t, std::int32_t>> values = {
      {10, 0}, {-10, 0}, {0, 0}, {max, min}, {min, max}, {max, max - 1}, {min, min + 1}, {max, 0}, {min, 0}, {-3, 4}};
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    // Shifting right by 0 to 31 bits spreads the magnitudes from full 32-bit values down to 0 or
    // -1.
    const int shift = static_cast<int>(rng() % 32);
    values.emplace_back(static_cast<std::int32_t>(rng()) >> shift, static_cast<std::int32_t>(rng()) >> shift);
  }
  for (const Ticks& k : ticks) {
    const fields::Extrapolation step(k.tb, k.to, k.t);
    for (const auto& [b, o] : values) {
      ASSERT_EQ(step(b, o), extrapolate_wide(b, k.tb, o, k.to, k.t))
          << b << " " << o << " " << k.tb << " " << k.to << " " << k.t;
    }
  }
}

// Which of the 8 context models a residual updated.
int used_context(const std::array<Integer, 8>& models) {
  // Returns the index of the one model whose nonzero count moved, -1 if none did, or -2 if more
  // than one did. This relies on every model starting at count 0.
  int used = -1;
  for (int i = 0; i < 8; ++i) {
    if (models[i].nonzero.count != 0) {
      if (used != -1) return -2;
      used = i;
    }
  }
  return used;
}

// Checks which of the eight context models a residual uses, and that each residual decodes back to
// its value.
TEST(FieldCoders, ResidualContextAndRoundTrip) {
  struct Case {
    std::int32_t v, p, f;
    int context;
  };
  // Each case is the value, the two predictions p and f, and the expected context. The context
  // grows with the gap between p and f: 0 gives 0, 1 gives 1, 3 gives 2, 63 gives 6, and 64 or
  // more gives 7.
  const Case cases[] = {
      {5, 3, 3, 0},
      {5, 3, 4, 1},
      {5, 3, 0, 2},
      {0, 0, 63, 6},
      {0, 0, 64, 7},
      {0, 0, -64, 7},
      {INT32_MAX, INT32_MIN, INT32_MAX, 7},
      {INT32_MIN, INT32_MAX, INT32_MIN, 7},
      {-1, 100, 100, 0},
  };
  for (const Case& c : cases) {
    // The encoder and decoder each start with fresh models, so both sides adapt the same way and
    // the bytes decode back.
    RangeEncoder enc;
    std::array<Integer, 8> m{};
    const std::int32_t v = c.v;
    ASSERT_TRUE(fields::residual(enc, v, c.p, c.f, m.data()));
    EXPECT_EQ(used_context(m), c.context) << c.p << " " << c.f;
    enc.finish();
    RangeDecoder dec(enc.output());
    std::array<Integer, 8> dm{};
    std::int32_t out = 0;
    ASSERT_TRUE(fields::residual(dec, out, c.p, c.f, dm.data()));
    EXPECT_EQ(out, c.v);
  }

  // A residual that leaves the 32-bit range does not decode.
  for (std::int64_t r : {std::int64_t{1}, std::int64_t{INT64_MAX}}) {
    RangeEncoder enc;
    std::array<Integer, 8> m{};
    // The residual is written into model 0 directly, because equal predictions select context 0,
    // as the cases above show. Adding even r = 1 to INT32_MAX leaves the 32-bit range.
    ASSERT_TRUE(enc.signed_integer(m[0], r));
    enc.finish();
    RangeDecoder dec(enc.output());
    std::array<Integer, 8> dm{};
    std::int32_t out = 0;
    // Both predictions are INT32_MAX, so the decoded value is INT32_MAX plus r.
    const auto st = fields::residual(dec, out, INT32_MAX, INT32_MAX, dm.data());
    ASSERT_FALSE(st);
    EXPECT_STREQ(st.error().message, "value out of range");
  }
}

// Checks that code_words writes only the words that differ from the base.
TEST(FieldCoders, CodeWordsCodesOnlyWhatChanged) {
  const std::vector<std::uint32_t> base{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    std::vector<std::uint32_t> values;
    // What a reader sees: the count, then (gap, h, low bits) per change.
    std::vector<std::uint64_t> stream;
  };
  auto with = [&](std::size_t i, std::uint32_t v) {
    auto c = base;
    c[i] = v;
    return c;
  };
  // A change is coded as its gap from the start or from the previous change, then h, the top set
  // bit of the XOR, in five direct bits, then the h bits below it. XOR 6 (binary 110) at index 0
  // gives gap 0, h = 2 and low bits 10, which is 2.
  const std::vector<Case> cases = {
      {base, {0}},
      {with(11, 12 ^ 1u), {1, 11, 0, 0}},  // XOR 1: h = 0, no further bits
      {with(11, 12 ^ 0x80000005u), {1, 11, 31, 5}},
      {with(0, 1 ^ 6u), {1, 0, 2, 2}},
  };
  for (const Case& c : cases) {
    RangeEncoder enc;
    // The count and gap models are passed separately, so the test can see which of them the
    // encoder touched.
    Integer count;
    Integer gap;
    Integer sentinel;
    ASSERT_TRUE(fields::code_words(enc, c.values.data(), base, count, gap));
    // A sentinel after the coded words lets the hand reader prove that nothing beyond the listed
    // stream was written.
    enc.unsigned_integer(sentinel, 0xABCDEF);
    enc.finish();
    // With no change, only the count is coded, once, and the gap model is never used.
    if (c.stream.size() == 1) {
      EXPECT_EQ(count.length[0].count, 1);  // the count 0 alone
      EXPECT_EQ(gap.length[0].count, 0);
    }

    // Read the stream back by hand: nothing more than listed precedes the
    // sentinel.
    RangeDecoder raw(enc.output());
    Integer rc;
    Integer rg;
    Integer rs;
    std::uint64_t n = 0;
    raw.unsigned_integer(rc, n);
    EXPECT_EQ(n, c.stream[0]);
    // Reads the listed triples after the leading count.
    for (std::size_t k = 1; k + 2 < c.stream.size(); k += 3) {
      std::uint64_t g = 0;
      std::uint64_t h = 0;
      std::uint64_t low = 0;
      raw.unsigned_integer(rg, g);
      // Reading h first is required, because it sets how many low bits follow.
      raw.direct(h, 5);
      raw.direct(low, static_cast<unsigned>(h));
      EXPECT_EQ(g, c.stream[k]);
      EXPECT_EQ(h, c.stream[k + 1]);
      EXPECT_EQ(low, c.stream[k + 2]);
    }
    std::uint64_t tail = 0;
    raw.unsigned_integer(rs, tail);
    EXPECT_EQ(tail, 0xABCDEFu);

    RangeDecoder dec(enc.output());
    Integer dc;
    Integer dg;
    // The decoder applies changes on top of out, so out must start equal to the base.
    std::vector<std::uint32_t> out = base;
    ASSERT_TRUE(fields::code_words(dec, out.data(), base, dc, dg));
    EXPECT_EQ(out, c.values);
  }
}

// Checks that code_words rejects counts and positions that fall outside the base.
TEST(FieldCoders, CodeWordsRejectsBadCountsAndPositions) {
  const std::vector<std::uint32_t> base(4, 0);
  struct Case {
    std::uint64_t count;
    std::uint64_t gap;
    const char* error;
  };
  // The base has four words. A count of 5 is more than four, and a count of 1 with gap 5 is also
  // reported as a count error. Gap 4 puts the only change at index 4, past the end. Count 2 with
  // gap 3 puts the first change on the last word, and the second gap lands beyond it.
  for (const Case& c : {Case{5, 0, "count out of range"}, Case{1, 5, "count out of range"},
                        Case{1, 4, "changed word out of range"}, Case{2, 3, "changed word out of range"}}) {
    RangeEncoder enc;
    Integer count;
    Integer gap;
    enc.unsigned_integer(count, c.count);
    enc.unsigned_integer(gap, c.gap);
    // h = 0, so no low bits follow before the next gap.
    enc.direct(0, 5);
    enc.unsigned_integer(gap, c.gap);
    enc.finish();
    RangeDecoder dec(enc.output());
    Integer dc;
    Integer dg;
    std::vector<std::uint32_t> out = base;
    const auto st = fields::code_words(dec, out.data(), base, dc, dg);
    ASSERT_FALSE(st);
    EXPECT_STREQ(st.error().message, c.error) << c.count << " " << c.gap;
  }
}

// Checks how code_word_list codes a list's length against its base.
TEST(FieldCoders, WordListLengthsAgainstTheBase) {
  const std::vector<std::uint32_t> base{7, 8, 9};
  for (const std::vector<std::uint32_t>& values :
       {base, std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{7, 8}, std::vector<std::uint32_t>(64, 3)}) {
    RangeEncoder enc;
    Models m;
    // The same-length flag is always coded once, and the length is coded only when the size
    // differs from the base's three. This is why the empty list, the two-word list and the 64-word
    // list each touch the length model.
    ASSERT_TRUE(fields::code_word_list(enc, values, base, m, 64, m[Models::word_list_count], m[Models::word_list_gap]));
    EXPECT_EQ(m.same_length.count, 1);
    EXPECT_EQ(m[Models::length].length[0].count, values.size() == base.size() ? 0 : 1);
    enc.finish();
    RangeDecoder dec(enc.output());
    Models dm;
    // out starts with an unrelated value, to show that the decoder replaces the list rather than
    // merging into it.
    std::vector<std::uint32_t> out{99};
    ASSERT_TRUE(fields::code_word_list(dec, out, base, dm, 64, dm[Models::word_list_count], dm[Models::word_list_gap]));
    EXPECT_EQ(out, values);
  }
  // One more than the limit.
  RangeEncoder enc;
  Models m;
  const std::vector<std::uint32_t> long_list(65, 1);
  // 65 words is one over the limit of 64 passed in, so coding fails before decoding is even tried.
  EXPECT_FALSE(
      fields::code_word_list(enc, long_list, base, m, 64, m[Models::word_list_count], m[Models::word_list_gap]));
}

// Checks the omitted-component rule, rounded_sqrt, the reconstruction, and how a quaternion is
// coded.
TEST(FieldCoders, QuaternionOmitsTheLargestPredictedComponent) {
  struct Case {
    std::array<std::int32_t, 4> p;
    unsigned omitted;
  };
  // The omitted index is the prediction with the largest magnitude, and ties go to the later
  // index: {5, -7, 7, 0} gives 2, and all zeros give 3. |INT32_MIN| beats INT32_MAX, so that case
  // gives 0.
  for (const Case& c : {Case{{0, 0, 0, 0}, 3}, Case{{5, -7, 7, 0}, 2}, Case{{3, -3, 0, 0}, 1}, Case{{9, 3, -2, 8}, 0},
                        Case{{INT32_MIN, INT32_MAX, 0, 0}, 0}, Case{{1, 1, 1, 1}, 3}}) {
    EXPECT_EQ(fields::omitted_component(c.p.data()), c.omitted);
  }

  struct Rounding {
    std::uint64_t x;
    std::uint64_t root;
  };
  // Rounds to nearest: 2 gives 1, 3 gives 2, 6 gives 2 and 7 gives 3. For 2^64 - 1 the result is
  // 2^32, because the true root is just below that.
  for (const Rounding& r : {Rounding{0, 0}, Rounding{1, 1}, Rounding{2, 1}, Rounding{3, 2}, Rounding{6, 2},
                            Rounding{7, 3}, Rounding{1u << 30, 32768}, Rounding{~std::uint64_t{0}, 1ull << 32}}) {
    EXPECT_EQ(fields::rounded_sqrt(r.x), r.root) << r.x;
  }
  // The arguments are the sum of the squares of the other three components and the scale. A sum of
  // 0 gives the full scale, and a sum above scale squared gives 0.
  EXPECT_EQ(fields::reconstructed_component(0, 32768), 32768);
  EXPECT_EQ(fields::reconstructed_component((1u << 30) + 1, 32768), 0);

  // The omitted component is coded as its difference from the unit-length
  // reconstruction, with the sign of its prediction; when the other three
  // already exceed the scale the reconstruction is 0.
  struct Coded {
    std::array<std::int32_t, 4> q;
    std::array<std::int32_t, 4> p;
    std::int64_t correction;
  };
  // Second case: index 2 is omitted. The others square to 50009, and sqrt(2^30 - 50009) rounds to
  // 32767, positive like p[2], so the correction is 0. Third case: the tie picks index 2, the
  // others are 0, and the reconstruction is -32768, giving 8. Fourth case: the three squares
  // exceed 2^30, so the reconstruction is 0 and the correction is 5.
  for (const Coded& c :
       {Coded{{0, 0, 0, 32768}, {0, 0, 0, 0}, 0}, Coded{{100, -200, 32767, 3}, {5, -7, 7, 0}, 32767 - 32767},
        Coded{{0, 0, -32760, 0}, {5, -7, -7, 0}, -32760 + 32768}, Coded{{30000, 30000, 30000, 5}, {0, 0, 0, 0}, 5}}) {
    RangeEncoder enc;
    std::array<Integer, 8> m{};
    Integer omitted;
    // The same prediction is passed twice, so each residual sees p as both of its predictions, as
    // the hand reader below assumes.
    ASSERT_TRUE(fields::quaternion(enc, c.q.data(), c.p.data(), c.p.data(), m.data(), omitted, 32768));
    enc.finish();
    // By hand: three residuals against the prediction, then the correction.
    const unsigned k = fields::omitted_component(c.p.data());
    RangeDecoder raw(enc.output());
    std::array<Integer, 8> rm{};
    Integer ro;
    // The three coded components come in index order, skipping the omitted one, and the correction
    // follows.
    for (unsigned i = 0; i < 4; ++i) {
      if (i == k) continue;
      std::int32_t v = 0;
      ASSERT_TRUE(fields::residual(raw, v, c.p[i], c.p[i], rm.data()));
      EXPECT_EQ(v, c.q[i]);
    }
    std::int64_t correction = 0;
    ASSERT_TRUE(raw.signed_integer(ro, correction));
    EXPECT_EQ(correction, c.correction);

    RangeDecoder dec(enc.output());
    std::array<Integer, 8> dm{};
    Integer domitted;
    std::array<std::int32_t, 4> out{};
    ASSERT_TRUE(fields::quaternion(dec, out.data(), c.p.data(), c.p.data(), dm.data(), domitted, 32768));
    EXPECT_EQ(out, c.q);
  }
}

// ---------------------------------------------------------------------------
// Frame format
// ---------------------------------------------------------------------------

// Writes or reads one frame coded with no baselines, straight from the field
// coders, without the codec's own limit checks, so that tests can both
// cross-check the codec's field order and produce over-long lists.
template <protocol::range::Channel C>
protocol::range::Status plain_frame(C& ch, Models& m, QuantFrame& f, Sample& sample) {
  // The fields go in this order: rotation, position, scalar, state, the two word lists, the sample
  // flag, then joints, quad, values and camera, all predicted from zero or default_joint. The same
  // code reads when C is a decoder, because every coder writes through its reference arguments.
  const std::array<std::int32_t, 4> zero4{};
  if (auto st = fields::quaternion(ch, f.rotation.data(), zero4.data(), zero4.data(), m.context(Models::rotation),
                                   m[Models::rotation_omitted], 32768);
      !st) {
    return st;
  }
  // Each position component is a residual against zero.
  for (auto& v : f.position) {
    if (auto st = fields::residual(ch, v, 0, 0, m.context(Models::position)); !st) return st;
  }
  if (auto st = fields::residual(ch, f.scalar, 0, 0, m.context(Models::scalar)); !st) return st;
  // Against a zero state, every nonzero state word counts as a change.
  const std::array<std::uint32_t, 12> zero_state{};
  if (auto st = fields::code_words(ch, f.state.data(), zero_state, m[Models::state_count], m[Models::state_gap]); !st) {
    return st;
  }
  auto list = [&](std::vector<std::uint32_t>& words, protocol::range::Integer& count,
                  protocol::range::Integer& gap) -> protocol::range::Status {
    // Against an empty base: the same-length flag, the length when not
    // empty, then the changes (a count of 0 for an empty list).
    bool same = words.empty();
    // An empty list has the same length as the empty base, so only the flag is written. Otherwise
    // the flag is clear and the length follows.
    ch.bit(m.same_length, same);
    std::uint64_t n = 0;
    if (!same) {
      n = words.size();
      ch.unsigned_integer(m[Models::length], n);
    }
    words.resize(n);
    // Against a zero base of the same length, every nonzero word is coded as a change.
    const std::vector<std::uint32_t> zeros(n, 0);
    return fields::code_words(ch, words.data(), zeros, count, gap);
  };
  if (auto st = list(f.words, m[Models::words_count], m[Models::words_gap]); !st) return st;
  if (auto st = list(f.word_list, m[Models::word_list_count], m[Models::word_list_gap]); !st) return st;
  // The flag is always written as set, so the caller must pass a Sample even when the frame has
  // none.
  bool has = true;
  ch.bit(m.has_sample, has);
  // Writes the size, then resizes. When encoding the resize changes nothing; when decoding it
  // makes room for the elements that follow.
  auto length = [&](auto& v) {
    std::uint64_t n = v.size();
    ch.unsigned_integer(m[Models::length], n);
    v.resize(n);
  };
  length(sample.joints);
  for (Joint& j : sample.joints) {
    for (int k = 0; k < 4; ++k) {
      // Joint elements 0 to 3 are residuals against default_joint, 4 to 7 a quaternion at scale
      // 1024, and 8 to 11 residuals against zero.
      if (auto st = fields::residual(ch, j[k], default_joint[k], default_joint[k], m.context(Models::joint_scale)); !st)
        return st;
    }
    if (auto st = fields::quaternion(ch, &j[4], &default_joint[4], &default_joint[4], m.context(Models::joint_rotation),
                                     m[Models::joint_rotation_omitted], 1024);
        !st)
      return st;
    for (int k = 8; k < 12; ++k) {
      if (auto st = fields::residual(ch, j[k], 0, 0, m.context(Models::joint_translation)); !st) return st;
    }
  }
  for (auto& v : sample.quad) {
    if (auto st = fields::residual(ch, v, 0, 0, m.context(Models::quad)); !st) return st;
  }
  length(sample.values);
  for (auto& v : sample.values) {
    if (auto st = fields::residual(ch, v, 0, 0, m.context(Models::values)); !st) return st;
  }
  length(sample.camera);
  // Only a camera of exactly eight takes the split path: 0, 1, 2 and 7 as residuals, then 3 to 6
  // as a quaternion at scale 16384. Any other length is coded element by element below.
  if (sample.camera.size() == 8) {
    for (int k : {0, 1, 2, 7}) {
      if (auto st = fields::residual(ch, sample.camera[k], 0, 0, m.context(Models::camera)); !st) return st;
    }
    return fields::quaternion(ch, &sample.camera[3], zero4.data(), zero4.data(), m.context(Models::camera_rotation),
                              m[Models::camera_rotation_omitted], 16384);
  }
  for (auto& v : sample.camera) {
    if (auto st = fields::residual(ch, v, 0, 0, m.context(Models::camera)); !st) return st;
  }
  return {};
}

QuantFrame test_frame(std::uint32_t tick, std::size_t words, std::size_t word_list, std::size_t joints,
                      std::size_t values, std::size_t camera) {
  // A deterministic frame whose list lengths are set by the arguments, so limit tests can build
  // lists at and beyond each bound.
  QuantFrame f;
  f.tick = tick;
  f.rotation = {1200, -800, 300, 32700};
  f.position = {1000, -2000, 30};
  f.scalar = -5;
  f.state = {1, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0xFFFFFFFFu, 0};
  // The multiplication wraps in 32 bits, which spreads the word values.
  for (std::size_t i = 0; i < words; ++i) f.words.push_back(static_cast<std::uint32_t>(i * 2654435761u));
  for (std::size_t i = 0; i < word_list; ++i) f.word_list.push_back(static_cast<std::uint32_t>(i + 1));
  auto s = std::make_shared<Sample>();
  // Joint values vary with i % 17, so long joint lists are not all identical.
  for (std::size_t i = 0; i < joints; ++i) {
    const auto d = static_cast<std::int32_t>(i % 17);
    s->joints.push_back({1024 + d, 1020, 1024, 1030, 30, -20 + d, 10, 1023, 5 * d, -100, 0, 7});
  }
  s->quad = {1, -2, 3, -4};
  for (std::size_t i = 0; i < values; ++i) s->values.push_back(static_cast<std::int32_t>(i) - 500);
  for (std::size_t i = 0; i < camera; ++i) s->camera.push_back(static_cast<std::int32_t>(i * 3) - 9);
  // For eight camera values, elements 3 to 6 get fixed numbers whose squares sum to about 2.66e8,
  // close to 16384 squared. This gives the quaternion path a near-unit rotation.
  if (camera == 8) s->camera = {120, -40, 300, 16000, -2000, 2500, 100, 9};
  f.sample = std::move(s);
  return f;
}

// The payload plain_frame writes for one frame, and the run around it.
protocol::codec::Bytes plain_payload(const QuantFrame& frame) {
  RangeEncoder enc;
  Models m;
  QuantFrame f = frame;
  // Works on copies, because plain_frame resizes lists and must not change the caller's frame.
  // frame.sample must be non-null. EXPECT is used because gtest's ASSERT macros need a void
  // function.
  Sample s = *frame.sample;
  EXPECT_TRUE(plain_frame(enc, m, f, s));
  enc.finish();
  return enc.output();
}

TEST(FrameFormat, FieldOrderMatchesTheFieldCoders) {
  // Camera of 8 (0, 1, 2, 7, then the quaternion 3..6), of 7 and of 9.
  for (std::size_t camera : {8u, 7u, 9u, 0u}) {
    // Encoding with no baselines must equal the plain coder's bytes for camera lengths 8, 7, 9 and
    // 0, so the quaternion split and the plain element order are both pinned.
    const QuantFrame f = test_frame(77, 5, 3, 4, 6, camera);
    const std::vector<QuantFrame> run{f};
    auto coded = encode(run, Baselines{});
    ASSERT_TRUE(coded);
    EXPECT_EQ(tarvo2::text::to_hex(coded->payload), tarvo2::text::to_hex(plain_payload(f))) << camera;
  }
  // The same camera coded in plain element order gives other bytes, so the
  // comparison above does pin the order.
  QuantFrame f = test_frame(77, 0, 0, 0, 0, 8);
  RangeEncoder enc;
  Models m;
  Sample s = *f.sample;
  // A ninth element sends the camera down the element-by-element path.
  s.camera.push_back(0);  // 9 elements: coded one by one
  ASSERT_TRUE(plain_frame(enc, m, f, s));
  enc.finish();
  EXPECT_NE(tarvo2::text::to_hex(enc.output()), tarvo2::text::to_hex(plain_payload(f)));
}

TEST(FrameFormat, ListLimits) {
  struct Case {
    std::size_t words, word_list, joints, values, camera;
  };
  // The limits: 1024 words, 64 word-list entries, 512 joints, 1024 values and 1024 camera values.
  // Each over case exceeds exactly one of them by one.
  const Case at_limit{1024, 64, 512, 1024, 1024};
  const Case over[] = {{1025, 0, 0, 0, 0}, {0, 65, 0, 0, 0}, {0, 0, 513, 0, 0}, {0, 0, 0, 1025, 0}, {0, 0, 0, 0, 1025}};

  const QuantFrame big =
      test_frame(1, at_limit.words, at_limit.word_list, at_limit.joints, at_limit.values, at_limit.camera);
  const std::vector<QuantFrame> run{big};
  // Lists exactly at every limit must still encode and round-trip.
  auto coded = encode(run, Baselines{});
  ASSERT_TRUE(coded);
  auto back = decode(*coded, Baselines{});
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->at(0), big);

  for (const Case& c : over) {
    const QuantFrame f = test_frame(1, c.words, c.word_list, c.joints, c.values, c.camera);
    SCOPED_TRACE(testing::Message() << c.words << " " << c.word_list << " " << c.joints << " " << c.values << " "
                                    << c.camera);
    const std::vector<QuantFrame> one{f};
    EXPECT_FALSE(encode(one, Baselines{}));
    // plain_frame skips the encoder's limit checks, so this payload shows that the decoder
    // enforces each limit on its own.
    const protocol::codec::Bytes payload = plain_payload(f);
    auto decoded = decode(RunView(1, 1, BaselineTicks{}, payload), Baselines{});
    ASSERT_FALSE(decoded);
    EXPECT_STREQ(decoded.error().message, "count out of range");
  }
}

// A run of `first` (coded with no baselines) and a second frame equal to it
// without a sample, whose tick gap is coded as `gap` whatever it is.
protocol::codec::Bytes two_frame_payload(const QuantFrame& first, std::uint64_t gap) {
  RangeEncoder enc;
  Models m;
  QuantFrame a = first;
  Sample sa = *first.sample;
  EXPECT_TRUE(plain_frame(enc, m, a, sa));
  // The gap is written raw after the first frame. The tick cases below show that the second tick
  // is the previous tick plus 1 plus the gap, modulo 2^32.
  enc.unsigned_integer(m[Models::tick_gap], gap);
  // Against the first frame alone every prediction is the first frame's
  // value and every word list its base.
  const QuantFrame& b = first;
  // Every prediction is the first frame's own value, so every residual here is zero.
  EXPECT_TRUE(fields::quaternion(enc, b.rotation.data(), b.rotation.data(), b.rotation.data(),
                                 m.context(Models::rotation), m[Models::rotation_omitted], 32768));
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_TRUE(fields::residual(enc, b.position[c], b.position[c], b.position[c], m.context(Models::position)));
  }
  EXPECT_TRUE(fields::residual(enc, b.scalar, b.scalar, b.scalar, m.context(Models::scalar)));
  EXPECT_TRUE(fields::code_words(enc, b.state.data(), b.state, m[Models::state_count], m[Models::state_gap]));
  EXPECT_TRUE(fields::code_word_list(enc, b.words, b.words, m, 1024, m[Models::words_count], m[Models::words_gap]));
  EXPECT_TRUE(fields::code_word_list(enc, b.word_list, b.word_list, m, 64, m[Models::word_list_count],
                                     m[Models::word_list_gap]));
  // The second frame carries no sample, so it decodes equal to first without its sample.
  enc.bit(m.has_sample, false);
  enc.finish();
  return enc.output();
}

TEST(FrameFormat, RunLengthAndTicks) {
  const protocol::codec::Bytes none;
  // Counts of 0 and 9 fail before any payload byte is read, since the payload is empty.
  for (std::uint8_t count : {0, 9}) {
    auto r = decode(RunView(5, count, BaselineTicks{}, none), Baselines{});
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().message, "run length");
  }
  std::vector<QuantFrame> frames;
  for (std::uint32_t t = 0; t < 9; ++t) frames.push_back(test_frame(100 + t, 0, 0, 0, 0, 0));
  // Nine frames is one more than a run may hold, and an empty span is refused as well.
  EXPECT_FALSE(encode(frames, Baselines{}));
  EXPECT_FALSE(encode(std::span<const QuantFrame>(), Baselines{}));
  EXPECT_TRUE(encode(std::span(frames).first(8), Baselines{}));

  // Ticks must increase as a wrapping signed difference.
  auto pair = [](std::uint32_t a, std::uint32_t b) {
    // b must follow a by 1 to 2^31 - 1 in wrapping arithmetic. 0xFFFFFFF0 to 3 is 19 ahead, while
    // equal ticks, a backward step, or exactly 2^31 ahead are refused.
    std::vector<QuantFrame> v{test_frame(a, 0, 0, 0, 0, 0), test_frame(b, 0, 0, 0, 0, 0)};
    return encode(v, Baselines{}).has_value();
  };
  EXPECT_TRUE(pair(0xFFFFFFF0u, 3));
  EXPECT_TRUE(pair(10, 10 + 0x7FFFFFFFu));
  EXPECT_FALSE(pair(10, 10));
  EXPECT_FALSE(pair(10, 9));
  EXPECT_FALSE(pair(10, 10 + 0x80000000u));

  // A decoded gap above 2^32 - 1 fails; exactly 2^32 - 1 repeats the tick
  // and is no error.
  for (std::uint64_t gap : {std::uint64_t{1} << 32, (std::uint64_t{1} << 32) - 1}) {
    // With a gap of 2^32 - 1, the second tick is 40 + 1 + (2^32 - 1), which wraps back to 40. A
    // gap one larger no longer fits in 32 bits.
    const QuantFrame first = test_frame(40, 2, 1, 1, 1, 8);
    const protocol::codec::Bytes payload = two_frame_payload(first, gap);
    auto r = decode(RunView(40, 2, BaselineTicks{}, payload), Baselines{});
    if (gap == std::uint64_t{1} << 32) {
      ASSERT_FALSE(r);
      EXPECT_STREQ(r.error().message, "tick gap");
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->at(0), first);
      // Same tick, same fields and no sample, so the repeat decodes as a copy of first without its
      // sample.
      QuantFrame again = first;
      again.sample = nullptr;
      EXPECT_EQ(r->at(1), again);
    }
  }
}

// ---------------------------------------------------------------------------
// Round trips and golden runs
// ---------------------------------------------------------------------------

// Frames with arbitrary content: wild values, lists of every length around
// the baselines' lengths, samples now and then.
class WildFrames {
 public:
  explicit WildFrames(std::uint64_t seed) : rng_(seed) {}

  // Zero, small values, the two extremes and the 16-bit range each come up with probability 1/6. A
  // full random 32-bit value comes up with 2/6, because cases 4 and 5 both fall to default.
  std::int32_t value() {
    switch (rng_() % 6) {
      case 0: return 0;
      case 1: return static_cast<std::int32_t>(rng_() % 64) - 32;
      case 2: return rng_() % 2 ? INT32_MAX : INT32_MIN;
      case 3: return static_cast<std::int32_t>(rng_() % 65536) - 32768;
      default: return static_cast<std::int32_t>(rng_());
    }
  }
  // Returns the typical length one time in three, and otherwise anything from 0 to typical + 2.
  // For typical 3 that is 0 to 5, so lists both match and miss their baselines' lengths.
  std::size_t length(std::size_t typical) { return rng_() % 3 == 0 ? typical : rng_() % (typical + 3); }

  // Starts from like, so most fields repeat or move slightly from a likely baseline. Each
  // component is redrawn with some probability, which gives both zero and wild residuals.
  QuantFrame frame(std::uint32_t tick, const QuantFrame* like) {
    // The copy shares like's sample pointer, but it is replaced or cleared below either way.
    QuantFrame f = like ? *like : QuantFrame{};
    f.tick = tick;
    for (auto& v : f.rotation) v = rng_() % 2 ? value() : v;
    for (auto& v : f.position) v = rng_() % 2 ? value() : v;
    f.scalar = value();
    for (auto& w : f.state) w = rng_() % 4 == 0 ? static_cast<std::uint32_t>(rng_()) : w;
    f.words.resize(length(like ? like->words.size() : 6));
    for (auto& w : f.words) w = rng_() % 3 == 0 ? static_cast<std::uint32_t>(rng_() >> (rng_() % 32)) : w;
    f.word_list.resize(length(like ? like->word_list.size() : 3));
    for (auto& w : f.word_list) w = rng_() % 3 == 0 ? static_cast<std::uint32_t>(rng_()) : w;
    // About one frame in three carries a sample. When like has one, its list lengths steer the new
    // lengths.
    if (rng_() % 3 == 0) {
      auto s = std::make_shared<Sample>();
      const Sample* old = like && like->sample ? like->sample.get() : nullptr;
      s->joints.resize(length(old ? old->joints.size() : 3));
      for (auto& j : s->joints) {
        for (auto& v : j) v = value();
      }
      for (auto& v : s->quad) v = value();
      s->values.resize(length(old ? old->values.size() : 4));
      for (auto& v : s->values) v = value();
      // Half of the cameras are exactly eight long, so the quaternion split is hit often.
      s->camera.resize(rng_() % 2 ? 8 : length(old ? old->camera.size() : 8));
      for (auto& v : s->camera) v = value();
      f.sample = std::move(s);
    } else {
      f.sample = nullptr;
    }
    return f;
  }

  // Exposed so that tests draw ticks and baselines from the same seeded stream, which keeps every
  // round reproducible.
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

TEST(FrameFormat, RandomRunsRoundTrip) {
  // Round-trips 600 random runs against random baselines.
  WildFrames gen(2024);
  std::size_t with_baselines = 0;
  FrameRun reused;
  std::vector<QuantFrame> reused_frames;
  for (int round = 0; round < 600; ++round) {
    auto& rng = gen.rng();
    // A history to draw baselines from, then the run after it.
    std::vector<QuantFrame> history;
    // A random start means many rounds cross the 32-bit tick wrap.
    std::uint32_t tick = static_cast<std::uint32_t>(rng());
    for (int i = 0; i < 12; ++i) {
      // The step is usually 1 to 5, but sometimes up to 2^31 - 1, the largest forward step the
      // encoder accepts.
      tick += 1 + static_cast<std::uint32_t>(rng() % (rng() % 8 == 0 ? 0x7FFFFFFFu : 5));
      history.push_back(gen.frame(tick, history.empty() ? nullptr : &history.back()));
    }
    Baselines b{};
    // Each slot is filled two times in three, from any history frame, so slots may repeat or point
    // far back.
    for (auto& slot : b) {
      if (rng() % 3 != 0) slot = &history[rng() % history.size()];
    }
    if (b[0] || b[1] || b[2] || b[3]) ++with_baselines;
    std::vector<QuantFrame> run;
    const std::size_t count = 1 + rng() % 8;
    for (std::size_t i = 0; i < count; ++i) {
      tick += 1 + static_cast<std::uint32_t>(rng() % (rng() % 8 == 0 ? 0x7FFFFFFFu : 4));
      // Each frame is built like the previous one, so run frames look like a real stream against
      // their predictions.
      run.push_back(gen.frame(tick, run.empty() ? &history.back() : &run.back()));
    }
    auto coded = encode(run, b);
    ASSERT_TRUE(coded) << round;
    // The run records the ticks of the baselines it was coded against.
    EXPECT_EQ(coded->baselines, ticks_of(b));
    auto back = decode(*coded, b);
    ASSERT_TRUE(back) << round << ": " << back.error();
    ASSERT_EQ(*back, run) << round;
    // The reusing forms give the same results over spent buffers.
    ASSERT_TRUE(encode_into(run, b, reused));
    ASSERT_EQ(reused, *coded);
    ASSERT_TRUE(decode_into(reused, b, reused_frames));
    ASSERT_EQ(reused_frames, run);
    // Decoded samples are new shared records, one per frame that carried one.
    for (std::size_t i = 0; i < run.size(); ++i) {
      if (run[i].sample) {
        // Pointer inequality shows that decoding built a new Sample instead of aliasing the
        // input's.
        EXPECT_NE((*back)[i].sample.get(), run[i].sample.get());
      }
    }
  }
  // With each slot empty one time in three, nearly every round has some baseline. This bound makes
  // sure the baseline paths actually ran.
  EXPECT_GT(with_baselines, 400u);
}

using tarvo2::harness::Skater;

// Fixed runs whose exact bytes any change to the codec must keep.
TEST(FrameFormat, GoldenRuns) {
  // Fixed seeds give fixed frames, so these payloads change only if the codec's output does.
  Skater skater(7);
  std::vector<QuantFrame> history;
  for (int i = 0; i < 24; ++i) history.push_back(skater.next());
  std::vector<QuantFrame> run;
  for (int i = 0; i < 8; ++i) run.push_back(skater.next());

  struct Golden {
    Baselines baselines;
    const char* payload;
  };
  // Three baseline sets: none, recent frames, and frames further back. The hex strings are exact
  // expected outputs.
  const Golden goldens[] = {
      {{},
       "bff8fe7ff152e39f85a9adc50af3975bd7401e757a167398f49e1dbd054f3b7a5c7e0fc6000099840003bdedb2996c8c"
       "69b3f6ff0519517d259609f9184b5d4a3c4803d007a6fadaabdd0e2c6f646ccc08b045a9d319423fb0c37baf80b63dba"
       "73bb684cdc3a5e470f0c08633fe63761146a26875f665f1ea02737c9905ce70cebd888b4bc72af4fee5b977dad9e8759"
       "fdc20f1b7c510a1d9fd06bde5c83817d4a035a8953b9f6f671ab11eb3dbc6e713b201a5c339ed98de274d0930aaf4326"
       "d0b3915261ce9002d02ceb4430f3a7697c36ba061dc63102952fec29ba186b030b2f19c2a616053ef7241911f36e8969"
       "6db45e60fa86b3dd20511ba2046e72132690a1f70b35bd36b447ac7b805c313a5ddcfa439ba9d5c1b8727942bef7568f"
       "570add5fdec956943d95e76a5f7e440748eafd3120e84f8d6b237c496bb12efdce816d72572ea92e5023e483a7a1f292"
       "3f43f1130b760457f6c0d4fe127838c8736cae65133ca56ab5b275800259a4f4f133d32ae4825ba5f4b33f3d49dc9bf9"
       "41e8934e90af23f6469351468c0e99100df608077d4f0299f89767621c46dac5db90f70046f4e4b8cd6dab6df0122910"
       "cbc8d01e74fafb6ff91fec3b3bf43504f301f7c53f60a0"},
      {{&history[23], &history[22], &history[23], &history[19]},
       "186a0620f939400009ad38846a137c88e9d206142d81f24b4e47ec121c3910977ccb60964d13d1434e8a5a1d8576d977"
       "42db5e8b404a2206b861c0c208e8fdd899483b159674a57711c60ca1e2ebc24bd80cfe9fb80afe0376826fca199340c4"},
      {{&history[20], &history[17], &history[19], &history[7]},
       "b761cbba3754b6024fe9c3e4e64aa23babfd6d36a9d807aa6b59f3d49d7e60b8244b86281b1736f8abbe0498144b2d2a"
       "7859971117e767fa44ee2875dd20b101c3d73a5ccaf5313923057e33391fd35323c89cc80895f11aab72b1a5552cca17"
       "6770"},
  };
  // Each golden run must also decode back to the frames, so a matching byte string cannot hide a
  // broken decoder.
  for (const Golden& g : goldens) {
    auto coded = encode(run, g.baselines);
    ASSERT_TRUE(coded);
    EXPECT_EQ(tarvo2::text::to_hex(coded->payload), g.payload);
    auto back = decode(*coded, g.baselines);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, run);
  }
}

TEST(FrameFormat, GarbageDecodesOrFailsWithAKnownText) {
  const std::vector<std::string> texts{"run length",         "tick gap",
                                       "count out of range", "changed word out of range",
                                       "value out of range", "integer out of range"};
  // Feeds the decoder random bytes and checks that it either yields frames or fails with a known
  // message.
  Skater skater(11);
  std::vector<QuantFrame> history;
  for (int i = 0; i < 8; ++i) history.push_back(skater.next());
  // Baseline frames from a fixed Skater stream.
  const Baselines b{&history[7], &history[6], &history[7], &history[3]};
  std::mt19937_64 rng(77);
  std::size_t failed = 0;
  for (int round = 0; round < 2000; ++round) {
    // Up to 63 random bytes.
    protocol::codec::Bytes junk(rng() % 64);
    for (auto& x : junk) x = static_cast<std::uint8_t>(rng());
    const auto count = static_cast<std::uint8_t>(rng() % 10);
    // The ticks always name b, but only odd rounds pass the baseline frames; even rounds pass
    // none.
    auto r = decode(RunView(static_cast<std::uint32_t>(rng()), count, ticks_of(b), junk), round % 2 ? b : Baselines{});
    if (!r) {
      ++failed;
      // Any failure must carry one of the listed messages.
      EXPECT_NE(std::find(texts.begin(), texts.end(), std::string(r.error().message)), texts.end()) << r.error();
    } else {
      // On success, exactly count frames must come back.
      EXPECT_EQ(r->size(), count);
    }
  }
  // At least one failure must occur, so the error paths are known to have run.
  EXPECT_GT(failed, 0u);
}

// The one-pass re-coding must give exactly the encoder's bytes whenever it
// says so, and must say so for everything the encoder itself writes.
TEST(FrameFormat, DecodeRecodeGivesTheEncodersBytes) {
  // Buffers reused across every case and round below.
  std::vector<QuantFrame> frames;
  protocol::codec::Bytes recoded;
  for (const VectorCase& v : vectors()) {
    SCOPED_TRACE(v.name);
    // Encodes each recorded case first, then decodes and re-codes that run.
    const FrameRun run = *encode(v.frames, v.baseline_pointers());
    // The status carries a decode error, or a bool saying whether recoded holds exactly the bytes
    // the encoder would write.
    auto ok = decode_recode_into(run, v.baseline_pointers(), frames, recoded);
    ASSERT_TRUE(ok) << ok.error();
    // Every recorded case must re-code exactly.
    EXPECT_TRUE(*ok);
    EXPECT_EQ(frames, v.frames);
    EXPECT_EQ(tarvo2::text::to_hex(recoded), tarvo2::text::to_hex(v.payload));
  }

  WildFrames gen(99);
  auto& rng = gen.rng();
  // 300 random rounds of history, baselines and run.
  for (int round = 0; round < 300; ++round) {
    std::vector<QuantFrame> history;
    std::uint32_t tick = static_cast<std::uint32_t>(rng());
    for (int i = 0; i < 10; ++i)
      history.push_back(gen.frame(tick += 1 + rng() % 4, history.empty() ? nullptr : &history.back()));
    Baselines b{};
    for (auto& slot : b) {
      if (rng() % 3 != 0) slot = &history[rng() % history.size()];
    }
    std::vector<QuantFrame> run;
    for (std::size_t i = 0, n = 1 + rng() % 8; i < n; ++i) {
      run.push_back(gen.frame(tick += 1 + rng() % 4, run.empty() ? &history.back() : &run.back()));
    }
    // The encoder's own output must always re-code exactly, so the bool must be true.
    const FrameRun coded = *encode(run, b);
    ASSERT_TRUE(*decode_recode_into(coded, b, frames, recoded)) << round;
    ASSERT_EQ(frames, run) << round;
    ASSERT_EQ(tarvo2::text::to_hex(recoded), tarvo2::text::to_hex(coded.payload)) << round;

    // Bytes after the end are read as part of the coded number, so they may
    // change what decodes; whatever does decode re-codes canonically.
    protocol::codec::Bytes padded = coded.payload;
    // The three extra bytes follow the coded data. Whatever the padded payload decodes to, when
    // the bool is true the bytes must equal a fresh encode.
    padded.insert(padded.end(), {0x5A, 0x00, 0xFF});
    auto padded_ok =
        decode_recode_into(RunView(coded.first_tick, coded.count, coded.baselines, padded), b, frames, recoded);
    if (padded_ok && *padded_ok) {
      auto again = encode(frames, b);
      ASSERT_TRUE(again);
      ASSERT_EQ(tarvo2::text::to_hex(recoded), tarvo2::text::to_hex(again->payload)) << round;
    }
  }
}

TEST(FrameFormat, DecodeRecodeRefusesCodingsTheEncoderWouldNotChoose) {
  // Builds two valid payloads that the encoder would never write.
  std::vector<QuantFrame> frames;
  protocol::codec::Bytes recoded;

  // An empty word list sent as "not the base's length" with a length of 0.
  QuantFrame f = test_frame(40, 0, 0, 0, 0, 0);
  // No sample, so the frame ends with a clear has_sample flag.
  f.sample.reset();
  RangeEncoder enc;
  Models m;
  Sample unused;
  {
    // Codes the copy field by field, as plain_frame would, up to the word lists.
    QuantFrame copy = f;
    const std::array<std::int32_t, 4> zero4{};
    ASSERT_TRUE(fields::quaternion(enc, copy.rotation.data(), zero4.data(), zero4.data(), m.context(Models::rotation),
                                   m[Models::rotation_omitted], 32768));
    for (auto& v : copy.position) ASSERT_TRUE(fields::residual(enc, v, 0, 0, m.context(Models::position)));
    ASSERT_TRUE(fields::residual(enc, copy.scalar, 0, 0, m.context(Models::scalar)));
    const std::array<std::uint32_t, 12> zero_state{};
    ASSERT_TRUE(fields::code_words(enc, copy.state.data(), zero_state, m[Models::state_count], m[Models::state_gap]));
    // The words list is empty, as is its base, yet it is sent as "not the same length" with an
    // explicit length of 0.
    enc.bit(m.same_length, false);
    enc.unsigned_integer(m[Models::length], 0);
    // A change count of 0 finishes the empty words list.
    enc.unsigned_integer(m[Models::words_count], 0);
    ASSERT_TRUE(
        fields::code_word_list(enc, copy.word_list, {}, m, 64, m[Models::word_list_count], m[Models::word_list_gap]));
    enc.bit(m.has_sample, false);
    enc.finish();
  }
  // It decodes, but the bool must be false, because the encoder sets the same-length flag instead.
  auto ok = decode_recode_into(RunView(40, 1, BaselineTicks{}, enc.output()), Baselines{}, frames, recoded);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(frames.at(0), f);
  // The frames are right, but the re-coding is not the encoder's.
  EXPECT_FALSE(*ok);
  EXPECT_NE(recoded, encode(frames, Baselines{})->payload);

  // A tick gap that wraps onto the previous tick decodes, but the encoder
  // refuses such a run.
  const QuantFrame first = test_frame(1000, 2, 1, 1, 1, 0);
  // As in the tick test, a gap of 2^32 - 1 repeats tick 1000.
  const protocol::codec::Bytes wrapped = two_frame_payload(first, 0xFFFFFFFFu);
  ok = decode_recode_into(RunView(1000, 2, BaselineTicks{}, wrapped), Baselines{}, frames, recoded);
  ASSERT_TRUE(ok) << ok.error();
  // Both frames decode at tick 1000, a pair that encode refuses, so the re-coding cannot match any
  // encoder output.
  EXPECT_EQ(frames.at(1).tick, 1000u);
  EXPECT_FALSE(*ok);
  EXPECT_FALSE(encode(frames, Baselines{}));
}

// Arbitrary bytes: whenever decoding succeeds, "re-coded" must mean exactly
// the encoder's output, and "not re-coded" must mean the encoder writes
// something else (or nothing).
TEST(FrameFormat, DecodeRecodeAgreesWithTheEncoderOnGarbage) {
  // Checks decode_recode_into against the encoder on random bytes.
  Skater skater(5);
  std::vector<QuantFrame> history;
  for (int i = 0; i < 16; ++i) history.push_back(skater.next());
  // Baseline frames from a fixed Skater stream, used on alternate rounds.
  const Baselines with{&history[15], &history[13], &history[15], &history[7]};
  std::mt19937_64 rng(4242);
  std::vector<QuantFrame> frames;
  protocol::codec::Bytes recoded;
  std::size_t same = 0;
  std::size_t other = 0;
  for (int round = 0; round < 3000; ++round) {
    protocol::codec::Bytes junk(rng() % 48);
    for (auto& x : junk) x = static_cast<std::uint8_t>(rng());
    const Baselines& b = round % 2 ? with : Baselines{};
    // The run starts 1 to 3 ticks after the newest history frame and holds 1 to 8 frames.
    const RunView run(history.back().tick + 1 + static_cast<std::uint32_t>(rng() % 3),
                      static_cast<std::uint8_t>(1 + rng() % 8), ticks_of(b), junk);
    auto ok = decode_recode_into(run, b, frames, recoded);
    // Rounds that fail to decode are skipped; only successful decodes are checked.
    if (!ok) continue;
    // Plain decode must agree with the frames from the re-coding decode.
    auto plain = decode(run, b);
    ASSERT_TRUE(plain);
    ASSERT_EQ(*plain, frames);
    auto coded = encode(frames, b);
    // When the bool is true, the encoder must accept these frames and write exactly the re-coded
    // bytes.
    if (*ok) {
      ++same;
      ASSERT_TRUE(coded) << round;
      ASSERT_EQ(tarvo2::text::to_hex(recoded), tarvo2::text::to_hex(coded->payload)) << round;
    } else {
      // When the bool is false, the encoder either refuses the frames or writes different bytes.
      ++other;
      if (coded) {
        ASSERT_NE(tarvo2::text::to_hex(recoded), tarvo2::text::to_hex(coded->payload)) << round;
      }
    }
  }
  // Both outcomes must be common, or one branch would go unchecked.
  EXPECT_GT(same, 100u);
  EXPECT_GT(other, 100u);
}

// ---------------------------------------------------------------------------
// Frame history and acknowledgement
// ---------------------------------------------------------------------------

QuantFrame at(std::uint32_t tick, bool with_sample = false) {
  QuantFrame f;
  f.tick = tick;
  // The position carries the tick, so frames at different ticks compare unequal. When a sample is
  // requested, it is an empty but non-null Sample.
  f.position = {static_cast<std::int32_t>(tick), 0, 0};
  if (with_sample) f.sample = std::make_shared<Sample>();
  return f;
}

std::vector<std::uint32_t> ticks_in(const FrameRing& ring) {
  // Collects ticks in the ring's iteration order, oldest first.
  std::vector<std::uint32_t> t;
  for (const QuantFrame& f : ring) t.push_back(f.tick);
  return t;
}

TEST(FrameHistory, RingKeepsWrappingTickOrderWithoutDuplicates) {
  // Inserting 5, 3, 4 comes out as 3, 4, 5. Inserting tick 4 again is refused and the size stays
  // at 3.
  FrameRing ring;
  EXPECT_TRUE(ring.insert(at(5)));
  EXPECT_TRUE(ring.insert(at(3)));
  EXPECT_TRUE(ring.insert(at(4)));
  EXPECT_EQ(ticks_in(ring), (std::vector<std::uint32_t>{3, 4, 5}));
  EXPECT_FALSE(ring.insert(at(4)));
  EXPECT_EQ(ring.size(), 3u);

  FrameRing wrap;
  // Order follows wrapping difference, so 0xFFFFFFFE and 0xFFFFFFFF come before 0 and 1.
  for (std::uint32_t t : {1u, 0xFFFFFFFEu, 0xFFFFFFFFu, 0u}) EXPECT_TRUE(wrap.insert(at(t)));
  EXPECT_EQ(ticks_in(wrap), (std::vector<std::uint32_t>{0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1}));

  FrameRing full;
  // Sixty-four frames fill the ring, and each later insert drops the oldest.
  for (std::uint32_t t = 100; t < 164; ++t) EXPECT_TRUE(full.insert(at(t)));
  EXPECT_EQ(full.size(), 64u);
  EXPECT_TRUE(full.insert(at(164)));  // the 65th drops the oldest
  EXPECT_EQ(full.size(), 64u);
  EXPECT_FALSE(full.holds(100));
  EXPECT_TRUE(full.holds(101));
  // Tick 50 is older than all held frames, so it goes in at the front and is dropped at once.
  // insert still reports true.
  EXPECT_TRUE(full.insert(at(50)));  // older than everything: in and out again
  EXPECT_FALSE(full.holds(50));
  EXPECT_EQ(full.begin()->tick, 101u);
}

// The ring must hold what a plain list does (insert after the newest earlier
// tick, drop the oldest beyond 64), and its tick and sample index must mirror
// its frames, through every kind of insert: in order, out of order, repeated,
// wrapping, and into a full ring (also with ticks far apart, whose wrapping
// order is not transitive).
TEST(FrameHistory, RingTickIndexMirrorsTheFrames) {
  // Checks that the ring's tick and sample index always mirror its frames, against a plain model.
  std::mt19937 rng(7);
  for (std::uint32_t spread : {8u, 200u, 0x80000000u, 0xFFFFFFFFu}) {
    FrameRing ring;
    std::deque<std::uint32_t> model;
    // Starting 256 below the wrap means ticks cross zero after a few hundred steps.
    std::uint32_t base = 0xFFFFFF00u;
    for (int i = 0; i < 600; ++i) {
      // The base creeps forward by 0 to 2 per step, so ticks cluster and repeat.
      base += rng() % 3;
      const std::uint32_t t = base + static_cast<std::uint32_t>(rng() % spread);
      // A tick the model already holds must be refused by the ring.
      const bool held = std::find(model.begin(), model.end(), t) != model.end();
      if (!held) {
        // The expected position is right after the newest earlier tick, found by scanning back
        // from the end. With wide spreads tick_before is not transitive, so this scan defines the
        // order.
        auto pos = model.end();
        while (pos != model.begin() && !tick_before(*std::prev(pos), t)) --pos;
        model.insert(pos, t);
        // Beyond limits::ring frames, the oldest goes.
        if (model.size() > limits::ring) model.pop_front();
      }
      EXPECT_EQ(ring.insert(at(t, rng() % 3 == 0)), !held);
      const std::vector<std::uint32_t> ticks = ticks_in(ring);
      ASSERT_EQ(ticks, std::vector<std::uint32_t>(model.begin(), model.end())) << i;
      // held_ticks may come in any order, so both sides are sorted before comparing.
      std::vector<std::uint32_t> unordered(ring.held_ticks().begin(), ring.held_ticks().end());
      std::vector<std::uint32_t> sorted = ticks;
      std::sort(unordered.begin(), unordered.end());
      std::sort(sorted.begin(), sorted.end());
      ASSERT_EQ(unordered, sorted) << i;
      for (std::size_t k = 0; k < ring.size(); ++k) {
        ASSERT_EQ(ring.tick(k), ticks[k]);
        // The index's sample flag must match the frame actually stored at k.
        ASSERT_EQ(ring.has_sample(k), ring.at(k).sample != nullptr);
      }
      const std::uint32_t probe = base + static_cast<std::uint32_t>(rng() % spread);
      // find returns the frame with that tick, or null when none is held.
      const QuantFrame* found = ring.find(probe);
      const auto it = std::find_if(ring.rbegin(), ring.rend(), [&](const QuantFrame& f) { return f.tick == probe; });
      EXPECT_EQ(found, it == ring.rend() ? nullptr : &*it);
    }
  }
}

// The ring keeps the bytes it holds under its bound, whatever the frames,
// counting the storage its slots keep; realistic frames never come near it,
// and once huge frames are gone their storage is too.
TEST(FrameHistory, RingHoldsAtMostItsByteBound) {
  // Checks that the ring stays within its byte bound whatever frames it is given.
  FrameRing ring;
  std::uint32_t tick = 0xFFFFFF00u;  // across the wrap
  tarvo2::harness::Skater skater(3);
  // Realistic frames come from a fixed Skater, with ticks forced to keep increasing.
  auto realistic = [&] {
    QuantFrame f = skater.next();
    f.tick = tick++;
    return f;
  };
  // check recounts the bytes from the frames, and checks the index, the order and the newest tick
  // after every stage.
  auto check = [&](const char* stage) {
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < ring.size(); ++k) {
      bytes += frame_bytes(ring.at(k));
      ASSERT_EQ(ring.tick(k), ring.at(k).tick) << stage;
      ASSERT_EQ(ring.has_sample(k), ring.at(k).sample != nullptr) << stage;
      if (k > 0) {
        ASSERT_TRUE(tick_before(ring.tick(k - 1), ring.tick(k))) << stage;
      }
    }
    // The ring's own byte count must equal the sum of frame_bytes over its frames.
    ASSERT_EQ(ring.bytes(), bytes) << stage;
    ASSERT_LE(ring.bytes(), limits::ring_bytes) << stage;
    ASSERT_EQ(ring.newest().tick, tick - 1) << stage;
  };

  for (int i = 0; i < 100; ++i) ring.insert(realistic());
  check("realistic");
  EXPECT_EQ(ring.size(), limits::ring);
  // Realistic frames fill all 64 slots while staying under a third of the bound.
  EXPECT_LT(ring.bytes(), limits::ring_bytes / 3);

  std::mt19937 rng(5);
  for (int i = 0; i < 200; ++i) {
    QuantFrame f;
    f.tick = tick++;
    // Half the frames have words at the limit, and every word list is at its limit.
    f.words.assign(rng() % 2 ? limits::words : 3, 1);
    f.word_list.assign(limits::word_list, 2);
    // Two frames in three carry a sample with every list at or near its limit.
    if (rng() % 3 != 0) {
      auto sample = std::make_shared<Sample>();
      sample->joints.assign(limits::joints, default_joint);
      sample->values.assign(limits::values, 1);
      sample->camera.assign(rng() % 2 ? limits::camera : 8, 1);
      f.sample = std::move(sample);
    }
    ring.insert(f);
    check("huge");
  }
  // Huge frames force eviction by bytes, so far fewer than 64 stay.
  EXPECT_LT(ring.size(), limits::ring / 4);

  // Two ring-fulls of realistic frames push every huge frame out, and the byte count must fall
  // back with them.
  for (int i = 0; i < 2 * static_cast<int>(limits::ring); ++i) ring.insert(realistic());
  check("realistic again");
  EXPECT_EQ(ring.size(), limits::ring);
  EXPECT_LT(ring.bytes(), limits::ring_bytes / 3);
}

// A sender that picks its baselines by the acknowledgement rules, sending
// frames of every size from realistic to every list at its limit, in runs
// of 1 to 8 frames at ticks 1 to 3 apart, with a third of the
// acknowledgements lost and some arriving late: every run decodes (none is
// ignored for naming a frame the receiver dropped), the history stays
// within its bound, and the acknowledgements keep up with the stream.
// Realistic frames alone are all held, as the 64-frame ring alone holds them.
TEST(FrameHistory, ReceiverNeverDropsAFrameTheSenderMayName) {
  // heavy_percent is the chance that a frame comes from heaviest_frame instead of the Skater.
  struct Case {
    const char* what;
    unsigned heavy_percent;
  };
  // Runs the sender and receiver with realistic, mixed and maximal frames.
  for (const Case c : {Case{"realistic frames", 0}, Case{"mixed sizes", 50}, Case{"every list at its limit", 100}}) {
    SCOPED_TRACE(c.what);
    // The same seed for each case, so only the frame sizes differ between them.
    std::mt19937 rng(11);
    // The sender chooses baselines from sender.acked, which the loop below fills from delayed
    // acknowledgements.
    tarvo2::harness::LiteralSender sender;
    tarvo2::harness::Skater skater(4);
    FrameReceiver receiver;
    std::deque<Ack> late;
    std::uint32_t tick = 5000;
    std::size_t held = 0, decoded = 0;
    for (int k = 0; k < 120; ++k) {
      // Runs hold 1 to 8 frames, ticks step by 1 to 3, and the step is fixed within a run.
      std::vector<QuantFrame> run_frames(1 + rng() % 8);
      const std::uint32_t step = 1 + rng() % 3;
      for (QuantFrame& f : run_frames) {
        // The size argument is 1, 2 or 4.
        f = rng() % 100 < c.heavy_percent ? tarvo2::harness::heaviest_frame(tick, std::size_t{1} << (rng() % 3))
                                          : skater.next();
        f.tick = tick;
        tick += step;
      }
      const std::optional<FrameRun> run = sender.code(run_frames);
      ASSERT_TRUE(run);
      // Ignored would mean the run named a baseline the receiver had dropped, so only Decoded is
      // accepted.
      const Received got = receiver.decode(RunView(*run));
      ASSERT_EQ(got.kind, Received::Kind::Decoded) << "run " << k;
      ASSERT_LE(receiver.ring().bytes(), limits::ring_bytes);
      decoded += run_frames.size();
      for (const QuantFrame& f : run_frames) held += receiver.ring().holds(f.tick) ? 1 : 0;
      // Each run's acknowledgement is queued, to be delivered late or lost.
      late.push_back(*receiver.ack());
      // A third lost, the others delivered now or a few runs late.
      while (!late.empty() && (late.size() > 3 || rng() % 2 == 0)) {
        // Each acknowledgement taken off the queue is merged two times in three, and lost
        // otherwise. More than three waiting forces delivery.
        if (rng() % 3 != 0) sender.acked.merge(late.front().latest, late.front().mask);
        late.pop_front();
      }
    }
    // Despite the losses, the newest acknowledged tick stays within 2 * ack_window + 3 of the
    // stream's next tick.
    EXPECT_LE(tick - receiver.ack()->latest, 2 * limits::ack_window + 3);
    // Realistic frames are all still held right after their run decodes. Heavy ones force
    // eviction, so some are not.
    if (c.heavy_percent == 0) {
      EXPECT_EQ(held, decoded);
    } else {
      EXPECT_LT(held, decoded);
    }
  }
}

TEST(FrameHistory, AckOfTheRing) {
  // A receiver with nothing decoded has no acknowledgement.
  FrameReceiver empty;
  EXPECT_FALSE(empty.ack());

  struct Case {
    std::vector<std::uint32_t> held;
    Ack ack;
  };
  // The acknowledgement is the newest tick plus a mask in which bit d - 1 marks a held tick d
  // behind it. 98 and 97 give 0x6, 68 is 32 behind and gives bit 31, and 0xFFFFFFFF is two behind
  // 1 across the wrap.
  const Case cases[] = {
      {{100, 98, 97}, {100, 0x6}},
      {{100}, {100, 0}},
      {{100, 68, 67}, {100, 0x80000000u}},  // 67 lies outside the window
      {{1, 0xFFFFFFFFu}, {1, 0x2}},
  };
  for (const Case& c : cases) {
    // Build the ring through decoded runs of single frames.
    FrameReceiver receiver;
    // Frames arrive one per run in the listed order, including out of order, so the
    // acknowledgement reflects the ring's order and not arrival order.
    for (std::uint32_t t : c.held) {
      const std::vector<QuantFrame> one{at(t)};
      auto run = encode(one, Baselines{});
      ASSERT_TRUE(run);
      ASSERT_EQ(receiver.decode(*run).kind, Received::Kind::Decoded);
    }
    EXPECT_EQ(receiver.ack(), c.ack);
  }
}

TEST(FrameHistory, AckStateMerge) {
  struct Case {
    std::optional<Ack> stored;
    Ack incoming;
    std::optional<Ack> expected;
  };
  // The stored window covers 32 ticks behind latest. A newer incoming tick becomes latest and
  // shifts the stored bits. An older one is folded in when it is at most 32 behind, and ignored
  // beyond that or at half the tick space.
  const Case cases[] = {
      {std::nullopt, {7, 0x5}, Ack{7, 0x5}},
      {Ack{12, 0}, {10, 0}, Ack{12, 0x2}},                 // tick 10 is bit 1
      {Ack{10, 0}, {12, 1}, Ack{12, 0x3}},                 // old latest 10 bit 1, tick 11 bit 0
      {Ack{10, 0}, {50, 0}, Ack{50, 0}},                   // far ahead: replaced
      {Ack{10, 0x1}, {10, 0x8}, Ack{10, 0x9}},             // same latest: OR
      {Ack{10, 0x1}, {41, 0x4}, Ack{41, 0xC0000004u}},     // 31 ahead: 10 is bit 30, 9 bit 31
      {Ack{10, 0x1}, {42, 0x4}, Ack{42, 0x4}},             // 32 ahead: replaced
      {Ack{40, 0}, {37, 0x1}, Ack{40, 0x4 | 0x8}},         // older: bit d-1 and G shifted by d
      {Ack{40, 0}, {8, 0xFF}, Ack{40, 0x80000000u}},       // 32 behind: its own bit only
      {Ack{40, 0}, {7, 0xFF}, Ack{40, 0}},                 // 33 behind: ignored
      {Ack{40, 0}, {40 + 0x80000000u, 0xFF}, Ack{40, 0}},  // exactly half the tick space: ignored
      {Ack{0xFFFFFFFEu, 0}, {1, 0}, Ack{1, 0x4}},          // newer across the wrap
  };
  for (const Case& c : cases) {
    // State starts empty or from the stored acknowledgement.
    AckState state = c.stored ? AckState(*c.stored) : AckState();
    state.merge(c.incoming.latest, c.incoming.mask);
    EXPECT_EQ(state.value(), c.expected) << c.incoming.latest;
  }
}

TEST(FrameHistory, BaselinesFromAcknowledgedFrames) {
  // Samples sit at ticks 1, 5, 9 and 11. Ticks 2 and 10 are held but, below, never acknowledged.
  FrameRing ring;
  for (std::uint32_t t : {1u, 2u, 5u, 6u, 8u, 9u, 10u, 11u}) ring.insert(at(t, t == 1 || t == 5 || t == 9 || t == 11));
  AckState acked;
  for (std::uint32_t t : {1u, 5u, 6u, 8u, 9u, 11u}) acked.merge(t, 0);
  // The ticks read from the ring's index are those of the frames chosen.
  auto chosen = [&ring](const AckState* state, std::uint32_t first_tick) {
    // The out-parameter starts all set to 1, to show that baselines overwrites every slot, empty
    // ones included.
    BaselineTicks ticks{1, 1, 1, 1};
    const Baselines b = AckState::baselines(state, ring, first_tick, &ticks);
    EXPECT_EQ(ticks, ticks_of(b)) << first_tick;
    return ticks;
  };

  // 9 and 8 are only one tick apart, so 6 is the older baseline; sample
  // baselines need 8 ticks: 9, then 1 (5 is too close).
  auto b = AckState::baselines(&acked, ring, 10);
  // For first tick 10: the newest acknowledged frame is 9, the older slot is 6, the newest with a
  // sample is 9, and the older sample is 1.
  EXPECT_EQ(ticks_of(b), (BaselineTicks{9, 6, 9, 1}));

  // Only frames earlier than the run count.
  EXPECT_EQ(chosen(&acked, 9), (BaselineTicks{8, 6, 5, std::nullopt}));
  // Nothing acknowledged comes before tick 1. At tick 0 every held tick counts as later in
  // wrapping order, so there is nothing either.
  EXPECT_EQ(chosen(&acked, 1), BaselineTicks{});
  EXPECT_EQ(chosen(&acked, 0), BaselineTicks{});
  // Never acknowledged: no baselines at all.
  EXPECT_EQ(chosen(nullptr, 12), BaselineTicks{});
  // A default AckState has acknowledged nothing, which behaves like a null state.
  AckState never;
  EXPECT_EQ(chosen(&never, 12), BaselineTicks{});
  // A later run uses the newest acknowledged frame; 10 was never acknowledged.
  EXPECT_EQ(chosen(&acked, 20), (BaselineTicks{11, 9, 11, 1}));
}

TEST(FrameHistory, ReceiverIgnoresRepeatsAndUnheldBaselinesAndKeepsTheRingOnErrors) {
  // Checks the receiver's handling of repeats, unheld baselines and bad payloads.
  Skater skater(3);
  std::vector<QuantFrame> frames;
  for (int i = 0; i < 12; ++i) frames.push_back(skater.next());

  FrameReceiver receiver;
  auto first = encode(std::span(frames).first(4), Baselines{});
  ASSERT_TRUE(first);
  // The first four Skater frames, coded with no baselines.
  Received r = receiver.decode(*first);
  ASSERT_EQ(r.kind, Received::Kind::Decoded);
  EXPECT_EQ(r.frames, std::vector<QuantFrame>(frames.begin(), frames.begin() + 4));
  EXPECT_EQ(receiver.ring().size(), 4u);
  // Decoded samples are shared between the returned frames and the ring.
  EXPECT_EQ(receiver.ring().find(frames[3].tick)->sample.get(), r.frames[3].sample.get());

  // The same run again, or any run starting at a held tick: ignored.
  EXPECT_EQ(receiver.decode(*first).kind, Received::Kind::Ignored);
  // The repeated run leaves the ring as it was.
  EXPECT_EQ(receiver.ring().size(), 4u);

  // A run against baselines the receiver holds.
  const Baselines held{&frames[3], &frames[1], &frames[3], nullptr};
  // frames[3] and frames[1] are held from the first run.
  auto second = encode(std::span(frames).subspan(4, 4), held);
  ASSERT_TRUE(second);
  r = receiver.decode(*second);
  ASSERT_EQ(r.kind, Received::Kind::Decoded);
  EXPECT_EQ(r.frames, std::vector<QuantFrame>(frames.begin() + 4, frames.begin() + 8));
  // Ticks step by 2: the seven older frames are bits 1, 3, ..., 13.
  EXPECT_EQ(receiver.ack(), (Ack{frames[7].tick, 0x2AAAu}));

  // Against a frame it never had: ignored, nothing changes.
  const Baselines unheld{&frames[9], nullptr, nullptr, nullptr};
  // frames[9] was never decoded, so a run against it must be ignored.
  auto third = encode(std::span(frames).subspan(10, 2), unheld);
  ASSERT_TRUE(third);
  EXPECT_EQ(receiver.decode(*third).kind, Received::Kind::Ignored);
  EXPECT_EQ(receiver.ring().size(), 8u);

  // A payload that does not decode: failed, the ring as it was.
  const protocol::codec::Bytes junk{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // No baselines are named, so failure comes from the payload itself.
  BaselineTicks none{};
  r = receiver.decode(RunView(frames[10].tick, 2, none, junk));
  ASSERT_EQ(r.kind, Received::Kind::Failed);
  EXPECT_NE(r.error, nullptr);
  EXPECT_TRUE(r.frames.empty());
  // A count of 9 fails the run-length check before the payload is read.
  r = receiver.decode(RunView(frames[10].tick, 9, none, junk));
  ASSERT_EQ(r.kind, Received::Kind::Failed);
  EXPECT_STREQ(r.error, "run length");
  EXPECT_EQ(receiver.ring().size(), 8u);
  EXPECT_FALSE(receiver.ring().holds(frames[10].tick));

  // A run whose second frame repeats the first tick: decoded, the repeat
  // dropped by the ring.
  const QuantFrame lone = test_frame(5000, 2, 1, 1, 1, 8);
  // The second frame's gap wraps back to tick 5000, as in the tick test.
  const protocol::codec::Bytes payload = two_frame_payload(lone, 0xFFFFFFFFu);
  r = receiver.decode(RunView(5000, 2, none, payload));
  ASSERT_EQ(r.kind, Received::Kind::Decoded);
  EXPECT_EQ(r.frames.size(), 2u);
  // Both frames decode, but the ring takes only one, going from 8 to 9.
  EXPECT_EQ(receiver.ring().size(), 9u);
  EXPECT_EQ(*receiver.ring().find(5000), lone);
}

// One sender, the server and one receiver over links that lose, duplicate
// and reorder: the sender codes against what the server acknowledged, the
// server re-codes against what the receiver acknowledged, and the receiver
// ends up with exactly the frames that were sent.
TEST(FrameHistory, RelayOverALossyLinkDeliversTheSentFrames) {
  // Sends frames from a sender through a server to a receiver over lossy links.
  std::mt19937 rng(99);
  // A link loses one run in 5, duplicates one in 8 of the rest, and delivers in shuffled order.
  struct Link {
    std::mt19937* rng;
    std::vector<FrameRun> in_flight;
    // Takes the run by value; a duplicate is pushed as a copy before the original is moved in.
    void send(FrameRun run) {
      if ((*rng)() % 5 == 0) return;                    // lost
      if ((*rng)() % 8 == 0) in_flight.push_back(run);  // duplicated
      in_flight.push_back(std::move(run));
    }
    std::vector<FrameRun> deliver() {
      std::vector<FrameRun> out;
      // Deliver most of what is in flight, in a shuffled order; keep a few
      // back for a later pass.
      std::shuffle(in_flight.begin(), in_flight.end(), *rng);
      // Runs kept back stay in flight for a later pass.
      std::vector<FrameRun> later;
      // Each run is independently held back one time in six.
      for (auto& r : in_flight) ((*rng)() % 6 == 0 ? later : out).push_back(std::move(r));
      in_flight = std::move(later);
      return out;
    }
  };
  // One acknowledgement in four is dropped before it reaches the other side.
  auto lossy = [&](const Ack& a, AckState& into) {
    if (rng() % 4 != 0) into.merge(a.latest, a.mask);
  };

  Skater skater(5);
  // Every sent frame by tick, so any delivered frame can be checked against its original.
  std::map<std::uint32_t, QuantFrame> sent;
  FrameRing sender_history;
  // The sender codes against the server's acknowledgements, and the server relays against the
  // receiver's.
  AckState sender_acked;  // the server's acknowledgements, as the sender sees them
  FrameReceiver server;
  AckState receiver_acked;  // the receiver's acknowledgements, as the server sees them
  FrameReceiver receiver;
  Link up{&rng, {}};
  Link down{&rng, {}};

  std::size_t delivered = 0;
  std::size_t relayed_with_baselines = 0;
  // 400 steps, each sending one run of 1 to 4 frames.
  for (int step = 0; step < 400; ++step) {
    std::vector<QuantFrame> run;
    const std::size_t count = 1 + rng() % 4;
    for (std::size_t i = 0; i < count; ++i) run.push_back(skater.next());
    for (const QuantFrame& f : run) {
      sent[f.tick] = f;
      sender_history.insert(f);
    }
    // Baselines come only from frames the server has acknowledged.
    auto coded = encode(run, AckState::baselines(&sender_acked, sender_history, run[0].tick));
    ASSERT_TRUE(coded);
    up.send(std::move(*coded));

    for (FrameRun& incoming : up.deliver()) {
      // Duplicates and late runs may come back Ignored, but never Failed.
      Received got = server.decode(incoming);
      ASSERT_NE(got.kind, Received::Kind::Failed) << got.error;
      if (got.kind != Received::Kind::Decoded) continue;
      lossy(*server.ack(), sender_acked);
      // The server re-codes the decoded frames against its own ring, using what the receiver
      // acknowledged.
      const Baselines b = AckState::baselines(&receiver_acked, server.ring(), got.frames[0].tick);
      // Counts relayed runs that have a first or third baseline slot set.
      if (b[0] || b[2]) ++relayed_with_baselines;
      auto relayed = encode(got.frames, b);
      ASSERT_TRUE(relayed);
      down.send(std::move(*relayed));
    }
    for (FrameRun& incoming : down.deliver()) {
      Received got = receiver.decode(incoming);
      ASSERT_NE(got.kind, Received::Kind::Failed) << got.error;
      if (got.kind != Received::Kind::Decoded) continue;
      for (const QuantFrame& f : got.frames) {
        // Each frame that gets through must equal the original sent at its tick.
        ASSERT_EQ(f, sent.at(f.tick));
        ++delivered;
      }
      // The receiver's acknowledgement travels back to the server, and may be lost.
      lossy(*receiver.ack(), receiver_acked);
    }
  }
  // About 0.8 * 0.8 of the frames arrive; most relayed runs use baselines.
  EXPECT_GT(delivered, sent.size() / 2);
  // Most relays must use baselines, so the acknowledgement path is actually exercised.
  EXPECT_GT(relayed_with_baselines, 200u);
}
}  // namespace
}  // namespace tarvo2::protocol::frames
