#pragma once
// A visitor made of lambdas, one for each alternative of a variant:
//   std::visit(Overload{[](int) {...}, [](const std::string&) {...}}, v);

namespace sonarch::base {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace sonarch::base
