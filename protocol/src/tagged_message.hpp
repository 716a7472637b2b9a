// The shape of a message of either direction: a tag byte and one kind of
// that direction, held as a variant whose index is the tag.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarvo2::protocol {

// The tag of the kind T within a direction's variant: its index there, so
// that dispatch names kinds by their types and never by bare numbers.
template <class T, class Body>
struct TagOf;
template <class T, class... Kinds>
struct TagOf<T, std::variant<Kinds...>> {
  static_assert((std::is_same_v<T, Kinds> || ...), "not a kind of this direction");
  static constexpr std::uint8_t value = [] {
    std::uint8_t index = 0;
    bool found = false;
    ((found = found || std::is_same_v<T, Kinds>, index += found ? 0 : 1), ...);
    return index;
  }();
};
template <class T, class Body>
inline constexpr std::uint8_t tag_of = TagOf<T, Body>::value;

// One message of either direction: one of its direction's kinds, the
// variant's index being the tag. Converts from any kind.
template <class Body>
struct Tagged {
  Body body;

  Tagged() = default;
  template <class T>
  requires(!std::is_base_of_v<Tagged, std::remove_cvref_t<T>> && std::is_constructible_v<Body, T&&>) Tagged(T&& kind)
      : body(std::forward<T>(kind)) {}

  std::uint8_t tag() const { return static_cast<std::uint8_t>(body.index()); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&body);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&body);
  }

  bool operator==(const Tagged&) const = default;
};

}  // namespace tarvo2::protocol
