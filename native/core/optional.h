#pragma once

#include <type_traits>
#include <utility>

#include "native/core/check.h"

namespace corvane {

// A value that may be absent. Option records are built from it: a sender fills
// only the fields it means to change, and consumers apply or merge only the
// present ones. Reading an absent value is a programming error (fatal check).
template <typename T>
class Optional {
 public:
  Optional() = default;
  // Present with the given value (anything T can be made from).
  template <typename U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, Optional>)
  explicit(!std::is_convertible_v<U&&, T>) Optional(U&& value) : value_(std::forward<U>(value)), has_(true) {}

  Optional(const Optional&) = default;
  Optional& operator=(const Optional&) = default;

  // A moved-from Optional is absent, so a record moved into a task is not
  // applied twice by accident.
  Optional(Optional&& other) : value_(std::move(other.value_)), has_(other.has_) {
    other.has_ = false;
  }
  Optional& operator=(Optional&& other) {
    if (this != &other) {
      value_ = std::move(other.value_);
      has_ = other.has_;
      other.has_ = false;
    }
    return *this;
  }

  explicit operator bool() const { return has_; }

  T& operator*() {
    CORVANE_CHECK(has_);
    return value_;
  }
  const T& operator*() const {
    CORVANE_CHECK(has_);
    return value_;
  }
  T* operator->() {
    CORVANE_CHECK(has_);
    return &value_;
  }
  const T* operator->() const {
    CORVANE_CHECK(has_);
    return &value_;
  }

  // Copies the source's value when it is present; an absent source never
  // clears this one.
  void Merge(const Optional& source) {
    if (source.has_) {
      value_ = source.value_;
      has_ = true;
    }
  }

 private:
  T value_{};
  bool has_ = false;
};

}  // namespace corvane
