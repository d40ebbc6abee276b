// Wiping of secret byte buffers in the key code: password bytes, derived
// keys, padded blocks and intermediate digests are overwritten with zeros
// before their memory goes back to the heap, on every path out of a
// function (TWipeGuard runs on exceptions too).
#pragma once

#include <initializer_list>
#include <vector>

#include "crypto/JxBigInteger.h"
#include "support/SysUtils.h"

namespace zq {

inline void WipeBytes(TBytes& b) noexcept {
  if (!b.empty()) WipeMemory(b.data(), b.size());
}

// Overwrites the listed buffers (their current contents, whatever their size
// by then) when the scope ends.
class TWipeGuard {
 public:
  TWipeGuard(std::initializer_list<TBytes*> buffers) : buffers_(buffers) {}
  ~TWipeGuard() {
    for (TBytes* b : buffers_) WipeBytes(*b);
  }
  TWipeGuard(const TWipeGuard&) = delete;
  TWipeGuard& operator=(const TWipeGuard&) = delete;

 private:
  std::vector<TBytes*> buffers_;
};

}  // namespace zq
