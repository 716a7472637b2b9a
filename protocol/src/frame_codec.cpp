// The run codec: the frame layout coded over the range coder, one template
// over the channel for both directions.

#include <cmath>
#include <type_traits>

#include "field_coders.hpp"
#include "frame_codec.hpp"

namespace tarvo2::protocol::frames {

bool operator==(const QuantFrame& a, const QuantFrame& b) {
  if (a.tick != b.tick || a.rotation != b.rotation || a.position != b.position || a.scalar != b.scalar ||
      a.state != b.state || a.words != b.words || a.word_list != b.word_list) {
    return false;
  }
  if (!a.sample || !b.sample) return !a.sample && !b.sample;
  return a.sample == b.sample || *a.sample == *b.sample;
}

BaselineTicks ticks_of(const Baselines& baselines) {
  BaselineTicks ticks{};
  for (std::size_t i = 0; i < baselines.size(); ++i) {
    if (baselines[i]) ticks[i] = baselines[i]->tick;
  }
  return ticks;
}

namespace fields {

std::int32_t extrapolate(std::int32_t b, std::uint32_t tb, std::int32_t o, std::uint32_t to, std::uint32_t t) {
  return Extrapolation(tb, to, t)(b, o);
}

std::int32_t Extrapolation::stepped(std::int32_t b, std::int32_t o) const {
  const std::int64_t d = static_cast<std::int64_t>(b) - o;
  std::int64_t n = 0;
  if (__builtin_mul_overflow(dt_, d, &n)) n = d >= 0 ? INT64_MAX : INT64_MIN;
  if (__builtin_add_overflow(n, den_ / 2, &n)) n = INT64_MAX;
  std::int64_t q = n / den_;
  if (n % den_ != 0 && n < 0) --q;
  std::int64_t x = 0;
  if (__builtin_add_overflow(static_cast<std::int64_t>(b), q, &x)) x = q > 0 ? INT64_MAX : INT64_MIN;
  if (x < INT32_MIN) return INT32_MIN;
  if (x > INT32_MAX) return INT32_MAX;
  return static_cast<std::int32_t>(x);
}

std::uint64_t rounded_sqrt_large(std::uint64_t x) {
  constexpr std::uint64_t max_root = 0xFFFFFFFFu;
  auto u = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(x)));
  if (u > max_root) u = max_root;
  while (u * u > x) --u;
  while (u < max_root && (u + 1) * (u + 1) <= x) ++u;
  if (x - u * u > u) ++u;
  return u;
}

}  // namespace fields

namespace {

using fields::fail;
using range::Status;

// Every run starts from the initial model state. Copying a prepared table is
// one block copy; constructing 4550 models one by one costs several times
// more.
const Models& fresh_models() {
  static const Models models{};
  return models;
}

// One sample entry of the chain: the tick of the frame that carried it and
// the sample (null when that frame carried none, which acts like no entry).
struct SampleEntry {
  std::uint32_t tick = 0;
  const Sample* sample = nullptr;
};

// The coding history of one run. Frames and samples are borrowed: the
// baselines from the caller, the run's frames from the encoder's input or
// the decoder's output, all of which outlive the call.
struct Chain {
  const QuantFrame* newest = nullptr;
  const QuantFrame* older = nullptr;
  SampleEntry s1;
  SampleEntry s2;

  explicit Chain(const Baselines& b) : newest(b[0]), older(b[1]) {
    if (b[2]) s1 = {b[2]->tick, b[2]->sample.get()};
    if (b[3]) s2 = {b[3]->tick, b[3]->sample.get()};
  }

