// Writes the seed corpora of the fuzz targets: a handful of valid and
// edge-case inputs per target, built with the modules themselves.
//   make-seeds OUT     writes OUT/<target>/<name>
//
// Targets that read their input through FuzzedDataProvider get inputs laid
// out by `Provider`, the provider's mirror: integers are read from the end
// of the input, byte runs and strings from the front.
#include <sodium.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "ascii.hpp"
#include "build_settings.hpp"
#include "crypto.hpp"
#include "endpoint.hpp"
#include "frame_history.hpp"
#include "messages.hpp"
#include "panel.hpp"

using namespace tarvo2;
namespace fs = std::filesystem;

namespace {

// Set once by main before any seed function runs; every put writes below it.
fs::path out_root;

// Creates the target's folder if needed and truncates any existing file, so a rerun replaces seeds
// rather than appending to them.
void put(const std::string& target, const std::string& name, std::string_view content) {
  const fs::path dir = out_root / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Reinterprets the encoded bytes as chars so both overloads share one writer.
void put(const std::string& target, const std::string& name, protocol::codec::ByteView content) {
  put(target, name, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

// Lays out an input so that FuzzedDataProvider reads back the given values.
class Provider {
 public:
  // Mirrors ConsumeIntegralInRange: it takes one byte per 8 bits of span, and the first byte read
  // from the end is the most significant. For example, range<std::uint32_t>(600, 0, 600) has span
  // 600 and needs 2 bytes, pushing 0x02 then 0x58; a span of 0 writes no bytes at all.
  template <class T>
  void range(T value, T min, T max) {
    const std::uint64_t span = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
    const std::uint64_t v = static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(min);
    int bytes = 0;
    for (std::size_t offset = 0; offset < sizeof(T) * 8 && (span >> offset) > 0; offset += 8) ++bytes;
    for (int i = bytes - 1; i >= 0; --i) back_.push_back(static_cast<char>(v >> (8 * i)));
  }
  // The span is computed in 64-bit unsigned arithmetic, so a signed minimum wraps and still yields
  // the full span, e.g. 0xFFFFFFFF for a 32-bit int.
  template <class T>
  void integral(T value) {
    range<T>(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  }
  // ConsumeBool keeps only the low bit of one byte, so a single 0 or 1 byte is enough.
  void boolean(bool b) { integral<std::uint8_t>(b ? 1 : 0); }
  // Raw bytes go to the front; the reader learns their length from a separate integer.
  void bytes(std::string_view b) { front_ += b; }
  void bytes(protocol::codec::ByteView b) { front_.append(reinterpret_cast<const char*>(b.data()), b.size()); }
  // Mirrors ConsumeRandomLengthString: a backslash is doubled to stand for itself, and a backslash
  // followed by another character ends the string. The terminator is left out when the text
  // already fills max, because the reader stops there on its own.
  void string(std::string_view s, std::size_t max) {
    for (char c : s) {
      front_ += c;
      if (c == '\\') front_ += c;
    }
    if (s.size() < max) front_ += "\\ ";
  }
  // back_ holds integers in reading order, so reversing it places the first integer at the very
  // end of the input, where the reader starts.
  std::string done() const { return front_ + std::string(back_.rbegin(), back_.rend()); }

 private:
  std::string front_;
  std::string back_;  // in reading order
};

// ---------------------------------------------------------------------------

void client_message() {
  using namespace protocol;
  const std::string t = "client_message";
  // Shared by SetNextChallenge and the server's Joined message below.
  GameAttributes attributes{"0.3.3", 2, 77, false, 8, true};
  put(t, "sign_in", ClientMessage(SignIn{"skater_1", "0.3.3"}).encode());
  put(t, "play_now", ClientMessage(PlayNow{PlayNowMode::Custom, true, 3, true, 42, false, true, 9, "0.3.3"}).encode());
  put(t, "set_next_challenge", ClientMessage(SetNextChallenge{attributes}).encode());
  FactsNotes notes;
  notes.votes = {{1, -5}, {7, 1 << 30}};
  notes.players = {0, 3};
  notes.flag = true;
  notes.presented = {Presented{PresentedCode{9, 1000}}, Presented{PresentedSpeechLine{4, -1, 2}}};
  put(t, "facts", ClientMessage(Facts{1, 2, notes, {1, 2, 3}}).encode());
  // The optional entries alternate between present and absent.
  FrameRun run{1000, 3, {std::uint32_t{999}, std::nullopt, std::uint32_t{990}, std::nullopt}, {0x12, 0x34, 0x56}};
  put(t, "frame_run", ClientMessage(run).encode());
  // Includes the largest 16-bit and 32-bit values.
  put(t, "frame_acks", ClientMessage(FrameAcks{{{0, 100, 0xFFFF}, {7, 0xFFFFFFFF, 1}}}).encode());
  put(t, "chat", ClientMessage(Chat{"hello there"}).encode());
  put(t, "available", ClientMessage(SetAvailableChallenges{{1, 2, 0xFFFFFFFFFFFFFFFF}}).encode());
  put(t, "waiting_on", ClientMessage(WaitingOn{0x1234567890, 77}).encode());
  put(t, "submit_result", ClientMessage(SubmitResult{GameResult{-0.5f, -3, 4, 5, true}}).encode());
  // What a server sends.
  Joined joined{5, 1, attributes, {{11, 0, "host"}, {12, 1, "guest"}}, 2, {11, 12}};
  // The same corpus also carries encoded ServerMessage values.
  put(t, "server_joined", ServerMessage(joined).encode());
  ChallengeResults results;
  results.stats.push_back(PlayerStats{11, GameResult{1.5f, 10, 2, 3, false}, 1, 2.5f, -1, 4});
  put(t, "server_results", ServerMessage(results).encode());
  put(t, "server_lobby_list", ServerMessage(LobbyList{{{1, 2, 3, 4, 8, 0}, {2, 8, 0, 1, 1, 3}}}).encode());
  // Edges: an unknown tag, a nickname at its limit, an empty payload.
  put(t, "unknown_tag", protocol::codec::Bytes{25});
  put(t, "long_nickname", ClientMessage(SignIn{std::string(64, 'n'), "0.3.3"}).encode());
  put(t, "empty", protocol::codec::Bytes{});
}

// JSON texts with escapes, nesting 64 levels deep, a lone low surrogate and an integer past the
// signed 64-bit range.
void json_object() {
  const std::string t = "json_object";
  put(t, "settings", "{\"moderation_panel_port\": 8080}\n");
  put(t, "bans", "{\n  \"10.0.0.1\": \"name\",\n  \"2001:db8::1\": \"other\"\n}\n");
  put(t, "escapes", "\xEF\xBB\xBF{\"a\\u00e9\\ud83d\\ude00\\n\\\"\": \"\\/\\b\\f\\r\\t\\\\\"}");
  put(t, "nested", "{\"a\": [1, {\"b\": [true, false, null]}], \"c\": -1.5e+10, \"d\": {}}");
  put(t, "numbers", "{\"a\": 0, \"b\": -0.0, \"c\": 1E5, \"d\": 12345678901234567890}");
  put(t, "deep", "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}");
  put(t, "bad_surrogate", "{\"a\": \"\\udc00\"}");
  put(t, "empty", "{}");
}

// Besides JSON objects, this corpus holds a settings file, a panel key and bare addresses in IPv4,
// mapped and full-length IPv6 forms.
void ban_list() {
  const std::string t = "ban_list";
  put(t, "bans",
      "{\n  \"10.0.0.1\": \"first\",\n  \"::ffff:10.0.0.2\": \"second\",\n  \"2001:db8::7\": \"third\"\n}\n");
  // A non-address key, a key padded with spaces, a numeric value, a null value and an octet with a
  // leading zero.
  put(t, "skipped", "{\"not an address\": \"x\", \" 10.0.0.3 \": 5, \"10.0.0.4\": null, \"010.0.0.5\": \"y\"}");
  // The closing brace is missing.
  put(t, "broken", "{\"10.0.0.1\": \"first\"");
  put(t, "not_utf8", "{\"10.0.0.1\": \"\xFF\"}");
  put(t, "empty", "");
  // The port is a signed, zero-padded string rather than a number.
  put(t, "settings", "{\"moderation_panel_port\": \"+08080\"}");
  put(t, "panel_key", "\xEF\xBB\xBF  abcdefghijklmnop-_.~0123\n");
  // The key contains an escaped NUL.
  put(t, "nul_key", std::string("{\"10.0.0.1\\u0000x\": \"a\"}"));
  put(t, "address_v4", "192.168.0.1");
  put(t, "address_v6", "::ffff:192.168.0.1");
  put(t, "address_v6_long", "2001:0db8:0000:0000:0000:ff00:0042:8329");
}

void word_list() {
  const std::string t = "word_list";
  // Covers a comment, a CRLF line, a padded look-alike spelling, a blank line, a single letter and
  // punctuation inside a word.
  put(t, "words", "# comment\nbadword\r\n  B4DW0RD  \n\nx\nsh!t\n");
  put(t, "unicode", "caf\xC3\xA9\n\xE2\x80\x83spaced\xE2\x80\x83\n\xC2\xA0\n");
  put(t, "not_utf8", "word\n\xC0\xAF\n");
  put(t, "empty", "");
}

// Requests for the panel's HTTP parser, built from the same reference strings that player and ban
// values carry.
void panel_request() {
  const std::string t = "panel_request";
  const std::string key = "fuzz-panel-key-0123456789";
  std::array<std::uint8_t, 32> secret{};
  // Used only to produce reference strings for three addresses, which the POST bodies below embed.
  host::panel::Panel p(host::channel::Sender<host::panel::Request>{}, nullptr, std::nullopt, secret);
  const std::string r1 = p.reference(protocol::IpAddress::v4(10, 0, 0, 1));
  const std::string r2 = p.reference(*protocol::IpAddress::parse("2001:db8::1"));
  const std::string r3 = p.reference(protocol::IpAddress::v4(192, 168, 1, 9));
  // Content-Length is the body's byte count, so every post() request is complete.
  auto post = [&](const std::string& body) {
    return "POST /moderationpanel?key=" + key +
           " HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  put(t, "stats", "GET /serverstats HTTP/1.1\r\nHost: x\r\n\r\n");
  put(t, "page", "GET /moderationpanel?key=" + key + " HTTP/1.1\r\nHost: x\r\n\r\n");
  // The key parameter appears twice, and the wrong value comes first.
  put(t, "wrong_key", "GET /moderationpanel?key=wrong&key=" + key + " HTTP/1.0\r\n\r\n");
  // Mixes percent-encoded and raw characters within the player values.
  put(t, "ban", post("action=ip-ban&player=" + r1 + "%7Cskater%3Cb%3E&player=" + r2 + "|o%27neil+%E2%80%AE%01"));
  put(t, "shadowban", post("player=" + r1 + "|n&action=chat-shadowban&action=lift"));
  // The last ban value has no reference at all.
  put(t, "lift", post("action=lift&ban=chat%7C" + r2 + "&ban=ip|" + r3 + "&ban=ip|" + r1 + "&ban=x|y"));
  put(t, "nothing", post("action=unknown&player=zz"));
  // Uses chunked transfer encoding with only the terminating chunk.
  put(t, "chunked", "POST /moderationpanel HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  // This Content-Length has 20 digits and does not fit in 64 bits.
  put(t, "too_long", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n");
  // Declares 10 body bytes but sends only 3.
  put(t, "need_more", "POST /serverstats HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  // The request target contains non-ASCII bytes.
  put(t, "bad_utf8", "GET /\xC0\xAF HTTP/1.1\r\n\r\n");
}

// The manifest target reads a signature text, then the manifest.
void manifest() {
  // The keypair comes from a fixed seed, so the signatures, and with them the seeds, are the same
  // on every run.
  const std::string t = "manifest";
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed;
  seed.fill(0x5A);
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  // Signs the build's manifest context followed by the text as a detached Ed25519 signature and
  // returns it as hex.
  auto signature = [&](const std::string& text) {
    std::string message(build_settings::manifest_context);
    message += text;
    std::array<std::uint8_t, crypto_sign_BYTES> sig;
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk.data());
    return tarvo2::text::to_hex(sig);
  };
  const std::string digest(64, 'a');
  const std::string good = "tarvo2 release 1\nversion 0.4.0\nasset linux tarvo2-server-0.4.0-linux.zip 1048576 " +
                           digest + "\nasset windows tarvo2-server-0.4.0-windows.zip 2000 " + std::string(64, 'F') +
                           "\n";
  // Every case is signed over its own text, so only its content varies: leading zeros and a
  // plus-signed size, a duplicate linux asset, a name with "..", a size of 2^30 + 1 and a version
  // with two parts.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"signed", good},
      {"crlf", "tarvo2 release 1\r\nversion 000000001.2.3\r\nnote anything\r\nasset linux a.zip +1 " + digest + "\r\n"},
      {"two_linux",
       "tarvo2 release 1\nversion 1.2.3\nasset linux a.zip 1 " + digest + "\nasset linux b.zip 1 " + digest},
      {"bad_name", "tarvo2 release 1\nversion 1.2.3\nasset linux ../a.zip 1 " + digest},
      {"big_size", "tarvo2 release 1\nversion 1.2.3\nasset windows a.zip 1073741825 " + digest},
      {"no_version", "tarvo2 release 1\nversion 1.2\n"},
  };
  for (const auto& [name, text] : cases) {
    Provider in;
    // The 128 hex characters are below the limit of 200, so a terminator follows; the "signed"
    // case also pads them with spaces and a newline.
    in.string(name == "signed" ? "  " + signature(text) + "\n" : signature(text), 200);
    in.bytes(text);
    put(t, name, in.done());
  }
  // Well-formed hex of the right length that is not a signature over good.
  Provider forged;
  forged.string(std::string(128, 'f'), 200);
  forged.bytes(good);
  put(t, "forged", forged.done());
}

// Endpoint bodies: (counter step, well-formed body parts), as endpoint_body
// reads them.
struct Chunk {
  // seq and flags are written only when reliable is set.
  bool reliable;
  std::uint32_t seq;
  std::uint8_t flags;
  std::string bytes;
};

void endpoint_body() {
  const std::string t = "endpoint_body";
  // The draw order must match the target: step, a true marker, ack, chunk count, then each chunk's
  // length, bytes and reliability with seq and flags, and finally a time in 0..700.
  auto body = [](Provider& in, int step, std::uint32_t ack, const std::vector<Chunk>& chunks, int ms) {
    in.range<int>(step, 0, 3);
    in.boolean(true);
    in.range<std::uint32_t>(ack, 0, 8);
    in.range<int>(static_cast<int>(chunks.size()), 0, 4);
    for (const auto& c : chunks) {
      in.range<std::size_t>(c.bytes.size(), 0, 1000);
      in.bytes(c.bytes);
      in.boolean(c.reliable);
      if (c.reliable) {
        in.range<std::uint32_t>(c.seq, 0, 600);
        in.integral<std::uint8_t>(c.flags);
      }
    }
    in.range<int>(ms, 0, 700);
  };
  {
    // A message in two pieces, out of order, then an unreliable one and the
    // acknowledgement of everything the server sent.
    Provider in;
    // Piece 1 comes before piece 0.
    body(in, 2, 2, {{true, 1, 1, std::string(300, 'b')}, {true, 0, 0, std::string(1000, 'a')}}, 30);
    body(in, 2, 5, {{false, 0, 0, "unreliable"}, {true, 2, 1, "next"}}, 100);
    put(t, "pieces", in.done());
  }
  {
    // A replayed counter and a piece too far ahead.
    Provider in;
    // The second body is written by hand: after a step of 0 it writes a further value in 0..200,
    // which body() does not.
    body(in, 2, 0, {{true, 0, 1, "one"}}, 10);
    in.range<int>(0, 0, 3);
    in.range<std::uint32_t>(1, 0, 200);
    in.boolean(true);
    in.range<std::uint32_t>(0, 0, 8);
    in.range<int>(1, 0, 4);
    in.range<std::size_t>(3, 0, 1000);
    in.bytes("two");
    in.boolean(true);
    // 600 is the top of the seq range.
    in.range<std::uint32_t>(600, 0, 600);
    in.integral<std::uint8_t>(1);
    in.range<int>(5, 0, 700);
    put(t, "replay", in.done());
  }
  {
    // Raw bodies: an unknown chunk, a truncated acknowledgement.
    Provider in;
    // A false marker is followed by a single length in 0..1180 and raw bytes instead of chunks.
    in.range<int>(2, 0, 3);
    in.boolean(false);
    const std::string raw = std::string("\x05\x00\x00\x00\x07", 5);
    in.range<std::size_t>(raw.size(), 0, 1180);
    in.bytes(raw);
    in.range<int>(1, 0, 700);
    put(t, "unknown_chunk", in.done());
  }
}

void endpoint_sealed() {
  const std::string t = "endpoint_sealed";
  {
    Provider in;  // random bytes
    // The first value, in 0..2, picks one of the three cases written below.
    in.range<int>(0, 0, 2);
    in.range<std::size_t>(40, 0, 1300);
    in.bytes(std::string(40, '\x32'));
    in.range<int>(10, 0, 1000);
    put(t, "bytes", in.done());
  }
  for (int how = 0; how < 3; ++how) {
    Provider in;  // a genuine datagram, damaged
    in.range<int>(1, 0, 2);
    in.range<std::size_t>(9, 0, 64);
    in.bytes(
        std::string("\x00\x00\x00\x00\x02\x03"
                    "abc",
                    9));
    in.integral<std::uint32_t>(7);
    // The index lies below 37, the sum 8 + 4 + 9 + 16.
    in.range<std::size_t>(20, 0, 8 + 4 + 9 + 16 - 1);
    // how 0 draws one more value in 0..7 and how 2 draws one more byte; how 1 draws neither.
    in.range<int>(how, 0, 2);
    if (how == 0) in.range<int>(3, 0, 7);
    if (how == 2) in.integral<std::uint8_t>(0);
    // Every case ends with a value in 0..1000.
    in.range<int>(10, 0, 1000);
    put(t, "damaged_" + std::to_string(how), in.done());
  }
  {
    Provider in;  // the clear header of the connection, then junk
    in.range<int>(2, 0, 2);
    in.range<std::size_t>(30, 0, 1300);
    in.bytes(std::string(30, '\xAB'));
    in.range<int>(0, 0, 1000);
    put(t, "header", in.done());
  }
}

// The stream target draws every decision from its input: random inputs of a
// few lengths serve (the generator is fixed, so the seeds are too).
void endpoint_stream() {
  // A fixed seed makes the four files identical across runs; each byte keeps only the low 8 bits
  // of a generator output.
  std::mt19937 random(2026);
  for (std::size_t n : {64u, 256u, 1024u, 4096u}) {
    std::string input(n, '\0');
    for (auto& c : input) c = static_cast<char>(random());
    put("endpoint_stream", "random_" + std::to_string(n), input);
  }
}

// Frames for the frame-run seeds.
protocol::frames::QuantFrame frame(std::uint32_t tick, int k, bool with_sample, std::size_t joints = 3) {
  // k varies the position, scalar, state and words, so neighbouring frames differ.
  protocol::frames::QuantFrame f;
  f.tick = tick;
  f.rotation = {0, 0, 0, 32768};
  f.position = {100 * k, -50 * k, 7};
  f.scalar = k;
  f.state[0] = static_cast<std::uint32_t>(k);
  // Sets the top bit of the last state word.
  f.state[11] = 0x80000000u;
  f.words = {1, 2, static_cast<std::uint32_t>(k)};
  f.word_list = {9};
  if (with_sample) {
    auto s = std::make_shared<protocol::frames::Sample>();
    s->joints.assign(joints, protocol::frames::default_joint);
    // Skipped when joints is 0, as in the wrap seed.
    if (!s->joints.empty()) s->joints[0][8] = k;
    s->quad = {1, 2, 3, k};
    s->values = {k, -k, 5};
    s->camera = {1, 2, 3, 0, 0, 0, 16384, k};
    f.sample = std::move(s);
  }
  return f;
}

// Frame-run seeds, each checked by encoding and then decoding it before it is written.
void frame_run() {
  const std::string t = "frame_run";
  struct Run {
    std::vector<protocol::frames::QuantFrame> frames;
    std::array<int, 4> baseline_index;                          // -1 none, else index from newest of the ring
    std::vector<std::pair<std::uint32_t, std::uint32_t>> acks;  // (distance back, mask)
  };
  // A local FrameReceiver follows the target's ring: each run is decoded into it before the next
  // run picks baselines, so baseline indices refer to frames it actually holds. Any seed that
  // fails to encode or decode stops the program with status 1.
  auto write = [&](const std::string& name, std::uint32_t start, const std::vector<Run>& runs) {
    Provider in;
    protocol::frames::FrameReceiver receiver;
    in.integral<std::uint32_t>(start);
    for (const auto& run : runs) {
      const std::uint32_t first = run.frames.front().tick;
      in.boolean(false);
      in.integral<std::uint32_t>(first);
      // Holds 0..9 frames.
      in.range<std::uint8_t>(static_cast<std::uint8_t>(run.frames.size()), 0, 9);
      protocol::frames::Baselines baselines{};
      for (std::size_t i = 0; i < 4; ++i) {
        if (run.baseline_index[i] < 0) {
          // 0 means no baseline; 2 is followed by an index counted from the newest entry of the
          // ring.
          in.range<int>(0, 0, 3);
          continue;
        }
        in.range<int>(2, 0, 3);
        in.range<std::size_t>(static_cast<std::size_t>(run.baseline_index[i]), 0, receiver.ring().size() - 1);
        auto it = receiver.ring().rbegin();
        std::advance(it, run.baseline_index[i]);
        baselines[i] = &*it;
      }
      auto coded = protocol::frames::encode(run.frames, baselines);
      if (!coded) {
        std::cerr << "seed " << name << " does not encode\n";
        std::exit(1);
      }
      // Payload length in 0..600.
      in.range<std::size_t>(coded->payload.size(), 0, 600);
      in.bytes(coded->payload);
      auto got = receiver.decode(*coded);
      if (got.kind != protocol::frames::Received::Kind::Decoded) {
        std::cerr << "seed " << name << " does not decode\n";
        std::exit(1);
      }
      in.range<int>(static_cast<int>(run.acks.size()), 0, 3);
      for (const auto& [back, mask] : run.acks) {
        in.boolean(true);
        // Distance back in 0..40, then a full 32-bit mask.
        in.range<std::uint32_t>(back, 0, 40);
        in.integral<std::uint32_t>(mask);
      }
    }
    put(t, name, in.done());
  };
  write("single", 100, {{{frame(100, 1, false)}, {-1, -1, -1, -1}, {}}});
  // The first run has gaps in its ticks; the second bases on ring entries 0, 2, 0 and 1 left by
  // the first.
  write("two_runs", 200,
        {{{frame(200, 1, true), frame(202, 2, false), frame(205, 3, true), frame(214, 4, true)}, {-1, -1, -1, -1}, {}},
         {{frame(215, 5, true), frame(216, 6, false)}, {0, 2, 0, 1}, {{1, 0xFF}, {3, 0x7}}}});
  // The ticks cross the 32-bit wrap, and two of the samples have no joints.
  write("wrap", 0xFFFFFFFE,
        {{{frame(0xFFFFFFFE, 1, true, 0), frame(0xFFFFFFFF, 2, false), frame(0, 3, true, 0), frame(1, 4, false)},
          {-1, -1, -1, -1},
          {{2, 0xFFFFFFFF}}}});
  {
    // 40 joints and 200 words make a large payload.
    auto big = frame(500, 9, true, 40);
    big.words.assign(200, 7);
    write("big", 500, {{{big}, {-1, -1, -1, -1}, {}}});
  }
}

// The install target's archives. Name parts by index of its table:
// 0 tarvo2-server, 1 top, 2 lib, 3 "..", 4 ".", 5 "", 6 saves,
// 7 Server-Config.JSON, 8 badwords.txt, 13 data.txt, 14 data.txt.old.
struct ZipEntry {
  std::vector<int> parts;  // empty: the program name chosen directly
  int kind;                // 0 default, 1 unix file, 2 link, 3 unix dir, 7 folder entry
  std::string content;
  // When set, the first path draw is 0 instead of 1.
  bool lead_slash = false;
};

void install_archive() {
  const std::string t = "install_archive";
  // Draws: cleanup flag and its name list, a value in 0..7, entry count, then per entry the
  // direct-program flag, the path parts, the kind and, except for folder entries, the content,
  // compression choice and a 0755 mode; last come the size patches as (entry, size choice) pairs.
  auto write = [&](const std::string& name, const std::vector<ZipEntry>& entries, bool cleanup,
                   std::vector<std::pair<std::size_t, std::size_t>> size_patches = {}) {
    Provider in;
    in.boolean(cleanup);
    if (cleanup) in.string("extra.old\n", 40);
    in.range<int>(1, 0, 7);
    in.range<int>(static_cast<int>(entries.size()), 1, 8);
    for (const auto& e : entries) {
      in.boolean(e.parts.empty());
      if (!e.parts.empty()) {
        in.range<int>(e.lead_slash ? 0 : 1, 0, 15);
        in.range<int>(static_cast<int>(e.parts.size()), 1, 4);
        for (int p : e.parts) in.range<std::size_t>(static_cast<std::size_t>(p), 0, 19);
        in.range<int>(1, 0, 15);
      }
      in.range<int>(e.kind, 0, 7);
      if (e.kind == 7) continue;
      in.string(e.content, 40);
      // Writes true for every kind except 1.
      in.boolean(e.kind != 1);  // stored or deflated
      in.integral<std::uint16_t>(0755);
    }
    in.range<int>(static_cast<int>(size_patches.size()), 0, 3);
    for (auto [entry, size] : size_patches) {
      in.boolean(true);
      in.range<std::size_t>(entry, 0, 7);
      in.range<std::size_t>(size, 0, 6);
    }
    put(t, name, in.done());
  };
  // A flat archive with the program, a file in lib, data.txt and data.txt.old.
  write("plain", {{{}, 1, "new program"}, {{2, 13}, 0, "library"}, {{13}, 1, "data"}, {{14}, 0, "old"}}, false);
  // Every path sits under the "top" folder, with an explicit folder entry for lib.
  write("top_folder", {{{1, 0}, 1, "new program"}, {{1, 2}, 7, ""}, {{1, 2, 13}, 0, "library"}}, true);
  write("kept", {{{}, 0, "new program"}, {{7}, 0, "{}"}, {{6, 13}, 0, "save"}, {{8}, 1, "words"}}, false);
  // The path climbs with "..".
  write("unsafe", {{{}, 0, "new program"}, {{3, 13}, 0, "outside"}}, false);
  write("absolute", {{{}, 0, "new program"}, {{13}, 0, "x", true}}, false);
  // A kind 2 entry whose content is the link target.
  write("link", {{{}, 0, "new program"}, {{13}, 2, "/etc/passwd"}}, false);
  // No entry picks the program directly.
  write("no_program", {{{2, 13}, 0, "library"}}, false);
  // Entries 1 and 0 both get size choice 6.
  write("big_sizes", {{{}, 0, "new program"}, {{13}, 0, "data"}}, false, {{1, 6}, {0, 6}});
  // Uses name parts 11 and 12 around the program.
  write("companion", {{{11}, 0, "not the program"}, {{}, 0, "new program"}, {{12}, 0, "not old"}}, false);
  // Entry 0 gets size choice 1.
  write("lying_size", {{{}, 0, "new program"}, {{13}, 0, "data"}}, false, {{0, 1}});
}

}  // namespace

// Takes exactly one argument, the output root, and exits with 2 otherwise. libsodium is
// initialised before manifest() signs anything, and out_root is set before the first seed function
// writes.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make-seeds OUT\n";
    return 2;
  }
  if (sodium_init() < 0) return 1;
  out_root = argv[1];
  client_message();
  json_object();
  ban_list();
  word_list();
  panel_request();
  manifest();
  endpoint_body();
  endpoint_sealed();
  endpoint_stream();
  frame_run();
  install_archive();
  return 0;
}
