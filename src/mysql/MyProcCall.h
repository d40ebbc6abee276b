// Stored-procedure and stored-function calls of the MySQL command: the
// routine's definition read from the server (SHOW CREATE PROCEDURE, then
// FUNCTION on error 1305; mysql.proc on 5.0.0-5.0.3 and the embedded
// server), its parameter list turned into parameter entries and command
// parameters, and the call text: CALL for a procedure, SELECT for a
// function, with SET before and SELECT after the call for the INOUT and OUT
// parameters, passed through session variables.
//
// Invariants:
// - The routine name reaches SQL only through the dialect's normalisation
//   (each part quoted where MySQL needs it, always with property 21); the
//   names of mysql.proc queries and the aliases of the trailing SELECT only
//   as string literals written with the connection's escaping.
// - Entry i describes the command's parameter i (a function's result is
//   entry 0).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mysql/MyCommand.h"

namespace zq {

namespace myconsts {
inline constexpr const char* SUnknownColumnType = "Unknown column type \"%s\" in \"%s\"";
}  // namespace myconsts

// One parameter of a routine as its definition writes it.
struct TMyProcParamEntry {
  std::string Name;           // normalised by the dialect; "Result" for a function's value
  uint8_t Direction = pdInput;  // pdInput, pdOutput, pdInputOutput, pdResult
  std::string TypeText;       // upper-cased; DECIMAL/NUMERIC with "(p,s)"
  bool Unsigned = false;
  int32_t Size = -1;          // first number in parentheses; -1 when none
};

struct TMyProcInfo {
  bool IsFunction = false;
  std::string ParamText;    // between the parentheses of the parameter list
  std::string ReturnsText;  // a function's return type ("varchar(20)")
};

// The internal data type of a parameter of MySQL type upperType; false when
// the name is unknown.
bool MyProcParamDataType(const std::string& upperType, uint16_t& dataType, uint16_t& subDataType);

// The definition of a routine (database.name or name) from the server.
TMyProcInfo MyGetProcInfo(TMySQLCommand& command, const std::string& name);

// The parameter text (or, with isResult, a returns text) parsed into
// entries; with list set, a new descriptor of the command's class per entry
// is added to it.
void MyDescribeProcParams(TMySQLCommand& command, const std::string& text, bool isResult, bool tinyIntAsBoolean,
                          TParamDescs* list, std::vector<TMyProcParamEntry>& entries);

// The call texts from the command's parameters and the entries: the
// statement text (markers "?") and the user text (":name").
void MyBuildProcCallText(TMySQLCommand& command, const std::string& name, bool isFunction,
                         const std::vector<TMyProcParamEntry>& entries, std::string& sql, std::string& userSQL);

// The select-list item that reads one output variable, with its alias
// written as a string literal for the connection (TMyLiteralContext).
std::string MyBuildCastExpr(const std::string& variable, const std::string& alias, const TMyProcParamEntry& entry,
                            const TMyLiteralContext& context);

}  // namespace zq