  void push(const QuantFrame& frame) {
    older = newest;
    newest = &frame;
    if (frame.sample) {
      s2 = s1;
      s1 = {frame.tick, frame.sample.get()};
    }
  }
};

struct Prediction {
  std::int32_t p = 0;  // the predicted value
  std::int32_t f = 0;  // the reference that picks the context
};

// The predictions of one frame's fields at `tick`: without a newest frame
// 0; with only the newest its value; otherwise the extrapolation of the two,
// with the newest value as reference.
class Predictor {
 public:
  Predictor(const Chain& chain, std::uint32_t tick)
      : newest_(chain.newest),
        older_(chain.newest ? chain.older : nullptr),
        step_(older_ ? fields::Extrapolation(newest_->tick, older_->tick, tick) : fields::Extrapolation(0, 0, 0)) {}

  template <class Get>
  Prediction operator()(Get get) const {
    if (!newest_) return {};
    const std::int32_t nv = get(*newest_);
    if (!older_) return {nv, nv};
    return {step_(nv, get(*older_)), nv};
  }

 private:
  const QuantFrame* newest_;
  const QuantFrame* older_;
  fields::Extrapolation step_;
};

// A list length: the same-length flag when there is a base length, the
// length itself otherwise or when it differs.
template <range::Channel C>
Status code_length(C& ch, Models& m, std::size_t& length, std::optional<std::size_t> base, std::size_t limit) {
  if constexpr (!C::decoding) {
    if (length > limit) return fail(errors::count_out_of_range);
  }
  if (base) {
    bool same = length == *base;
    ch.bit(m.same_length, same);
    if (same) {
      length = *base;
      return {};
    }
  }
  std::uint64_t n = length;
  ch.unsigned_integer(m[Models::length], n);
  if (n > limit) return fail(errors::count_out_of_range);
  if (base && n == *base) fields::noncanonical(ch);  // the same-length flag would have done
  length = static_cast<std::size_t>(n);
  return {};
}

// The length of one of the sample's lists, against the same list of the
// base sample when there is one; a decoded list is sized to it.
template <range::Channel C, class L>
Status code_list_length(C& ch, Models& m, L& list, const std::remove_const_t<L>* base, std::size_t limit,
                        std::size_t& length) {
  length = list.size();
  if (auto st = code_length(ch, m, length, base ? std::optional(base->size()) : std::nullopt, limit); !st) return st;
  if constexpr (C::decoding) list.resize(length);
  return {};
}

// The joints: each against its base joint (the default one without a
// base), predicted by extrapolation when an older joint is at hand.
template <range::Channel C, class S>
Status code_joints(C& ch, Models& m, const Sample* s1, const Sample* s2, const fields::Extrapolation& step, S& sample) {
  std::size_t z = 0;
  if (auto st = code_list_length(ch, m, sample.joints, s1 ? &s1->joints : nullptr, limits::joints, z); !st) return st;
  const Joint* base = s1 && s1->joints.size() == z ? s1->joints.data() : nullptr;
  const Joint* older = base && s2 && s2->joints.size() == z ? s2->joints.data() : nullptr;
  Joint extrapolated;
  for (std::size_t j = 0; j < z; ++j) {
    // The reference is the base joint (the default one without a base); so
    // is the prediction, unless an older joint allows extrapolation.
    const std::int32_t* f = base ? base[j].data() : default_joint.data();
    const std::int32_t* p = f;
    if (older) {
      for (std::size_t k = 0; k < extrapolated.size(); ++k) extrapolated[k] = step(base[j][k], older[j][k]);
      p = extrapolated.data();
    }
    auto& joint = sample.joints[j];
    for (std::size_t k = 0; k < 4; ++k) {
      if (auto st = fields::residual(ch, joint[k], p[k], f[k], m.context(Models::joint_scale)); !st) return st;
    }
    if (auto st = fields::quaternion(ch, &joint[4], &p[4], &f[4], m.context(Models::joint_rotation),
                                     m[Models::joint_rotation_omitted], joint_rotation_scale);
        !st) {
      return st;
    }
    for (std::size_t k = 8; k < 12; ++k) {
      if (auto st = fields::residual(ch, joint[k], p[k], f[k], m.context(Models::joint_translation)); !st) return st;
    }
  }
  return {};
}

// The quad: against the previous sample, the step between the two samples
// as the reference.
template <range::Channel C, class S>
Status code_quad(C& ch, Models& m, const Sample* s1, const Sample* s2, S& sample) {
  for (std::size_t c = 0; c < 4; ++c) {
    const std::int32_t p = s1 ? s1->quad[c] : 0;
    const std::int32_t f = s2 ? s2->quad[c] : p;
    if (auto st = fields::residual(ch, sample.quad[c], p, f, m.context(Models::quad)); !st) return st;
  }
  return {};
}

// The values: the older list serves as reference whenever its length fits,
// even when the newest one's does not.
template <range::Channel C, class S>
Status code_values(C& ch, Models& m, const Sample* s1, const Sample* s2, S& sample) {
  std::size_t l = 0;
  if (auto st = code_list_length(ch, m, sample.values, s1 ? &s1->values : nullptr, limits::values, l); !st) return st;
  const std::int32_t* pv = s1 && s1->values.size() == l ? s1->values.data() : nullptr;
  const std::int32_t* fv = s2 && s2->values.size() == l ? s2->values.data() : nullptr;
  for (std::size_t j = 0; j < l; ++j) {
    const std::int32_t p = pv ? pv[j] : 0;
    const std::int32_t f = fv ? fv[j] : p;
    if (auto st = fields::residual(ch, sample.values[j], p, f, m.context(Models::values)); !st) return st;
  }
  return {};
}

// The camera: extrapolated; the older list matters only when the newest
// one is used. Eight entries are a position, a rotation and a field of
// view; any other count is plain values.
template <range::Channel C, class S>
Status code_camera(C& ch, Models& m, const Sample* s1, const Sample* s2, const fields::Extrapolation& step, S& sample) {
  std::size_t k = 0;
  if (auto st = code_list_length(ch, m, sample.camera, s1 ? &s1->camera : nullptr, limits::camera, k); !st) return st;
  const std::int32_t* ref = s1 && s1->camera.size() == k ? s1->camera.data() : nullptr;
  const std::int32_t* old = ref && s2 && s2->camera.size() == k ? s2->camera.data() : nullptr;
  auto camera_prediction = [&](std::size_t j) -> Prediction {
    if (!ref) return {};
    if (!old) return {ref[j], ref[j]};
    return {step(ref[j], old[j]), ref[j]};
  };
  if (k != 8) {
    for (std::size_t j = 0; j < k; ++j) {
      const Prediction pr = camera_prediction(j);
      if (auto st = fields::residual(ch, sample.camera[j], pr.p, pr.f, m.context(Models::camera)); !st) return st;
    }
    return {};
  }
  std::array<std::int32_t, 8> p{};
  std::array<std::int32_t, 8> f{};
  for (std::size_t j = 0; j < 8; ++j) {
    const Prediction pr = camera_prediction(j);
    p[j] = pr.p;
    f[j] = pr.f;
  }
  for (std::size_t j : {0u, 1u, 2u, 7u}) {
    if (auto st = fields::residual(ch, sample.camera[j], p[j], f[j], m.context(Models::camera)); !st) return st;
  }
  return fields::quaternion(ch, &sample.camera[3], &p[3], &f[3], m.context(Models::camera_rotation),
                            m[Models::camera_rotation_omitted], camera_rotation_scale);
}

// The sample of a frame at `tick`; S is `const Sample` when encoding and
// `Sample` when decoding.
template <range::Channel C, class S>
Status code_sample(C& ch, Models& m, const Chain& chain, S& sample, std::uint32_t tick) {
  const Sample* s1 = chain.s1.sample;
  // The older sample counts only when both entries hold one.
  const Sample* s2 = s1 ? chain.s2.sample : nullptr;
  const fields::Extrapolation step(chain.s1.tick, chain.s2.tick, tick);
  if (auto st = code_joints(ch, m, s1, s2, step, sample); !st) return st;
  if (auto st = code_quad(ch, m, s1, s2, sample); !st) return st;
  if (auto st = code_values(ch, m, s1, s2, sample); !st) return st;
  return code_camera(ch, m, s1, s2, step, sample);
}

constexpr std::array<std::uint32_t, 12> zero_state{};

std::span<const std::uint32_t> list_or_empty(const QuantFrame* f, std::vector<std::uint32_t> QuantFrame::*list) {
  if (!f) return {};
  return f->*list;
}

// The tick of a frame after the run's first: the gap to the previous
// tick, less one.
template <range::Channel C, class F>
Status code_tick(C& ch, Models& m, F& frame, std::uint32_t previous_tick) {
  std::uint64_t gap = 0;
  if constexpr (!C::decoding) {
    if (tick_difference(frame.tick, previous_tick) <= 0) return fail(errors::tick_gap);
    gap = frame.tick - previous_tick - 1;
  }
  ch.unsigned_integer(m[Models::tick_gap], gap);
  if (gap > 0xFFFFFFFFu) return fail(errors::tick_gap);
  if constexpr (C::decoding) {
    frame.tick = previous_tick + static_cast<std::uint32_t>(gap) + 1;
    // Decodable, but the encoder refuses ticks that do not increase.
    if (tick_difference(frame.tick, previous_tick) <= 0) fields::noncanonical(ch);
  }
  return {};
}

// The rotation, the position and the scalar, each predicted from the chain.
template <range::Channel C, class F>
Status code_motion(C& ch, Models& m, const Predictor& predict, F& frame) {
  std::array<std::int32_t, 4> p{};
  std::array<std::int32_t, 4> f{};
  for (std::size_t c = 0; c < 4; ++c) {
    const Prediction pr = predict([c](const QuantFrame& x) { return x.rotation[c]; });
    p[c] = pr.p;
    f[c] = pr.f;
  }
  if (auto st = fields::quaternion(ch, frame.rotation.data(), p.data(), f.data(), m.context(Models::rotation),
                                   m[Models::rotation_omitted], frame_rotation_scale);
      !st) {
    return st;
  }
  for (std::size_t c = 0; c < 3; ++c) {
    const Prediction pr = predict([c](const QuantFrame& x) { return x.position[c]; });
    if (auto st = fields::residual(ch, frame.position[c], pr.p, pr.f, m.context(Models::position)); !st) return st;
  }
  const Prediction pr = predict([](const QuantFrame& x) { return x.scalar; });
  return fields::residual(ch, frame.scalar, pr.p, pr.f, m.context(Models::scalar));
}

// The state words and the two word lists, against the newest frame's (zero
// and empty without one).
template <range::Channel C, class F>
Status code_word_fields(C& ch, Models& m, const Chain& chain, F& frame) {
  const std::span<const std::uint32_t> state_base = chain.newest ? chain.newest->state : zero_state;
  if constexpr (C::decoding) std::copy(state_base.begin(), state_base.end(), frame.state.begin());
  if (auto st = fields::code_words(ch, frame.state.data(), state_base, m[Models::state_count], m[Models::state_gap]);
      !st) {
    return st;
  }
  if (auto st = fields::code_word_list(ch, frame.words, list_or_empty(chain.newest, &QuantFrame::words), m,
                                       limits::words, m[Models::words_count], m[Models::words_gap]);
      !st) {
    return st;
  }
  return fields::code_word_list(ch, frame.word_list, list_or_empty(chain.newest, &QuantFrame::word_list), m,
                                limits::word_list, m[Models::word_list_count], m[Models::word_list_gap]);
}

// Whether the frame carries a sample, and the sample when it does.
template <range::Channel C, class F>
Status code_frame_sample(C& ch, Models& m, const Chain& chain, F& frame) {
  bool has_sample = frame.sample != nullptr;
  ch.bit(m.has_sample, has_sample);
  if (!has_sample) return {};
  if constexpr (C::decoding) {
    auto sample = std::make_shared<Sample>();
    if (auto st = code_sample(ch, m, chain, *sample, frame.tick); !st) return st;
    frame.sample = std::move(sample);
    return {};
  } else {
    return code_sample(ch, m, chain, *frame.sample, frame.tick);
  }
}

// One frame. `previous_tick` is absent for the run's first frame, whose tick
// the header carries. F is `const QuantFrame` when encoding and `QuantFrame`
// when decoding.
template <range::Channel C, class F>
Status code_frame(C& ch, Models& m, const Chain& chain, F& frame, std::optional<std::uint32_t> previous_tick) {
  if (previous_tick) {
    if (auto st = code_tick(ch, m, frame, *previous_tick); !st) return st;
  }
  if (auto st = code_motion(ch, m, Predictor(chain, frame.tick), frame); !st) return st;
  if (auto st = code_word_fields(ch, m, chain, frame); !st) return st;
  return code_frame_sample(ch, m, chain, frame);
}

}  // namespace

