#pragma once

namespace vorn {

// Builds one visitor out of several lambdas, for std::visit over a variant:
//   std::visit(vorn::Overloaded{[](const A&) {...}, [](const B&) {...}}, v);
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace vorn
