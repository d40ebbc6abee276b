// The in-memory data keeps its own packed buffer layouts (block and item
// headers, BLOB piece headers, string-heap buffer headers, record slots).
// This header is the one place that states their sizes and the one way to
// read and write a packed field.
//
// Invariants: every layout whose fields include a pointer is sized from
// sizeof(void*); there is no padding between fields, so fields may sit at
// any address and are only touched through LoadAt/StoreAt (memcpy, which the
// compiler turns into single unaligned moves on x86_64).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zq {

// Bytes of a pointer as stored in a packed layout.
inline constexpr int kPtrSize = static_cast<int>(sizeof(void*));

template <typename T>
inline T LoadAt(const void* base, std::ptrdiff_t offset = 0) {
  static_assert(std::is_trivially_copyable_v<T>);
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(base) + offset, sizeof(T));
  return v;
}

template <typename T>
inline void StoreAt(void* base, std::ptrdiff_t offset, T v) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(static_cast<uint8_t*>(base) + offset, &v, sizeof(T));
}

template <typename T>
inline T* LoadPtrAt(const void* base, std::ptrdiff_t offset = 0) {
  return LoadAt<T*>(base, offset);
}

inline uint8_t* BytePtr(void* p) { return static_cast<uint8_t*>(p); }
inline const uint8_t* BytePtr(const void* p) { return static_cast<const uint8_t*>(p); }

}  // namespace zq
