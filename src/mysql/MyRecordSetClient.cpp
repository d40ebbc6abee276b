// Result buffers of prepared statements fetched by the MySQL client library.
// The library converts each binary value into its C form (integers and
// floats in the buffer type's width, dates into MYSQL_TIME, everything else
// as its bytes); fixed-size values are already their binary row form, and
// dates and times are written back into it here, so one decoder serves both
// APIs.
#include "mysql/MyRecordSetClient.h"

#include <cstring>

#include "mysql/MySqlResultSet.h"
#include "mysql/MySqlTypes.h"

namespace zq {

namespace {

constexpr uint32_t kUnsignedFlag = 32;
// First size of a variable value's buffer; a longer value grows it.
constexpr size_t kFirstVariableSize = 256;

// The buffer type and width a fixed-size column is bound with (0: not one).
size_t FixedWidth(uint8_t type, uint8_t& bufferType) {
  switch (type) {
    case MYSQL_TYPE_TINY: bufferType = MYSQL_TYPE_TINY; return 1;
    case MYSQL_TYPE_SHORT: case MYSQL_TYPE_YEAR: bufferType = MYSQL_TYPE_SHORT; return 2;
    case MYSQL_TYPE_LONG: case MYSQL_TYPE_INT24: bufferType = MYSQL_TYPE_LONG; return 4;
    case MYSQL_TYPE_LONGLONG: bufferType = MYSQL_TYPE_LONGLONG; return 8;
    case MYSQL_TYPE_FLOAT: bufferType = MYSQL_TYPE_FLOAT; return 4;
    case MYSQL_TYPE_DOUBLE: bufferType = MYSQL_TYPE_DOUBLE; return 8;
    default: return 0;
  }
}

bool IsTemporal(uint8_t type) {
  return type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE || type == MYSQL_TYPE_DATETIME ||
         type == MYSQL_TYPE_TIMESTAMP || type == MYSQL_TYPE_TIME;
}

// The binary row form of a time record, as the server writes it: the
// shortest of its lengths that keeps every non-zero part.
void WriteWireTime(ByteWriter& w, uint8_t type, const TMySqlClientTime& t) {
  w.Clear();
  if (type == MYSQL_TYPE_TIME) {
    // The library folds the days into the hours.
    const uint64_t hours = static_cast<uint64_t>(t.Day) * 24 + t.Hour;
    if (hours == 0 && t.Minute == 0 && t.Second == 0 && t.SecondPart == 0) return;
    w.U8(t.Negative ? 1 : 0).U32LE(static_cast<uint32_t>(hours / 24)).U8(static_cast<uint8_t>(hours % 24));
    w.U8(static_cast<uint8_t>(t.Minute)).U8(static_cast<uint8_t>(t.Second));
    if (t.SecondPart) w.U32LE(static_cast<uint32_t>(t.SecondPart));
    return;
  }
  const bool noTime = t.Hour == 0 && t.Minute == 0 && t.Second == 0 && t.SecondPart == 0;
  if (noTime && t.Year == 0 && t.Month == 0 && t.Day == 0) return;
  w.U16LE(static_cast<uint16_t>(t.Year)).U8(static_cast<uint8_t>(t.Month)).U8(static_cast<uint8_t>(t.Day));
  if (noTime) return;
  w.U8(static_cast<uint8_t>(t.Hour)).U8(static_cast<uint8_t>(t.Minute)).U8(static_cast<uint8_t>(t.Second));
  if (t.SecondPart) w.U32LE(static_cast<uint32_t>(t.SecondPart));
}

}  // namespace

void TMyClientRowBuffers::Clear() {
  columns_.clear();
  binds_.clear();
  lengths_.clear();
  Values.clear();
  Lengths.clear();
  Nulls.clear();
  rebind_ = false;
}

void TMyClientRowBuffers::Point(size_t i) {
  MYSQL_BIND& b = binds_[i];
  b.buffer = columns_[i].store.data();
  b.length = &lengths_[i];
  b.is_null = &Nulls[i];
}

bool TMyClientRowBuffers::Bind(TMySQLAPI& api, PMYSQL_RES meta, PMYSQL_STMT stmt) {
  if (columns_.empty()) {
    const uint32_t n = meta ? api.mysql_num_fields(meta) : 0;
    columns_.resize(n);
    binds_.assign(n, MYSQL_BIND{});
    lengths_.assign(n, 0);
    Values.assign(n, nullptr);
    Lengths.assign(n, 0);
    Nulls.assign(n, 0);
    TMYSQL_FIELD field;
    for (uint32_t i = 0; i < n; ++i) {
      api.GetFieldInfo(meta, i, false, field);
      Column& c = columns_[i];
      MYSQL_BIND& b = binds_[i];
      c.type = field.Type;
      b.is_unsigned = (field.Flags & kUnsignedFlag) ? 1 : 0;
      uint8_t bufferType = 0;
      size_t size;
      if (const size_t width = FixedWidth(field.Type, bufferType)) {
        c.kind = Kind::Fixed;
        size = width;
      } else if (IsTemporal(field.Type)) {
        c.kind = Kind::Temporal;
        bufferType = field.Type;
        size = sizeof(TMySqlClientTime);
      } else {
        // Texts, decimals, bits, JSON, geometry and vectors come as their
        // bytes.
        c.kind = Kind::Variable;
        bufferType = MYSQL_TYPE_BLOB;
        size = kFirstVariableSize;
      }
      b.buffer_type = bufferType;
      b.buffer_length = size;
      c.store.assign((size + 7) / 8, 0);
      Point(i);
    }
  }
  rebind_ = false;
  return api.StmtBindResults(stmt, binds_);
}

bool TMyClientRowBuffers::Rebind(TMySQLAPI& api, PMYSQL_STMT stmt) {
  if (!rebind_) return false;
  rebind_ = false;
  return api.StmtBindResults(stmt, binds_);
}

int32_t TMyClientRowBuffers::Complete(TMySQLAPI& api, PMYSQL_STMT stmt) {
  for (size_t i = 0; i < columns_.size(); ++i) {
    Column& c = columns_[i];
    const MYSQL_BIND& b = binds_[i];
    if (Nulls[i]) {
      Values[i] = nullptr;
      Lengths[i] = 0;
      continue;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(c.store.data());
    switch (c.kind) {
      case Kind::Fixed:
        Values[i] = data;
        Lengths[i] = b.buffer_length;
        break;
      case Kind::Temporal: {
        TMySqlClientTime t;
        std::memcpy(&t, data, sizeof t);
        WriteWireTime(c.wire, c.type, t);
        Values[i] = c.wire.Data();
        Lengths[i] = c.wire.Size();
        break;
      }
      case Kind::Variable: {
        const TMyFieldLength length = lengths_[i];
        if (length > b.buffer_length) {
          // Cut short: a buffer for the whole value, read again from the
          // start, and bound from the next row on.
          c.store.assign(length / 8 + 1, 0);
          binds_[i].buffer_length = length;
          Point(i);
          rebind_ = true;
          if (const int32_t status = api._mysql_stmt_fetch_column(stmt, binds_, static_cast<uint32_t>(i), 0))
            return status;
        }
        Values[i] = reinterpret_cast<const uint8_t*>(c.store.data());
        Lengths[i] = length;
        break;
      }
    }
  }
  return 0;
}

}  // namespace zq
