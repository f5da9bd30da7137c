#pragma once
// Ownership of C library handles: every handle goes into a unique_ptr the
// moment the library hands it out.

namespace OrvaneMIMEEngineCommon {

// Deleter calling the library's own free function: std::unique_ptr<T, c_free<T_free>>.
template <auto Free>
struct c_free {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

}  // namespace OrvaneMIMEEngineCommon
