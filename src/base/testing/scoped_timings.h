#pragma once
// A test's change to the timings table that is undone when it goes out of scope, also when an ASSERT
// returns from the test early.

#include <utility>

#include "optimization/timings.h"

namespace sonarch::base::testing {

class ScopedTimings {
 public:
  // Applies `edit` to a copy of the current table and installs the copy.
  template <typename Edit>
  explicit ScopedTimings(Edit&& edit) : saved_(optimization::GetTimings()) {
    optimization::Timings t = saved_;
    std::forward<Edit>(edit)(t);
    optimization::SetTimingsForTest(t);
  }
  ~ScopedTimings() { restore(); }
  ScopedTimings(const ScopedTimings&) = delete;
  ScopedTimings& operator=(const ScopedTimings&) = delete;

  // Puts the earlier table back now (the destructor then does nothing).
  void restore() {
    if (active_) optimization::SetTimingsForTest(saved_);
    active_ = false;
  }

 private:
  optimization::Timings saved_;
  bool active_ = true;
};

}  // namespace sonarch::base::testing
