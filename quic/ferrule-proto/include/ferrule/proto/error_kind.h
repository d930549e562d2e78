// The questions every error class answers about which error it holds.
#pragma once

#include <variant>

namespace ferrule::proto {

// An error class keeps its cause in a variant behind `const Kind& kind() const` and
// derives from ErrorKind<itself> for `is<T>()` and `get_if<T>()` on that variant.
template <class Error>
class ErrorKind {
 public:
  template <class T>
  bool is() const { return std::holds_alternative<T>(self().kind()); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&self().kind()); }

 private:
  const Error& self() const { return static_cast<const Error&>(*this); }
};

}  // namespace ferrule::proto
