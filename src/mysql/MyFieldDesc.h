// The field descriptor of a MySQL result column and the rules that type it:
// the display and character lengths of a column (with the fixed lengths of
// SHOW results), the internal data type chosen from its MySQL DB type and
// the record set's switches, and the table references of a statement's
// FROM clause.
//
// Invariants: the rules are pure functions of their arguments (the record
// set gathers the switches once per result); a length never exceeds what
// the descriptor's 16-bit Length holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "access/ZqRecordSet.h"
#include "mysql/MySqlFieldTypes.h"
#include "mysql/MySqlInfo.h"
#include "mysql/MySqlTypes.h"

namespace zq {

// Column flags of the protocol that descriptors read.
enum : uint32_t {
  kMyNotNullFlag = 0x1,
  kMyPriKeyFlag = 0x2,
  kMyUniqueKeyFlag = 0x4,
  kMyMultipleKeyFlag = 0x8,
  kMyAutoIncrementFlag = 0x200,
  kMyTimestampFlag = 0x400,
  kMyOnUpdateNowFlag = 0x2000,
  kMyPartKeyFlag = 0x4000,
};

class TMySQLFieldDesc : public TZqFieldDesc {
 public:
  using TZqFieldDesc::TZqFieldDesc;

  uint8_t MySQLType = 0;    // MYSQL_TYPE_* of the column
  uint32_t CharsetNr = 0;   // collation id of the column's text (63: bytes)
  int32_t ColumnIndex = -1;  // in the result's rows
  bool IsUnsigned = false;
  bool IsPrimaryKey = false;
  bool IsBinary = false;
  bool IsAutoUpdatedTimestamp = false;
  // The column itself refuses NULL (Required is false for AUTO_INCREMENT
  // and TIMESTAMP columns, whose NULL the server replaces).
  bool IsNotNull = false;
};

// What the display length of a column depends on besides the column.
struct TMyStatementFacts {
  bool UseUnicode = false;
  uint32_t MaxBytesPerChar = 1;  // of the connection character set
  // The session's character_set_results may be binary (see ColumnByteBound).
  bool ResultsMayBeBinary = true;
  bool IsShow = false;
  bool IsExplain = false;
  int ServerMajor = 10;
  int ServerMinor = 0;
  int ServerRelease = 0;
  // Keywords of a SHOW statement that pick special lengths.
  bool HasStatus = false;
  bool HasPrivileges = false;
  bool HasProcessList = false;
  bool HasSlave = false;
  bool HasCreate = false;
  bool HasEngines = false;
};

// Display length and character length of a column from its byte length.
void GetColumnDisplayLength(const TMYSQL_FIELD& column, const TMyStatementFacts& facts, uint32_t& displayLength,
                            uint32_t& charLength);

// The most bytes a value of the column can take, from its reported length
// (display). The server gives a text column's length in characters of the
// session's results set, and in the binary set (one byte a character) it
// sends the column's own bytes unconverted and names the column binary:
// such a column's value may be up to kMaxCharsetBytes bytes a character.
// A column of the binary set is read so unless it is binary itself (its
// binary flag set) and the session's results are known not to be binary.
inline constexpr uint32_t kMaxCharsetBytes = 4;
uint32_t ColumnByteBound(const TMYSQL_FIELD& column, uint32_t display, bool resultsMayBeBinary);

// The settings the data-type decision reads.
struct TMyTypeOptions {
  TMyTypeSwitches Switches;
  bool AllFieldsAsText = false;
  bool NumericFieldsAsText = false;
  bool LongStrings = true;         // record-set property 14
  bool FlatBuffers = true;         // record-set property 15
  bool FractionalSeconds = true;   // the server keeps fractions of seconds
};

struct TMyFieldType {
  uint16_t DataType = 0;
  uint16_t SubDataType = 0;
  int32_t Length = 0;
  int32_t Scale = 0;
  bool Fixed = false;
};

// The internal type of a column: dbType the MySQL DB type (201-236), length
// the display length, decimals, hasTable whether the column comes from a
// table, mappedType the data type a map rule gives (0 for none).
TMyFieldType DetectFieldType(uint16_t dbType, int32_t length, int32_t decimals, bool hasTable, uint16_t mappedType,
                             const TMyTypeOptions& options);

// One table of a statement's FROM clause, as written.
struct TMyTableRef {
  std::string Name;   // database.table as written (may be quoted)
  std::string Alias;  // empty when none
  bool Subquery = false;  // a parenthesised query named by Alias
};

// The table references of a SELECT (joins, commas, aliases, UNION parts,
// queries in parentheses), or of HANDLER when handlerStatements is set.
std::vector<TMyTableRef> ParseTableRefs(const std::string& sql, bool handlerStatements = false,
                                        const TMyLexMode& mode = {});

}  // namespace zq
