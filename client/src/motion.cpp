/*
 * Builds a synthetic skater's frames as a pure function of the seed and the tick. The constructor
 * derives fixed per-seed state by hashing the seed: the words, the word list, the circle's radius
 * and its phase. frame computes position, rotation and slowly changing state from the time since
 * first_tick_. sample adds joints and a camera on every sample_every-th tick. Nothing changes
 * after construction, so equal ticks always give equal frames.
 */
#include "motion.hpp"

#include <cmath>
#include <memory>
#include <numbers>

namespace tarvo2::client {

namespace {

// Scrambles a 64-bit value so that nearby inputs give unrelated outputs. Every per-seed value is
// derived through it.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::int32_t q(double v) { return static_cast<std::int32_t>(std::lround(v)); }

}  // namespace

Motion::Motion(MotionSettings settings, std::uint32_t first_tick) : settings_(settings), first_tick_(first_tick) {
  // A sample_every of 0 would divide by zero in has_sample, and a non-positive tick rate would
  // break the time scale. Both fall back to defaults.
  if (settings_.sample_every == 0) settings_.sample_every = 1;
  if (settings_.tick_rate <= 0) settings_.tick_rate = 60.0;
  for (std::size_t i = 0; i < words_.size(); ++i) words_[i] = static_cast<std::uint32_t>(mix(settings_.seed * 31 + i));
  for (std::size_t i = 0; i < word_list_.size(); ++i)
    word_list_[i] = static_cast<std::uint32_t>(mix(settings_.seed * 131 + i) & 0xFFFF);
  // The radius lies in 4000..5999 and the phase in 0..6.282 rad, both fixed by the seed.
  radius_ = 4000.0 + static_cast<double>(mix(settings_.seed) % 2000);
  phase_ = static_cast<double>(mix(settings_.seed + 7) % 6283) / 1000.0;
}

// Counted from first_tick_ with wrapping subtraction. With 4, the ticks first, first + 4, and so
// on carry samples, also across a wrap of the tick.
bool Motion::has_sample(std::uint32_t tick) const { return (tick - first_tick_) % settings_.sample_every == 0; }

protocol::frames::QuantFrame Motion::frame(std::uint32_t tick) const {
  const std::uint32_t rel = tick - first_tick_;
  // Seconds since the first tick at tick_rate ticks a second: 120 ticks at 60 give 2 s.
  const double s = rel / settings_.tick_rate;
  const double theta = phase_ + 0.5 * s;  // round the circle at 0.5 rad/s
  const double x = radius_ * std::cos(theta);
  const double z = radius_ * std::sin(theta);
  const double y = 200.0 * std::abs(std::sin(3.0 * s));  // the board bobs
  const double yaw = theta + std::numbers::pi / 2;       // facing along the path
  const double pitch = 0.05 * std::sin(3.0 * s);
  const double sy = std::sin(yaw / 2), cy = std::cos(yaw / 2);
  const double sp = std::sin(pitch / 2), cp = std::cos(pitch / 2);

  protocol::frames::QuantFrame f;
  f.tick = tick;
  // The quaternion is composed from the yaw and pitch half-angles and scaled so its length is
  // 32768 before rounding.
  f.rotation = {q(32768 * cy * sp), q(32768 * sy * cp), q(-32768 * sy * sp), q(32768 * cy * cp)};
  f.position = {q(x), q(y), q(z)};
  f.scalar = q(radius_ * 50.0 + 50.0 * std::sin(2.0 * s));
  f.state[0] = 1;
  f.state[1] = (rel / 120) & 3;  // a trick phase that changes every two seconds
  f.state[2] = static_cast<std::uint32_t>(settings_.seed & 0xFFFF);
  f.state[3] = rel / 600;
  f.words.assign(words_.begin(), words_.end());
  const std::uint32_t step = rel / 90;  // one word differs, a new one every 1.5 s
  // Flips one bit of the base words: word step mod 16, bit step mod 32. Step 17 flips bit 17 of
  // word 1. When the step changes, the old bit returns and a new one flips, so consecutive frames
  // differ in at most two words.
  f.words[step % f.words.size()] ^= 1u << (step % 32);
  f.word_list.assign(word_list_.begin(), word_list_.end());

  if (has_sample(tick)) f.sample = sample(s, yaw, x, y, z);
  return f;
}

// The body at `s` seconds (joints swaying with time) and the camera behind
// the board at (x, y, z), facing along `yaw`.
protocol::frames::SharedSample Motion::sample(double s, double yaw, double x, double y, double z) const {
  auto sample = std::make_shared<protocol::frames::Sample>();
  sample->joints.reserve(settings_.joints);
  for (unsigned j = 0; j < settings_.joints; ++j) {
    const double a = 0.3 * std::sin(2 * std::numbers::pi * 0.8 * s + 0.4 * j);
    const double sa = std::sin(a / 2), ca = std::cos(a / 2);
    protocol::frames::Joint joint{};
    joint[0] = joint[1] = joint[2] = joint[3] = 1024;
    // Components 4..7 form a rotation by angle a about the axis picked by j mod 3, scaled to
    // length 1024.
    joint[4 + j % 3] = q(1024 * sa);
    joint[7] = q(1024 * ca);
    joint[8] = static_cast<std::int32_t>((j * 37) % 200) - 100;
    joint[9] = 100 + 10 * static_cast<std::int32_t>(j);
    joint[10] = q(5 * std::sin(s + j));
    joint[11] = 0;
    sample->joints.push_back(joint);
  }
  sample->quad = {q(100 * std::sin(s)), q(100 * std::cos(s)), 7, 1024};
  sample->values.resize(8);
  for (int i = 0; i < 8; ++i) sample->values[i] = i < 4 ? q(1000 * std::sin(0.5 * s + i)) : 11 * i;
  const double hy = std::sin(yaw / 2), hw = std::cos(yaw / 2);
  sample->camera = {
      q(x - 3000 * std::cos(yaw)), q(y + 1500), q(z - 3000 * std::sin(yaw)), 0, q(16384 * hy), 0, q(16384 * hw), 7000};
  return sample;
}

}  // namespace tarvo2::client
