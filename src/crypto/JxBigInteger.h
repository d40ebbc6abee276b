// TBigInteger: the arbitrary-precision signed integer under RSA, DSA,
// Diffie-Hellman, the MODP tables, SSH mpints, X.509 integers and the
// elliptic-curve arithmetic.
//
// Representation: `Words` holds 32-bit words, least significant first, and
// the value is the two's complement number formed by all of them. The first
// `UsedWords` words carry the value; every word above them is a sign word
// (0 for a non-negative value, 0xFFFFFFFF for a negative one), and a value
// that can be negative always keeps at least one sign word. Values are kept
// canonical: a non-negative value has no zero top used word (0 is one zero
// word), a negative one no all-ones top used word (-1 is one all-ones word).
// An object made by the default constructor has no words and reads as 0.
//
// Every arithmetic operation returns a new value and leaves its operands
// unchanged. The only mutations are Assign, SetBit, SetZero, Normalize and
// the one-time Barrett cache of a modulus (built under the value's own lock,
// so shared moduli such as the MODP primes may be used from many threads).
//
// Key material: every word buffer this class (or its arithmetic) allocates
// is wiped with explicit_bzero before it goes back to the heap, including
// the buffers a growing array leaves behind.
//
// Exponentiation is right-to-left binary with Barrett reduction. It is NOT
// constant-time: its running time depends on the exponent's bits. It is
// meant for public exponents (RSA encryption/verification, the
// Diffie-Hellman generator powers of the MySQL and SSH handshakes); whether
// private exponents get a constant-time variant is decided together with the
// private-key operations.
//
// Errors raise EJxError with the code of the failure; a zero divisor or
// modulus raises EDivByZero.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/SysUtils.h"

namespace zq {

// Allocator whose deallocation wipes the block first (explicit_bzero cannot
// be optimised away), so no copy of a key's words is left in freed memory.
template <class T>
struct TWipingAllocator {
  using value_type = T;
  TWipingAllocator() noexcept = default;
  template <class U>
  TWipingAllocator(const TWipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept;
  template <class U>
  bool operator==(const TWipingAllocator<U>&) const noexcept { return true; }
};

void WipeMemory(void* p, size_t n) noexcept;

template <class T>
void TWipingAllocator<T>::deallocate(T* p, size_t n) noexcept {
  WipeMemory(p, n * sizeof(T));
  std::allocator<T>().deallocate(p, n);
}

using TBigWords = std::vector<uint32_t, TWipingAllocator<uint32_t>>;

// The run-time library's division-by-zero error.
class EDivByZero : public Exception {
 public:
  EDivByZero() : Exception("Division by zero") {}
  const char* ClassName() const noexcept override { return "EDivByZero"; }
};

// Whether the binary-field products use the processor's carry-less multiply
// (when it has one) or the portable code; both give the same bits. Returns
// what is in use afterwards. For tests that cover both paths.
bool UseCarrylessInstruction(bool use);

class TBigInteger {
 public:
  // Empty value: no words, reads as 0.
  TBigInteger();
  TBigInteger(const TBigInteger& other);      // as CreateCopy
  TBigInteger(TBigInteger&& other) noexcept;  // takes words and caches
  TBigInteger& operator=(const TBigInteger& other);
  TBigInteger& operator=(TBigInteger&& other) noexcept;
  ~TBigInteger();

  // --- constructors ---------------------------------------------------------
  static TBigInteger Create() { return TBigInteger(); }
  static TBigInteger CreateFromInt64(int64_t value);
  // The 64-bit value read as unsigned when isUnsigned is set, else as signed.
  static TBigInteger CreateFromUInt64(uint64_t value, bool isUnsigned);
  static TBigInteger CreateCopy(const TBigInteger& source) { return TBigInteger(source); }
  // Digits "0"-"9", "A"-"Z" (either case) in radix 2..36, optional leading
  // "-"; surrounding control characters and blanks are ignored.
  static TBigInteger CreateFromString(std::string_view text, int radix);
  // Unsigned big-endian value of the bytes.
  static TBigInteger CreateFromBytes(const TBytes& data);
  static TBigInteger CreateFromBytes(const uint8_t* data, size_t count);
  static TBigInteger CreateFromBytes(const TBytes& data, int offset, int count) {
    return CreateFromBytesRange(data, offset, count);
  }
  static TBigInteger CreateFromBytesRange(const TBytes& data, int offset, int count);
  // Unsigned value of n 64-bit limbs, least significant first.
  static TBigInteger CreateFromLimbs64(const uint64_t* limbs, size_t n);

  // --- arithmetic (each returns a new value) -------------------------------
  TBigInteger Add(const TBigInteger& other) const;
  TBigInteger Add(int64_t value) const { return AddInt64(value); }
  TBigInteger AddInt64(int64_t value) const;
  TBigInteger Subtract(const TBigInteger& other) const;
  TBigInteger Negate() const;
  TBigInteger Multiply(const TBigInteger& other) const;
  TBigInteger MultiplyInt64(int64_t value) const;
  // Quotient truncated toward zero.
  TBigInteger Divide(const TBigInteger& other) const;
  // Remainder in [0, abs(modulus)).
  TBigInteger Mod(const TBigInteger& modulus) const;
  // this^exponent mod abs(modulus); base and exponent must be non-negative.
  // Variable-time: for public exponents (see the file comment).
  TBigInteger ModPow(const TBigInteger& exponent, const TBigInteger& modulus) const;
  // The inverse modulo modulus, in [0, abs(modulus)).
  TBigInteger ModInverse(const TBigInteger& modulus) const;
  // BarrettReduce(this * other, modulus); modulus must be prepared.
  TBigInteger ModMultiply(const TBigInteger& other, const TBigInteger& modulus) const;
  TBigInteger ShiftLeft(int n) const;   // this * 2^n
  TBigInteger ShiftRight(int n) const;  // floor(this / 2^n)

