// Decoding of MySQL column values into the row store: one cell of a text
// row (COM_QUERY, every value is text) or of a binary row (prepared
// statement, values in their binary form) becomes the stored form of its
// field in a record buffer, chosen by the field's internal data type.
//
// Invariants:
// - Cells are parsed in place (the row cutting of TMySqlResultSet hands
//   out offsets into the packet buffer); no allocation per value except the
//   string-heap buffer, BLOB piece or vector store the stored form itself
//   needs. The UTF-16 scratch buffer only grows.
// - Nothing is written outside a field's slot: inline text and bytes are
//   cut at the field's Length.
// - Numbers parse without the locale: integers by digit arithmetic (digits
//   and a leading sign only), floats correctly rounded by std::from_chars
//   (the value Python's float() gives), decimals exactly.
// - An impossible date (the zero date '0000-00-00', a day 0, February 30)
//   becomes NULL, or the zero date value when InvalidDateAsNull is off. A
//   TIME value that is no time of day (negative, or 24 hours and more) is
//   kept whole as a duration in a time-stamp-time field (see
//   kMyNegativeDurationDay); a field of another type raises EMyDataError
//   naming the field rather than hold a wrong value.
// - A record's complex slots (heap pointers, BLOBs, vectors) hold nil or
//   their objects before the first decode into it (InitRecord /
//   CreateComplexFields); a NULL BLOB or vector keeps an empty object.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/DateTime.h"
#include "support/ZqTypes.h"

namespace zq {

class TData;
class TMyTextConverter;
class TFieldDesc;
class TMySqlBinds;

// A time-stamp-time record (dtTimeStampTime) of a TIME column holds a time
// of day with a zero date part, or a duration: Hour counts every hour (24
// and more), and a negative duration has the date part 0000-00-FFFF, which
// no date has.
inline constexpr uint16_t kMyNegativeDurationDay = 0xFFFF;
bool IsNegativeDuration(const TSQLTimeStamp& ts);

// A value that cannot be stored as the field's type (a TIME that is no time
// of day). Error code 0; the Python layer reports it as DataError.
class EMyDataError : public EZqError {
 public:
  explicit EMyDataError(std::string message) : EZqError(0, std::move(message)) {}
  const char* ClassName() const noexcept override { return "EMyDataError"; }
};

// What the decoder needs to know of a result column besides its field.
struct TMyDecodeColumn {
  const TFieldDesc* Field = nullptr;
  uint32_t ColumnIndex = 0;  // in the row
  uint8_t MySqlType = 0;     // MYSQL_TYPE_* of the column
  bool Unsigned = false;     // column flag UNSIGNED
  // The auto-updated TIMESTAMP of its table: the largest date-time value
  // decoded into the field is kept here (for refreshing rows); nullptr for
  // other fields.
  double* LatestTimestamp = nullptr;
  // Converts the column's text to UTF-8 (nullptr: the text is UTF-8, or
  // the column holds bytes).
  const TMyTextConverter* Converter = nullptr;
};

class TMyValueDecoder {
 public:
  // Values held by pointer go to data's string heap; data's TrimFixedChar
  // and DataSize (where the null bytes start) are read at each call.
  explicit TMyValueDecoder(TData& data) : data_(data) {}

  // The connection's and record set's settings.
  bool UseUnicode = false;
  bool ZeroDateAsNull = false;    // a date-time value of exactly 0 is NULL
  bool InvalidDateAsNull = true;  // else impossible dates store the zero date

  // Decodes one cell into record; true when the field is NULL (the caller
  // keeps the flag). value/length: the cell's bytes; binary: the cell comes
  // from a binary row.
  bool ReadFieldValue(const TMyDecodeColumn& column, uint8_t* record, const uint8_t* value, uint32_t length,
                      bool isNull, bool binary);

  // Decodes every listed column of a cut row into record and sets each
  // field's null byte.
  void ReadRow(std::span<const TMyDecodeColumn> columns, uint8_t* record, const TMySqlBinds& row, bool binary);

  // Decodes every listed column of a row that the MySQL client library
  // fetched: the cell of column i is values[i] with lengths[i] bytes, NULL
  // when nulls[i] is set or, without nulls, when values[i] is nil; count is
  // the number of columns. Sets each field's null byte.
  void ReadCells(std::span<const TMyDecodeColumn> columns, uint8_t* record, const uint8_t* const* values,
                 const unsigned long* lengths, const uint8_t* nulls, uint32_t count, bool binary);

 private:
  void StoreNullSlot(const TFieldDesc& f, uint8_t* record);
  void StoreString(const TFieldDesc& f, uint8_t* record, const uint8_t* v, uint32_t n);
  void StoreExtString(const TFieldDesc& f, uint8_t* record, const uint8_t* v, uint32_t n);
  void StoreWideString(const TFieldDesc& f, uint8_t* record, const uint8_t* v, uint32_t n);
  void StoreExtWideString(const TFieldDesc& f, uint8_t* record, const uint8_t* v, uint32_t n);
  void StoreBytes(const TFieldDesc& f, uint8_t* record, const uint8_t* v, uint32_t n);
  void StoreExtVarBytes(const TFieldDesc& f, uint8_t* record, const uint8_t* v, uint32_t n);
  void StoreBlob(const TFieldDesc& f, uint8_t* record, const uint8_t* v, uint32_t n);
  void StoreVector(const TFieldDesc& f, uint8_t* record, const uint8_t* v, uint32_t n);
  bool StoreDateTime(const TMyDecodeColumn& c, uint8_t* record, const uint8_t* v, uint32_t n, bool binary);
  bool StoreTimeStamp(const TMyDecodeColumn& c, uint8_t* record, const uint8_t* v, uint32_t n, bool binary);
  bool PadFixed(const TFieldDesc& f, uint32_t count) const;

  TData& data_;
  std::vector<char16_t> wide_;
  std::string converted_;  // a converted cell, as UTF-8
};

}  // namespace zq
