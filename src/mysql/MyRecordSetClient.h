// The bound result buffers of a prepared statement whose rows the MySQL
// client library (or the embedded server) fetches. Each column is bound in
// its own type into a buffer owned here; after a fetch the values are put
// into the binary form the server sends them in, so the value decoder
// stores exactly what it stores for rows of the direct protocol.
//
// Invariants: every bound buffer holds at least its bind's buffer_length
// bytes; fixed-size values are bound in their own width into their own
// buffers, never into record slots (the library writes the buffer type's
// width). Variable buffers only grow; a buffer that grew is bound again
// before the next fetch. Everything is sized once per result.
#pragma once

#include <cstdint>
#include <vector>

#include "mysql/MySqlApi.h"
#include "support/ByteIO.h"

namespace zq {

class TMyClientRowBuffers {
 public:
  // Binds for every column of stmt's result (meta: its result metadata).
  // True when the library refused the binds.
  bool Bind(TMySQLAPI& api, PMYSQL_RES meta, PMYSQL_STMT stmt);
  // Binds again when a buffer grew since the last bind; true on failure.
  bool Rebind(TMySQLAPI& api, PMYSQL_STMT stmt);
  // After a fetch that gave a row: reads the rest of every value the
  // buffers cut short and fills Values, Lengths and Nulls.
  // Answers 0, or the failed status of reading a rest.
  int32_t Complete(TMySQLAPI& api, PMYSQL_STMT stmt);
  void Clear();
  bool Empty() const { return columns_.empty(); }

  std::vector<const uint8_t*> Values;
  std::vector<unsigned long> Lengths;
  std::vector<uint8_t> Nulls;

 private:
  enum class Kind : uint8_t { Fixed, Temporal, Variable };
  struct Column {
    Kind kind = Kind::Variable;
    uint8_t type = 0;             // the column's MySQL type
    std::vector<uint64_t> store;  // the bound buffer, 8-byte aligned
    ByteWriter wire;              // a temporal value in its binary row form
  };
  void Point(size_t i);

  std::vector<Column> columns_;
  TMYSQL_BINDS binds_;
  std::vector<TMyFieldLength> lengths_;
  bool rebind_ = false;
};

}  // namespace zq
