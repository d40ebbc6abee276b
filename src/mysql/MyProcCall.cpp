// Stored-procedure calls of the MySQL command; see MyProcCall.h.
#include "mysql/MyProcCall.h"

#include <charconv>
#include <memory>

#include "memdata/MemErrors.h"
#include "mysql/MyClasses.h"
#include "mysql/MySqlInfo.h"

namespace zq {

namespace {

// Turns a routine name into the text that calls it. CreateProcCall drives the rest: MyGetProcInfo
// reads the definition from the server, MyDescribeProcParams parses its texts into entries (and,
// on request, command parameters), and MyBuildProcCallText joins the parameters and entries into a
// statement text and a user text. Entries and parameters are matched by index alone, so a
// function's result has to be described before its parameters. Output values travel through
// session variables, which a trailing SELECT reads back with the casts MyBuildCastExpr writes.
constexpr int32_t kRoutineMissing = 1305;  // ER_SP_DOES_NOT_EXIST

// The most rows information_schema.PARAMETERS can list for one routine: a
// parameter list is stored in at most 65535 bytes (the definition's
// param_list), each parameter taking more than one, and a function's
// result is one row more. A row beyond them ends the link (2000).
constexpr size_t kMostRoutineParameterRows = 65535 + 1;

// Only a to z change, whatever the locale, so the bytes of UTF-8 names pass through untouched.
std::string UpperAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

// A lexeme that can stand for a name or a type word: an identifier or a
// keyword (SET, STATUS and the like are keywords of the lexer).
bool IsWordCode(int32_t code) { return code == LexIdentifier || code >= 100; }

// The name is the one read so far: it is empty when the lexeme that failed stood where a
// parameter's name belongs.
[[noreturn]] void RaiseBadLexeme(std::string_view lexeme, const std::string& text, const std::string& name) {
  throw EAssertionFailed(std::string(lexeme) + " in " + text + ", Name = " + name);
}

TMySQLConnection* MyConn(TMySQLCommand& command) { return command.MyConnection(); }

// The routine name split and normalised, the database defaulting to the
// connection's current one.
void SplitRoutineName(TMySQLCommand& command, const std::string& routine, std::string& database, std::string& name,
                      bool plain) {
  // Callers pass plain as true when the parts go into string literals (catalogue queries) and
  // false when they are written into a statement as identifiers. The database can come back empty,
  // so a caller that joins the parts must test it.
  TMySQLConnection* c = MyConn(command);
  TMySQLInfo& info = c->MyInfo();
  auto [db, nm] = info.SplitDatabaseAndName(routine);
  if (!db.empty()) {
    database = info.NormalizeName(db, false, plain);
  } else {
    database = c->GetDatabase();
    if (database.empty()) {
      // With no database selected the server answers NULL here, and the database stays empty.
      auto rows = c->QueryText("SELECT DATABASE()", 1);
      if (!rows.empty() && !rows[0].empty() && rows[0][0]) database = *rows[0][0];
    }
    // A database taken from the connection has not passed through NormalizeName, so its quoting
    // for SQL is done here.
    if (!plain && !database.empty()) database = info.QuoteIfNeed(database);
  }
  name = info.NormalizeName(nm, false, plain);
}

// Returns text and parameter text of a CREATE PROCEDURE/FUNCTION text.
void ParseCreateText(const std::string& create, bool backslashEscapes, TMyProcInfo& out) {
  // Reads the text twice with the lexer, so words and brackets inside strings or comments are not
  // mistaken for syntax. From "CREATE FUNCTION f(a INT) RETURNS varchar(20)" the first pass takes
  // "varchar(20)" and the second "a INT". The first pass runs for procedures too; CreateProcCall
  // uses the returns text only when IsFunction is set.
  int64_t returnsPos = -1;
  {
    TMyParser p(create, backslashEscapes);
    p.SkipComments = true;
    std::string t;
    int32_t code;
    while ((code = p.GetNext(t)) != LexEnd) {
      if (!(IsWordCode(code) && UpperAscii(t) == "RETURNS")) continue;
      returnsPos = p.CurrPos();
      code = p.GetNext(t);
      if (code != LexIdentifier && code < 100) break;
      // The parser stands just past the type word here, so the word's start is found by going back
      // over its length.
      const int64_t start = p.CurrPos() - static_cast<int64_t>(p.LexemText().size());
      int64_t end = p.CurrPos();
      // The length after the type word is kept only if its bracket closes without another one
      // opening inside; otherwise the text ends at the word itself.
      if (p.GetNext(t) == lxLeftBracket) {
        int32_t c2;
        bool nested = false;
        while ((c2 = p.GetNext(t)) != LexEnd && c2 != lxRightBracket) {
          if (c2 == lxLeftBracket) {
            nested = true;
            break;
          }
        }
        if (!nested && c2 == lxRightBracket) end = p.CurrPos();
      }
      out.ReturnsText = create.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
      break;
    }
  }
  TMyParser p(create, backslashEscapes);
  p.SkipComments = true;
  int32_t code;
  while ((code = p.GetNextCode()) != LexEnd && code != lxLeftBracket) {
  }
  if (code == LexEnd) return;
  const int64_t open = p.CurrPos();
  // A first bracket that opens after RETURNS belongs to the return type, so the parameter text
  // stays empty.
  if (returnsPos >= 0 && open > returnsPos) return;
  // Depth keeps a type's own brackets from ending the list: in "a DECIMAL(10,2), b INT" the first
  // closing bracket takes depth from 2 to 1, and only the list's own takes it to 0.
  int depth = 1;
  while ((code = p.GetNextCode()) != LexEnd) {
    if (code == lxLeftBracket) ++depth;
    if (code == lxRightBracket && --depth == 0) {
      // The parser is already past the closing bracket; one less leaves it out of the text.
      const int64_t close = p.CurrPos() - 1;
      out.ParamText = create.substr(static_cast<size_t>(open), static_cast<size_t>(close - open));
      return;
    }
  }
}

// A value of a row QueryText read (UTF-8 already).
std::string CellText(TMySQLConnection*, const TMySQLConnection::TRow& row, size_t i) {
  // A missing cell and a NULL both give an empty string. A caller that must tell NULL apart, as
  // MyGetProcInfo does for a hidden body, has to look at the row itself.
  if (i >= row.size() || !row[i]) return {};
  return *row[i];
}

// The parameter and returns texts of a routine from
// information_schema.PARAMETERS, which lists the parameters of every
// routine the user may run: each row written back as the definition would
// write it ("INOUT `name` type"), the result (position 0) as the returns
// text.
TMyProcInfo ReadRoutineParameters(TMySQLCommand& command, const std::string& routine, bool isFunction) {
  // The output imitates the definition so that MyDescribeProcParams can parse it just as it parses
  // the text of SHOW CREATE.
  TMySQLConnection* c = MyConn(command);
  std::string database, name;
  SplitRoutineName(command, routine, database, name, true);
  std::string sql =
      "SELECT ORDINAL_POSITION, PARAMETER_MODE, PARAMETER_NAME, DTD_IDENTIFIER FROM information_schema.PARAMETERS "
      "WHERE SPECIFIC_SCHEMA = ";
  c->AppendTextLiteral(sql, database);
  sql += " AND SPECIFIC_NAME = ";
  c->AppendTextLiteral(sql, name);
  // A procedure and a function may share a name in one database; without this condition their
  // parameters would be mixed.
  sql += isFunction ? " AND ROUTINE_TYPE = 'FUNCTION'" : " AND ROUTINE_TYPE = 'PROCEDURE'";
  // Parameters are matched by position later, so the rows must come in declaration order.
  sql += " ORDER BY ORDINAL_POSITION";
  TMyProcInfo info;
  info.IsFunction = isFunction;
  TMySQLInfo& quoting = c->MyInfo();
  for (const TMySQLConnection::TRow& row : c->QueryText(sql, kMostRoutineParameterRows)) {
    const std::string type = CellText(c, row, 3);
    if (CellText(c, row, 0) == "0") {
      info.ReturnsText = type;
      continue;
    }
    if (!info.ParamText.empty()) info.ParamText += ", ";
    std::string mode = CellText(c, row, 1);
    // A row without a mode counts as IN. The name is quoted so that one with spaces or commas does
    // not fall apart when the text is parsed again.
    info.ParamText += (mode.empty() ? std::string("IN") : mode) + " " + quoting.Quote(CellText(c, row, 2)) + " " + type;
  }
  return info;
}

}  // namespace

// The comparison is exact, so the caller passes the upper-cased bare word without length or
// modifiers. The type found is a first choice: MyDescribeProcParams later refines it for wide BIT,
// TINYINT(1), UNSIGNED and Unicode. For an unknown name the outputs are left as they were.
bool MyProcParamDataType(const std::string& t, uint16_t& dataType, uint16_t& subDataType) {
  struct Entry {
    const char* name;
    uint16_t type;
  };
  static constexpr Entry kTypes[] = {
      {"BIT", dtBool},          {"TINYINT", dtInt8},       {"BOOL", dtInt8},         {"BOOLEAN", dtInt8},
      {"SMALLINT", dtInt16},    {"MEDIUMINT", dtInt32},    {"INT", dtInt32},         {"INTEGER", dtInt32},
      {"BIGINT", dtInt64},      {"DOUBLE", dtFloat},       {"FLOAT", dtFloat},       {"DECIMAL", dtFloat},
      {"NUMERIC", dtFloat},     {"CHAR", dtString},        {"NCHAR", dtString},      {"VARCHAR", dtString},
      {"NVARCHAR", dtString},   {"VARCHARACTER", dtString}, {"INET4", dtString},     {"INET6", dtString},
      {"UUID", dtString},       {"ENUM", dtString},        {"SET", dtString},        {"DATE", dtDate},
      {"TIME", dtTime},         {"TIMESTAMP", dtDateTime}, {"DATETIME", dtDateTime}, {"YEAR", dtUInt16},
      {"BINARY", dtBytes},      {"VARBINARY", dtVarBytes}, {"TINYBLOB", dtBlob},     {"BLOB", dtBlob},
      {"MEDIUMBLOB", dtBlob},   {"LONGBLOB", dtBlob},      {"TINYTEXT", dtMemo},     {"TEXT", dtMemo},
      {"MEDIUMTEXT", dtMemo},   {"LONGTEXT", dtMemo},      {"JSON", dtMemo},         {"GEOMETRY", dtBlob},
      {"POINT", dtBlob},        {"LINESTRING", dtBlob},    {"POLYGON", dtBlob},      {"GEOMETRYCOLLECTION", dtBlob},
      {"MULTIPOINT", dtBlob},   {"MULTILINESTRING", dtBlob}, {"MULTIPOLYGON", dtBlob}, {"VECTOR", dtFloat32Vector},
  };
  for (const Entry& e : kTypes) {
    if (t == e.name) {
      dataType = e.type;
      subDataType = e.type == dtFloat32Vector ? dtFloat32Vector : 0;
      return true;
    }
  }
  return false;
}

// Chooses between mysql.proc and SHOW CREATE by server, and falls back to information_schema when
// the body is hidden. An empty result reads as a procedure without parameters.
TMyProcInfo MyGetProcInfo(TMySQLCommand& command, const std::string& routine) {
  TMySQLConnection* c = MyConn(command);
  TMyProcInfo info;
  const int major = c->ServerMajor();
  const bool oldServer = major == 5 && c->ServerMinor() == 0 && c->ServerRelease() <= 3;
  Variant embedded;
  c->GetProp(propEmbedded, embedded);
  const bool backslashes = c->GetBackslashEscapes();

  if (oldServer || embedded.ToBool()) {
    // Only an embedded server can be below major 5 in this branch, and such servers have no stored
    // routines to describe.
    if (major < 5) return info;
    std::string database, name;
    SplitRoutineName(command, routine, database, name, true);
    // With lowerDb both sides of the database comparison are lowered; the routine name is compared
    // as given in either case.
    auto query = [&](bool lowerDb) {
      std::string sql = "SELECT type, returns, param_list FROM mysql.proc WHERE (name = ";
      c->AppendTextLiteral(sql, name);
      sql += lowerDb ? ") AND (LOWER(db) = " : ") AND (db = ";
      std::string db = database;
      if (lowerDb)
        for (char& ch : db)
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      c->AppendTextLiteral(sql, db);
      sql += ")";
      return c->QueryText(sql);
    };
    auto rows = query(false);
    // The exact spelling goes first, so that of two databases differing only in case the named one
    // wins.
    if (rows.empty()) rows = query(true);
    if (rows.empty()) return info;
    info.IsFunction = UpperAscii(CellText(c, rows[0], 0)) == "FUNCTION";
    info.ReturnsText = CellText(c, rows[0], 1);
    info.ParamText = CellText(c, rows[0], 2);
    return info;
  }

  std::string database, name;
  SplitRoutineName(command, routine, database, name, false);
  // Without a database the bare name goes out and the server resolves it or reports its own error.
  const std::string target = database.empty() ? name : database + "." + name;
  std::vector<TMySQLConnection::TRow> rows;
  try {
    // Procedures are tried first, so a procedure wins over a function of the same name.
    rows = c->QueryText("SHOW CREATE PROCEDURE " + target, 1);
  } catch (const EZqError& e) {
    // Only the "does not exist" error leads on to the function; a lost link or a refused right is
    // raised as it is. If no function exists either, the error of the second query reaches the
    // caller.
    if (e.ErrorCode() != kRoutineMissing) throw;
    rows = c->QueryText("SHOW CREATE FUNCTION " + target, 1);
    info.IsFunction = true;
  }
  if (rows.empty()) return info;
  // A user who may run the routine but does not own it is shown no body.
  if (rows[0].size() > 2 && !rows[0][2]) return ReadRoutineParameters(command, routine, info.IsFunction);
  ParseCreateText(CellText(c, rows[0], 2), backslashes, info);
  return info;
}

// Walks the text one parameter at a time: mode, name, type word, then everything up to the next
// comma outside brackets. "INOUT p DECIMAL(10,2) UNSIGNED" gives Direction pdInputOutput, Name
// "p", TypeText "DECIMAL(10,2)", Size 10 and Unsigned true. Entries are appended, never cleared,
// so a returns text must be described before the parameter text. Without a connection the default
// lexer mode is used.
void MyDescribeProcParams(TMySQLCommand& command, const std::string& text, bool isResult, bool tinyIntAsBoolean,
                          TParamDescs* list, std::vector<TMyProcParamEntry>& entries) {
  TMySQLConnection* c = command.GetConnection() ? MyConn(command) : nullptr;
  TSQLInfo* info = command.GetSQLInfo();
  const bool unicode = c && c->GetUseUnicode();
  TMyParser p(text, c ? c->LexMode() : TMyLexMode{});
  p.SkipComments = true;
  std::string t;
  // An empty text ends at once and adds no entry.
  int32_t code = p.GetNext(t);
  while (code != LexEnd) {
    TMyProcParamEntry entry;
    TParamDesc* desc = list ? command.AddParam(list) : nullptr;
    if (isResult) {
      entry.Direction = pdResult;
      entry.Name = "Result";
    } else {
      const std::string up = UpperAscii(t);
      // When no mode is written, as in a function's list, the entry keeps its default pdInput.
      if (IsWordCode(code) && (up == "IN" || up == "OUT" || up == "INOUT")) {
        entry.Direction = up == "IN" ? pdInput : up == "OUT" ? pdOutput : pdInputOutput;
        code = p.GetNext(t);
      }
      std::string raw = t;
      // A dollar sign at the start of a name comes from the lexer as a symbol of its own; it is
      // joined to the word that follows.
      if (code == LexSymbol && t == "$") {
        code = p.GetNext(t);
        raw = "$" + t;
      }
      if (!IsWordCode(code)) RaiseBadLexeme(t, text, entry.Name);
      entry.Name = info->NormalizeName(raw, false, true);
      code = p.GetNext(t);
    }
    if (desc) {
      desc->SetName(entry.Name);
      desc->SetParamType(entry.Direction);
    }
    if (!IsWordCode(code)) RaiseBadLexeme(t, text, entry.Name);
    entry.TypeText = UpperAscii(t);
    uint16_t dataType = dtUnknown, subDataType = 0;
    if (desc) {
      // An unknown type is an error only when descriptors are wanted. Without a list the entry
      // just records the word, and MyBuildCastExpr leaves such a variable uncast.
      if (!MyProcParamDataType(entry.TypeText, dataType, subDataType))
        throw Exception(Format(myconsts::SUnknownColumnType, {entry.TypeText, text}));
      desc->SetDataType(dataType);
      if (subDataType) desc->SetSubDataType(subDataType);
    }
    // Precision and scale are kept in TypeText because MyBuildCastExpr copies it into the CAST,
    // where a bare DECIMAL means no decimals.
    const bool decimal = entry.TypeText == "DECIMAL" || entry.TypeText == "NUMERIC";
    code = p.GetNext(t);
    // The commas inside brackets are consumed by the inner loop, so a comma seen here always ends
    // the parameter.
    while (code != LexEnd && code != lxComma) {
      if (code == lxLeftBracket) {
        std::string group;
        while ((code = p.GetNext(t)) != LexEnd && code != lxRightBracket) {
          group += t;
          // Only the first number counts as the size: "(10,2)" gives 10. A list of quoted strings,
          // as in ENUM, leaves it at -1.
          if (code == LexNumber && entry.Size == -1) {
            int32_t n = 0;
            std::from_chars(t.data(), t.data() + t.size(), n);
            entry.Size = n;
            if (desc && desc->GetDataType() == dtString) desc->SetSize(n);
            // TINYINT(1) becomes Boolean here, before the unsigned step below, whose switch has no
            // case for dtBool; TINYINT(1) UNSIGNED therefore stays Boolean.
            if (desc && desc->GetDataType() == dtInt8 && tinyIntAsBoolean && t == "1") desc->SetDataType(dtBool);
            // BIT(1) is a flag; a wider BIT is a number of that many bits.
            if (desc && entry.TypeText == "BIT" && n > 1) desc->SetDataType(dtUInt64);
          }
        }
        if (decimal) entry.TypeText += "(" + group + ")";
        // The text ended inside the brackets; what was read so far still makes an entry.
        if (code == LexEnd) break;
      } else if (IsWordCode(code) && UpperAscii(t) == "UNSIGNED") {
        entry.Unsigned = true;
      }
      code = p.GetNext(t);
    }
    // UNSIGNED follows the type and its length, so the type can be changed only after the whole
    // parameter was read.
    if (desc && entry.Unsigned) {
      // An unsigned column keeps its whole range (BIGINT UNSIGNED past
      // 2^63 - 1 included).
      switch (desc->GetDataType()) {
        case dtInt8: desc->SetDataType(dtUInt8); break;
        case dtInt16: desc->SetDataType(dtUInt16); break;
        case dtInt32: desc->SetDataType(dtUInt32); break;
        case dtInt64: desc->SetDataType(dtUInt64); break;
        default: break;
      }
    }
    // Widening comes last because the size step above tests for plain dtString.
    if (desc && unicode) {
      if (desc->GetDataType() == dtString) desc->SetDataType(dtWideString);
      else if (desc->GetDataType() == dtMemo) desc->SetDataType(dtWideMemo);
    }
    entries.push_back(std::move(entry));
    // After the last parameter the code is LexEnd already and the outer loop stops.
    if (code == lxComma) code = p.GetNext(t);
  }
}

// A session variable does not keep the declared type: dates, for one, are held as strings. The
// cast gives the result column the routine's type again. Types without a branch, such as strings,
// are read uncast.
std::string MyBuildCastExpr(const std::string& variable, const std::string& alias, const TMyProcParamEntry& entry,
                            const TMyLiteralContext& context) {
  const std::string& t = entry.TypeText;
  std::string expr;
  if (t == "TINYINT" || t == "SMALLINT" || t == "MEDIUMINT" || t == "INT" || t == "INTEGER" || t == "BIGINT") {
    expr = "CAST(" + variable + " AS" + (entry.Unsigned ? " UNSIGNED)" : " SIGNED)");
  } else if (t == "YEAR" || (t == "BIT" && entry.Size > 1)) {
    expr = "CAST(" + variable + " AS UNSIGNED)";
  } else if (t == "DATE") {
    expr = "CAST(" + variable + " AS DATE)";
  } else if (t == "TIME" || t == "DATETIME" || t == "TIMESTAMP") {
    // At the declared precision: a plain CAST drops the fraction.
    const std::string precision = entry.Size > 0 ? "(" + std::to_string(std::min(entry.Size, 6)) + ")" : "";
    expr = "CAST(" + variable + " AS " + (t == "TIME" ? t : std::string("DATETIME")) + precision + ")";
  } else if (t == "TINYBLOB" || t == "BLOB" || t == "MEDIUMBLOB" || t == "LONGBLOB") {
    expr = "CAST(" + variable + " AS BINARY)";
  } else if (t.starts_with("DECIMAL") || t.starts_with("NUMERIC")) {
    expr = "CAST(" + variable + " AS " + t + ")";
  } else {
    expr = variable;
  }
  expr += " AS ";
  // A string names the column as it stands; an alias whose string only the
  // hex form could hold in every mode, which no alias takes, goes as a
  // quoted name (no mode reads escapes in one).
  std::string literal;
  AppendTextLiteral(literal, alias, context);
  if (literal.starts_with('\'')) {
    expr += literal;
    return expr;
  }
  expr += '`';
  for (char ch : alias) {
    // A backtick inside a quoted name is doubled, or it would end the name early.
    if (ch == '`') expr += '`';
    expr += ch;
  }
  expr += '`';
  return expr;
}

// Builds both texts in parallel, alike but for "?" against ":name". For a procedure p with INOUT a
// INT and OUT b INT the statement text is "SET @a = ?; CALL p(@a, @b); SELECT CAST(@a AS SIGNED)
// AS '@a', CAST(@b AS SIGNED) AS '@b'". It also sets the command's OutParamSelect.
void MyBuildProcCallText(TMySQLCommand& command, const std::string& name, bool isFunction,
                         const std::vector<TMyProcParamEntry>& entries, std::string& sql, std::string& userSQL) {
  TSQLInfo* info = command.GetSQLInfo();
  const TMyLiteralContext context = command.GetConnection() ? MyConn(command)->LiteralContext() : TMyLiteralContext{};
  const std::string routine = info->NormalizeName(name, command.QuoteNames, false);
  std::string head = (isFunction ? "SELECT " : "CALL ") + routine + "(";
  std::string args, userArgs, assigns, userAssigns, selects;
  const TParamDescs& params = command.Params;
  // Parameter 0 of a function is its result, which comes back as the selected value and is no
  // argument.
  for (int i = isFunction ? 1 : 0; i < params.Count(); ++i) {
    TParamDesc* p = params.Items(i);
    const uint8_t dir = p->GetParamType();
    if (dir == pdResult) continue;
    const std::string plain = info->Unquote(p->GetName());
    if (!args.empty()) {
      args += ", ";
      userArgs += ", ";
    }
    // A parameter whose direction was never set is passed as input.
    if (dir == pdUnknown || dir == pdInput) {
      args += "?";
      userArgs += ":" + plain;
      continue;
    }
    const std::string variable = "@" + info->QuoteIfNeed(plain);
    args += variable;
    userArgs += variable;
    // Only INOUT needs a value beforehand; inside the procedure an OUT parameter starts as NULL
    // whatever the variable held.
    if (dir == pdInputOutput) {
      if (!assigns.empty()) {
        assigns += ", ";
        userAssigns += ", ";
      }
      assigns += variable + " = ?";
      userAssigns += variable + " = :" + plain;
    }
    if (!selects.empty()) selects += ", ";
    // A parameter without an entry gets this blank one, whose empty type makes the variable be
    // read without a cast.
    TMyProcParamEntry fallback;
    const TMyProcParamEntry& entry = static_cast<size_t>(i) < entries.size() ? entries[static_cast<size_t>(i)] : fallback;
    selects += MyBuildCastExpr(variable, "@" + plain, entry, context);
  }
  sql = head + args + ")";
  userSQL = head + userArgs + ")";
  if (!assigns.empty()) {
    sql = "SET " + assigns + "; " + sql;
    userSQL = "SET " + userAssigns + "; " + userSQL;
  }
  // Cleared first, so that a call without output parameters does not keep the select of an earlier
  // call.
  command.OutParamSelect.clear();
  if (!selects.empty()) {
    // The record set recognises such a call by the exact text "; SELECT " (IsOutParamCallText), so
    // the separator must not change on one side only.
    sql += "; SELECT " + selects;
    userSQL += "; SELECT " + selects;
    command.OutParamSelect = "SELECT " + selects;
  }
}

// Without describing and without parameters the server is not asked, and the name is called as a
// procedure with empty brackets.
std::string TMySQLCommand::CreateProcCall(const std::string& name, bool describe, bool /*isQuery*/) {
  const bool hadParams = Params.Count() > 0;
  TMyProcInfo info;
  if (describe || hadParams) info = MyGetProcInfo(*this, name);
  std::vector<TMyProcParamEntry> entries;
  // The old parameters go only after the definition was read, so a failed lookup leaves them in
  // place.
  if (describe) Params.Clear();
  TParamDescs* list = describe ? &Params : nullptr;
  if (describe || hadParams) {
    // The result goes in first, which makes it entry 0 and, when describing, parameter 0.
    if (info.IsFunction) MyDescribeProcParams(*this, info.ReturnsText, true, TinyIntAsBoolean, list, entries);
    MyDescribeProcParams(*this, info.ParamText, false, TinyIntAsBoolean, list, entries);
    // Surplus parameters would have no entry to give their type. Fewer parameters than the routine
    // has are accepted here.
    if (static_cast<size_t>(Params.Count()) > entries.size())
      throw EAssertionFailed("The command has more parameters than the routine (MyProcCall)");
  }
  std::string sql, userSQL;
  MyBuildProcCallText(*this, name, info.IsFunction, entries, sql, userSQL);
  // The texts are set as they are: the call text holds no named markers.
  const bool scanOff = DisableParamScan;
  DisableParamScan = true;
  // The select built above is held aside during SetSQL and put back afterwards, so it survives
  // whatever SetSQL does to the field.
  std::string outSelect = std::move(OutParamSelect);
  try {
    SetSQL(sql);
  } catch (...) {
    // The scan flag belongs to the caller and is restored on failure as on success.
    DisableParamScan = scanOff;
    throw;
  }
  DisableParamScan = scanOff;
  OutParamSelect = std::move(outSelect);
  ParamsInfo.Clear();
  SetUserSQL(std::move(userSQL));
  return UserSQL();
}

}  // namespace zq
