// The one result type of the code base: a value or an error, in the shape of C++23's
// std::expected (g++ 12 has it only under -std=c++23). Errors are values across module
// boundaries; exceptions are not.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorn {

// Wraps an error so that Result's constructors can tell an error from a value, even when T and E
// are the same type, as in Result<std::string, std::string>; the rvalue error() moves the error
// out.
template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : error_(std::move(e)) {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

// Decay drops references and const, so err(last_error()) builds an Unexpected<std::error_code>
// holding its own copy, and err("text") builds an Unexpected<const char*>.
template <class E>
Unexpected<std::decay_t<E>> err(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // A default-built Result holds a value-initialized T, not an error.
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // Result and Unexpected<E> are kept out of this constructor, so copying a Result, or passing an
  // error, never makes a new value out of them.
  template <class U = T>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, Unexpected<E>>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // Any Unexpected whose error converts to E is taken, so err("text") can fill a Result whose E is
  // std::string.
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Precondition: has_value(). The assert checks it only in debug builds; without it, std::get
  // throws std::bad_variant_access.
  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  // Both branches give a T: the stored value copied, or the fallback converted to T.
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// A variant cannot hold void, so this form keeps a flag and an E. E must be default-constructible,
// since error_ is built even on success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Unexpected<G> e) : failed_(true), error_(std::move(e).error()) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(failed_); return error_; }
  const E& error() const& { assert(failed_); return error_; }
  E&& error() && { assert(failed_); return std::move(error_); }

 private:
  bool failed_ = false;
  // Holds a default-built E while failed_ is false.
  E error_{};
};

}  // namespace vorn