  // --- in place -------------------------------------------------------------
  void SetBit(int n);
  void SetZero();
  void Normalize();
  void Assign(const TBigInteger& source);

  // --- tests and queries ----------------------------------------------------
  bool IsNegative() const;
  bool IsNegativeOrZero() const;
  bool IsZero() const;
  bool IsOdd() const;
  // False when other is not given.
  bool IsEqual(const TBigInteger* other) const;
  bool IsEqual(const TBigInteger& other) const { return IsEqual(&other); }
  bool Greater(const TBigInteger& other) const;
  bool Less(const TBigInteger& other) const;
  bool GreaterOrEqual(const TBigInteger& other) const;
  bool TestBit(int n) const;
  // Significant bits of a non-negative value (0 for 0).
  int BitCount() const;
  uint32_t GetLowWord() const;

  // --- text and bytes -------------------------------------------------------
  std::string ToString() const { return ToStringRadix(10); }
  std::string ToStringRadix(int radix) const;
  TBytes GetBytes() const { return GetBytesPadded(-1); }
  TBytes ToBytes() const { return GetBytesPadded(-1); }
  // Unsigned big-endian bytes left-padded with zeros to length (-1: minimal).
  TBytes GetBytesPadded(int length) const;
  // Minimal little-endian bytes (one zero byte for 0).
  TBytes GetBytesLE() const;
  // count bytes of data from offset read as a little-endian number, returned
  // big-endian without leading zeros (at least one byte).
  static TBytes LittleEndianToBytes(const TBytes& data, int offset, int count);

  // --- Barrett support ------------------------------------------------------
  // Builds this modulus's Barrett constant and scratch once (thread-safe).
  // The modulus must be positive: 0 raises EDivByZero, a negative value
  // seInvalidInputArgs. Assign, SetBit and SetZero drop the cache.
  void PrepareBarrett() const;
  bool IsPrepared() const { return prepared_.load(std::memory_order_acquire); }
  // Puts the lock of this value's caches among the process-wide locks that a
  // fork takes first (see support/ProcessLocks.h): for a value that lives to
  // process exit, is never changed again, and that threads share as a
  // modulus. Call it once, at load time.
  void RegisterCachesForFork() const;
  // x mod modulus by Barrett reduction; modulus must be prepared (else
  // seInvalidInputArgs). x outside [0, b^(2k)) is reduced by division.
  static TBigInteger BarrettReduce(const TBigInteger& x, const TBigInteger& modulus);

  // --- binary-field polynomials (JxBigIntegerPoly.cpp) ---------------------
  // A field element of GF(2^m) is a non-negative value whose bit i is the
  // coefficient of x^i; a reduction polynomial has exactly three or five set
  // bits (a trinomial or pentanomial). A negative operand or a polynomial of
  // another shape raises seInvalidInputArgs.
  //
  // The exponents of this polynomial's set bits, highest first; computed
  // once (thread-safe) and kept until the value changes.
  const std::vector<int32_t>& GetPolynomialExponents() const;
  TBigInteger ModPoly(const TBigInteger& poly) const;
  TBigInteger SqrModPoly(const TBigInteger& poly) const;
  TBigInteger MulModPoly(const TBigInteger& other, const TBigInteger& poly) const;
  // Raises seInvalidInputArgs for an element without inverse (0 modulo poly).
  TBigInteger InvModPoly(const TBigInteger& poly) const;
  // this * other^-1 modulo poly.
  TBigInteger DivModPoly(const TBigInteger& other, const TBigInteger& poly) const;
  TBigInteger Xor(const TBigInteger& other) const;  // field addition
  void XorInPlace(const TBigInteger& other);

  // --- raw representation ---------------------------------------------------
  const TBigWords& Words() const { return words_; }
  int UsedWords() const { return usedWords_; }

 private:
  struct BarrettCache;

  static TBigInteger FromMagnitude(const uint32_t* mag, size_t n, bool negative);
  static TBigInteger FromMagnitude(TBigWords&& mag, bool negative);
  void Canonicalize();
  void DropCaches();
  int CompareTo(const TBigInteger& other) const;
  static void DivMod(const TBigInteger& a, const TBigInteger& b, TBigInteger* quotient,
                     TBigInteger* remainder);

  friend class TBigMagnitude;

  TBigWords words_;
  int32_t usedWords_ = 0;
  // Barrett constant and scratch of a modulus, built once under cacheLock_.
  mutable std::mutex cacheLock_;
  mutable std::atomic<bool> prepared_{false};
  mutable std::unique_ptr<BarrettCache> barrett_;
  // The exponents of a reduction polynomial, built once under cacheLock_.
  // A flag of their own: a value used both as a modulus and as a polynomial
  // keeps both caches intact.
  mutable std::atomic<bool> polyPrepared_{false};
  mutable std::vector<int32_t> polyExponents_;
};

}  // namespace zq