bool encode_into(std::span<const QuantFrame> frames, const Baselines& baselines, FrameRun& out) {
  if (frames.empty() || frames.size() > limits::run_length) return false;
  range::RangeEncoder encoder(std::move(out.payload));
  Models models = fresh_models();
  Chain chain(baselines);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::optional<std::uint32_t> previous = i == 0 ? std::nullopt : std::optional(frames[i - 1].tick);
    if (!code_frame(encoder, models, chain, frames[i], previous)) return false;
    chain.push(frames[i]);
  }
  encoder.finish();
  out.first_tick = frames[0].tick;
  out.count = static_cast<std::uint8_t>(frames.size());
  out.baselines = ticks_of(baselines);
  out.payload = std::move(encoder).take_output();
  return true;
}

std::optional<FrameRun> encode(std::span<const QuantFrame> frames, const Baselines& baselines) {
  FrameRun run;
  if (!encode_into(frames, baselines, run)) return std::nullopt;
  return run;
}

namespace {

template <class D>
codec::Result<void> decode_with(D& decoder, const RunView& run, const Baselines& baselines,
                                std::vector<QuantFrame>& out) {
  if (run.count == 0 || run.count > limits::run_length) {
    out.clear();
    return fail(errors::run_length);
  }
  // Frames already in `out` are decoded over: every field is written, and
  // the lists keep their storage. The chain points into `out`, which is not
  // resized while decoding.
  out.resize(run.count);
  Models models = fresh_models();
  Chain chain(baselines);
  for (std::size_t i = 0; i < run.count; ++i) {
    QuantFrame& frame = out[i];
    frame.sample.reset();
    std::optional<std::uint32_t> previous;
    if (i == 0) {
      frame.tick = run.first_tick;
    } else {
      previous = out[i - 1].tick;
    }
    if (auto st = code_frame(decoder, models, chain, frame, previous); !st) return st;
    chain.push(frame);
  }
  return {};
}

}  // namespace

codec::Result<void> decode_into(const RunView& run, const Baselines& baselines, std::vector<QuantFrame>& out) {
  range::RangeDecoder decoder(run.payload);
  return decode_with(decoder, run, baselines, out);
}

codec::Result<bool> decode_recode_into(const RunView& run, const Baselines& baselines, std::vector<QuantFrame>& out,
                                       codec::Bytes& recoded) {
  range::RangeTranscoder transcoder(run.payload, std::move(recoded));
  auto st = decode_with(transcoder, run, baselines, out);
  transcoder.finish();
  const bool canonical = transcoder.canonical();
  recoded = std::move(transcoder).take_output();
  if (!st) return std::unexpected(st.error());
  return canonical;
}

codec::Result<std::vector<QuantFrame>> decode(const RunView& run, const Baselines& baselines) {
  std::vector<QuantFrame> frames;
  if (auto st = decode_into(run, baselines, frames); !st) return std::unexpected(st.error());
  return frames;
}

}  // namespace tarvo2::protocol::frames
