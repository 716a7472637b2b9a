// Realistic pose frames for tests and benchmarks of the frame codec.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>

#include "frame_history.hpp"

namespace tarvo2::harness {

// Realistic play: smooth motion, a sample every fourth frame with 20 joints
// and an 8-value camera, mostly unchanged words. Integer arithmetic only, so
// the frames are the same on every platform.
class Skater {
 public:
  explicit Skater(std::uint32_t seed) : rng_(seed) {}

  protocol::frames::QuantFrame next() {
    protocol::frames::QuantFrame f;
    tick_ += 2;
    ++n_;
    const auto [c, s] = circle(1000, n_);
    f.tick = tick_;
    f.rotation = quaternion(32768, n_);
    f.position = {1000 + 37 * n_, -400 + 3 * n_, s / 2};
    f.scalar = c / 11;
    f.state = {0x11, 0x2200, 0, 0, static_cast<std::uint32_t>(n_ / 16), 0, 0, 7, 0, 0, 0, 0xFFFF0000u};
    f.words.assign(16, 0x01000001u);
    if (rng_() % 4 == 0) f.words[rng_() % 16] ^= 1u << (rng_() % 32);
    f.word_list = {3, 1, 4, 1};
    if (n_ % 4 == 0) {
      auto sample = std::make_shared<protocol::frames::Sample>();
      for (int j = 0; j < 20; ++j) {
        protocol::frames::Joint joint{};
        joint[0] = joint[1] = joint[2] = joint[3] = 1024;
        const auto q = quaternion(1024, n_ + 2 * j);
        std::copy(q.begin(), q.end(), joint.begin() + 4);
        const auto [jc, js] = circle(200, n_ + 7 * j);
        joint[8] = jc;
        joint[9] = js;
        joint[10] = j * 10;
        sample->joints.push_back(joint);
      }
      sample->quad = {10, 20, n_ / 8, 40};
      for (int i = 0; i < 10; ++i) sample->values.push_back(circle(100, n_ + 5 * i).second);
      const auto cq = quaternion(16384, n_ / 2);
      sample->camera = {f.position[0] - 300, f.position[1] + 200, f.position[2] + 150, cq[0], cq[1], cq[2], cq[3], 60};
      f.sample = std::move(sample);
    }
    return f;
  }

 private:
  // A point of the circle of radius r that turns slowly with step k (the
  // rational parametrisation ((m^2 - t^2), 2mt) / (m^2 + t^2)).
  static std::pair<std::int32_t, std::int32_t> circle(std::int64_t r, std::int64_t k) {
    const std::int64_t m = 256;
    const std::int64_t t = k % 512 - 256;
    const std::int64_t d = m * m + t * t;
    return {static_cast<std::int32_t>(r * (m * m - t * t) / d), static_cast<std::int32_t>(r * 2 * m * t / d)};
  }
  static std::array<std::int32_t, 4> quaternion(std::int64_t scale, std::int64_t k) {
    const auto [c, s] = circle(scale, k);
    return {c * 4 / 5, s * 3 / 5, c * 3 / 5, s * 4 / 5};
  }

  std::mt19937 rng_;
  std::uint32_t tick_ = 1000;
  std::int32_t n_ = 0;
};

// Simpler smooth play of one skater for the core's tests and benchmarks: one
// frame per tick, a sample with `joints` joints every fourth frame. Integer
// arithmetic only, so every run is the same on every machine.
class Motion {
 public:
  explicit Motion(std::uint32_t first_tick = 1000, std::int32_t seed = 0, std::int32_t joints = 20)
      : tick_(first_tick), seed_(seed), joints_(joints) {}

  protocol::frames::QuantFrame next() {
    protocol::frames::QuantFrame f;
    f.tick = tick_++;
    ++n_;
    f.rotation = {26214 - n_ % 7, n_ % 5, -(n_ % 3), 19661};
    f.position = {seed_ * 100 + 13 * n_, 5 * n_ - seed_, -2 * n_ + n_ % 4};
    f.scalar = n_ % 9;
    f.state = {0x11, static_cast<std::uint32_t>(seed_), 0, 0, static_cast<std::uint32_t>(n_ / 8), 0, 0, 7, 0, 0, 0, 1};
    f.words.assign(8, 0x1001u);
    if (n_ % 5 == 0) f.words[static_cast<std::size_t>(n_ % 8)] ^= 1u << (n_ % 32);
    f.word_list = {1, 2, static_cast<std::uint32_t>(n_ % 3)};
    if (n_ % 4 == 0) {
      auto s = std::make_shared<protocol::frames::Sample>();
      for (std::int32_t j = 0; j < joints_; ++j)
        s->joints.push_back({1024, 1024, 1024, 1024, 0, 0, 0, 1024, n_ + j, 2 * j, -n_ + j % 3, 0});
      s->quad = {1, 2, n_ / 4, 4};
      s->values = {n_, -n_, seed_, 3};
      s->camera = {f.position[0] - 300, f.position[1], f.position[2] + 150, 0, 0, 0, 16384, 60};
      f.sample = std::move(s);
    }
    return f;
  }

 private:
  std::uint32_t tick_;
  std::int32_t seed_;
  std::int32_t joints_;
  std::int32_t n_ = 0;
};

}  // namespace tarvo2::harness
