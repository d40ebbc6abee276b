// Small routines the record store, the converters and the layers above share:
// lengths and right-trimming of narrow and UTF-16 buffers, byte copies,
// locale comparison of UTF-16 text, hexadecimal text, calendar encoding, the
// day-and-milliseconds pair, and the array inside a Variant.
//
// Locale comparison is the shared collation of support/Collation.h (a
// fixed locale, whatever the environment says).
//
// Nothing here keeps mutable state; every routine may run on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "support/DateTime.h"
#include "support/Variant.h"

namespace zq {

// The original ran on platforms without Unicode comparison; this one never
// does, so the flag is a constant.
constexpr bool IsWin9x = false;

int32_t StrLenW(const char16_t* text);

// memmove semantics: the areas may overlap.
void CopyBuffer(const void* source, void* dest, int32_t count);
// A missing source stands for an empty NUL-terminated text: `count` zero
// bytes are written (a count of 1 writes the single terminator).
void CopyBufferOrEmpty(const void* source, void* dest, int32_t count);

// Blank = NUL or space. The buffer forms drop trailing blanks in place and
// write a 0 right after the last kept character, so the buffer needs room
// for len + 1 characters when nothing is trimmed; they return the kept
// length. The copying forms take len -1 as "up to the terminating 0".
int32_t RightTrimBufA(char* buf, int32_t len);
int32_t RightTrimBufW(char16_t* buf, int32_t len);
std::string RightTrimmedA(const char* buf, int32_t len);
std::u16string RightTrimmedW(const char16_t* buf, int32_t len);

// Locale comparison, -1/0/1; nullptr counts as the empty text. The buffer
// forms compare `len` characters of each text.
int CompareWideBuf(const char16_t* a, const char16_t* b, int32_t len);
int CompareWideBufNoCase(const char16_t* a, const char16_t* b, int32_t len);
int CompareWideZ(const char16_t* a, const char16_t* b);
int CompareWideZNoCase(const char16_t* a, const char16_t* b);

// Upper-case hexadecimal, two characters per byte.
void BinToHexA(const uint8_t* bytes, char* dest, int32_t count);
void BinToHexW(const uint8_t* bytes, char16_t* dest, int32_t count);
// Reads pairs while both characters lie in '0'..'f' (characters of that
// range other than hex digits count as 0); stops at the first other pair or
// after maxBytes bytes; never reads past a terminating 0. Returns the bytes
// written.
int32_t HexToBinA(const char* text, uint8_t* dest, int32_t maxBytes);
int32_t HexToBinW(const char16_t* text, uint8_t* dest, int32_t maxBytes);

// Calendar encoding (TryEncodeDate and TryEncodeTime: support/DateTime.h).
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                       TDateTime& value);
// EConvertError "Invalid argument to date encode".
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec);
// EConvertError "'%d.%d' is not a valid timestamp" (Date, then Time) when
// Time < 0 or Date < 1.
TDateTime TimeStampToDateTime(const TDayMSecs& ts);

// Follows by-reference Variants; true when the Variant reached holds an
// array, whose descriptor is then returned (else nullptr).
bool TryGetVarArray(const Variant& v, uint16_t& varType, const TVarArray*& array);
// EVariantError "Invalid argument" when the Variant holds no array.
const TVarArray& GetVarArray(const Variant& v);

}  // namespace zq
