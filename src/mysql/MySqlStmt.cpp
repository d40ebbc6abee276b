// Prepared statements: the exchange of each statement command and the
// binary form of parameter values.
#include "mysql/MySqlStmt.h"

#include <cstring>
#include <utility>

#include "memdata/Blob.h"
#include "memdata/MemData.h"
#include "memdata/MemErrors.h"
#include "memdata/ZqTimeStamp.h"
#include "mysql/MySqlCommands.h"
#include "mysql/MySqlSession.h"
#include "support/Bcd.h"
#include "support/DateTime.h"
#include "support/FormatSettings.h"
#include "support/ZqFunctions.h"

namespace zq {

namespace {

// A prepare text below this size waits to leave with its execution; a
// longer one goes at once, not copied into the held packet.
constexpr size_t kHeldPrepareLimit = 0x10000;

[[noreturn]] void RaiseInvalidType(uint16_t dataType) {
  RaiseInternalError(Format("Invalid internal field type $%X (%d)", {dataType, dataType}));
}

void WriteLenEnc(ByteWriter& w, uint64_t v) {
  if (v <= 250) w.U8(static_cast<uint8_t>(v));
  else if (v <= 0xFFFF) w.U8(0xFC).U16LE(static_cast<uint16_t>(v));
  else if (v <= 0xFFFFFF) w.U8(0xFD).U24LE(static_cast<uint32_t>(v));
  else w.U8(0xFE).U64LE(v);
}

void WriteLenEncBytes(ByteWriter& w, const void* data, size_t count) {
  WriteLenEnc(w, count);
  w.Bytes(data, count);
}

void WriteLenEncText(ByteWriter& w, std::string_view text) { WriteLenEncBytes(w, text.data(), text.size()); }


// Text (UTF-8) in the client character set, which the server reads string
// parameters in (no set: as it is).
void WriteSetText(ByteWriter& w, std::string_view text, const TMyParamTextSet* set) {
  // A set without a conversion (swe7) reads even ASCII as other
  // characters: no text goes out in it.
  if (set && set->Unconvertible) throw CharsetNoConversionError(set->Charset);
  if (!set || !set->Converter || IsAsciiText(text)) {
    WriteLenEncText(w, text);
    return;
  }
  std::string converted;
  set->Converter->FromUtf8(text, converted);
  WriteLenEncText(w, converted);
}

bool IsTextParamType(uint16_t dataType) {
  return dataType == 0 || dataType == dtString || dataType == dtExtString || dataType == dtWideString ||
         dataType == dtExtWideString || dataType == dtMemo || dataType == dtWideMemo || dataType == dtFloat32Vector;
}

// A BLOB goes out whole. A Unicode BLOB, and a narrow one holding text (a
// memo), is sent as text; the bytes of any other are sent unchanged.
void WriteBlobParam(ByteWriter& w, TBlob& blob, bool text, const TMyParamTextSet* set) {
  if (blob.IsUnicode() || (text && set && (set->Converter || set->Unconvertible))) {
    WriteSetText(w, blob.GetAsString(), set);
    return;
  }
  uint64_t size = blob.GetSize();
  WriteLenEnc(w, size);
  size_t at = w.Size();
  w.Zeros(static_cast<size_t>(size));
  uint64_t got = size ? blob.Read(0, size, w.MutableData() + at) : 0;
  if (got != size) throw EMySqlException(CR_UNKNOWN_ERROR, "The BLOB changed while it was being sent");
}

void WriteTextOrBytes(ByteWriter& w, uint16_t dataType, const Variant& v, const TMyParamTextSet* set) {
  if (const TVarArray* a = v.Array()) {
    if (a->ElemType != varByte) throw EMySqlException(CR_UNSUPPORTED_PARAM_TYPE);
    WriteLenEncBytes(w, a->Bytes.data(), a->Bytes.size());
    return;
  }
  if (v.VType() == varSharedObject) {
    TSharedObject* obj = TSharedObject::FromVariant(v);
    TBlob* blob = dynamic_cast<TBlob*>(obj);
    if (!blob)
      throw EMySqlException(CR_UNSUPPORTED_PARAM_TYPE,
                            Format("A parameter of type %d needs a BLOB object", {dataType}));
    WriteBlobParam(w, *blob, IsTextParamType(dataType), set);
    return;
  }
  // Text parameters reach the server in its client character set; a text
  // value of a byte parameter goes as its UTF-8 bytes.
  const TMyParamTextSet* textSet = IsTextParamType(dataType) ? set : nullptr;
  switch (v.VType()) {
    case varString: WriteSetText(w, v.RawString(), textSet); return;
    case varOleStr:
    case varUString: WriteSetText(w, Utf8Encode(v.RawWideString()), textSet); return;
    default: WriteSetText(w, v.ToAnsiString(), textSet); return;
  }
}

void WriteTime(ByteWriter& w, uint32_t hours, int minute, int second, uint32_t micro) {
  // TIME values keep whole days apart from the hours of the day.
  w.U8(12).U8(0).U32LE(hours / 24).U8(static_cast<uint8_t>(hours % 24));
  w.U8(static_cast<uint8_t>(minute)).U8(static_cast<uint8_t>(second)).U32LE(micro);
}

void WriteDateTime(ByteWriter& w, int year, int month, int day, int hour, int minute, int second,
                   uint32_t micro) {
  w.U8(11).U16LE(static_cast<uint16_t>(year)).U8(static_cast<uint8_t>(month)).U8(static_cast<uint8_t>(day));
  w.U8(static_cast<uint8_t>(hour)).U8(static_cast<uint8_t>(minute)).U8(static_cast<uint8_t>(second));
  w.U32LE(micro);
}

void WriteDouble(ByteWriter& w, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  w.U64LE(bits);
}

const Variant& Deref(const Variant& v) {
  const Variant* p = &v;
  for (int depth = 0; p->VType() == varByRefVariant && depth < 16; ++depth) {
    const Variant* t = p->RefTarget();
    if (!t) break;
    p = t;
  }
  return *p;
}

}  // namespace

void TMySqlEncodedParams::SetDataType(uint32_t param, uint16_t dataType) {
  types_.at(2 * static_cast<size_t>(param)) = DataTypeToMySQLType(dataType);
  types_.at(2 * static_cast<size_t>(param) + 1) = IsUnsignedParamType(dataType) ? kMySqlUnsignedFlag : 0;
}

void TMySqlEncodedParams::Close(size_t start) {
  slots_.push_back(TSlot{static_cast<uint32_t>(start), static_cast<uint32_t>(data_.Size() - start), false});
}

void TMySqlEncodedParams::AddNull() { slots_.push_back(TSlot{0, 0, true}); }

void TMySqlEncodedParams::AddInt64(int64_t value) {
  const size_t start = data_.Size();
  data_.U64LE(static_cast<uint64_t>(value));
  Close(start);
}

void TMySqlEncodedParams::AddDouble(double value) {
  const size_t start = data_.Size();
  WriteDouble(data_, value);
  Close(start);
}

void TMySqlEncodedParams::AddTiny(uint8_t value) {
  const size_t start = data_.Size();
  data_.U8(value);
  Close(start);
}

void TMySqlEncodedParams::AddBytes(const void* data, size_t count) {
  const size_t start = data_.Size();
  WriteLenEncBytes(data_, data, count);
  Close(start);
}

void TMySqlEncodedParams::AddDate(int year, int month, int day) {
  const size_t start = data_.Size();
  data_.U8(4).U16LE(static_cast<uint16_t>(year)).U8(static_cast<uint8_t>(month)).U8(static_cast<uint8_t>(day));
  Close(start);
}

void TMySqlEncodedParams::AddDateTime(int year, int month, int day, int hour, int minute, int second,
                                      uint32_t micro) {
  const size_t start = data_.Size();
  WriteDateTime(data_, year, month, day, hour, minute, second, micro);
  Close(start);
}

void TMySqlEncodedParams::AddTime(uint32_t hours, int minute, int second, uint32_t micro) {
  const size_t start = data_.Size();
  WriteTime(data_, hours, minute, second, micro);
  Close(start);
}

TMySqlEncodedValue TMySqlEncodedParams::Value(uint32_t row, uint32_t param) const {
  const TSlot& slot = slots_.at(static_cast<size_t>(row) * Params + param);
  TMySqlEncodedValue v;
  v.Type = types_[2 * static_cast<size_t>(param)];
  v.Flag = types_[2 * static_cast<size_t>(param) + 1];
  v.IsNull = slot.IsNull;
  if (!slot.IsNull) {
    v.Data = data_.Data() + slot.Offset;
    v.Length = slot.Length;
  }
  return v;
}

uint8_t DataTypeToMySQLType(uint16_t t) {
  switch (t) {
    case 0:
    case dtString:
    case dtExtString:
    case dtWideString:
    case dtExtWideString: return MYSQL_TYPE_VAR_STRING;
    case dtInt8:
    case dtBool: return MYSQL_TYPE_TINY;
    case dtInt16:
    case dtUInt8: return MYSQL_TYPE_SHORT;
    case dtInt32:
    case dtUInt16: return MYSQL_TYPE_LONG;
    case dtInt64:
    case dtUInt32:
    case dtUInt64: return MYSQL_TYPE_LONGLONG;
    case dtSingle:
    case dtFloat:
    case dtCurrency: return MYSQL_TYPE_DOUBLE;
    // A decimal goes as its text with the decimal type, so the server
    // computes with it as a DECIMAL (a string would be read as a double).
    case dtBCD:
    case dtFMTBCD: return MYSQL_TYPE_NEWDECIMAL;
    case dtDate: return MYSQL_TYPE_DATE;
    case dtTime:
    case dtTimeStampTime: return MYSQL_TYPE_TIME;
    case dtDateTime:
    case dtSQLTimeStamp: return MYSQL_TYPE_DATETIME;
    // Bytes go with a BLOB type, which the server takes as binary: a string
    // type would be converted from the client's character set (0xBF 0x27
    // read as one gbk character, a byte lost).
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes:
    case dtBlob: return MYSQL_TYPE_BLOB;
    case dtMemo:
    case dtWideMemo: return MYSQL_TYPE_VAR_STRING;
    case dtFloat32Vector: return MYSQL_TYPE_VECTOR;
    default: RaiseInvalidType(t);
  }
}

bool IsNullParamValue(const Variant& value) { return Deref(value).IsEmptyOrNull(); }

bool IsUnsignedParamType(uint16_t t) { return t == dtUInt8 || t == dtUInt16 || t == dtUInt32 || t == dtUInt64; }

std::string FormatDecimalParam(uint16_t dataType, const Variant& value) {
  const Variant& v = Deref(value);
  if (dataType == dtBCD) return CurrencyToStr(v.ToCurrencyScaled(), '.');
  TFormatSettings fs = DefaultFormatSettings();
  fs.DecimalSeparator = '.';
  return BcdToStr(v.ToBcd(), fs);
}

TMySqlStmt::TMySqlStmt(TMySqlSession* session) : Session(session) {
  if (!session) throw ArgumentException("A statement needs a session");
}

TMySqlStmt::~TMySqlStmt() {
  Result.reset();
  try {
    Close();
  } catch (const Exception&) {
    // The statement goes away with the connection's state as it is.
  }
  // An execution sent behind its prepare is not left naming a statement
  // that is gone.
  if (Session->PendingExecute == this) {
    try {
      DropPendingExecute(*Session);
    } catch (const Exception&) {
    }
  }
  Session = nullptr;
}

void TMySqlStmt::Prepare(std::string_view sql, bool executeToo) {
  if (Prepared) Close();
  TMySqlSession& s = *Session;
  TMySqlNet& n = *s.Net;
  const bool pipelined = executeToo && s.ExecutesLastPrepared();
  BeginCommand(s, COM_STMT_PREPARE);
  n.WriteBytes(reinterpret_cast<const uint8_t*>(sql.data()), sql.size());
  // A prepare its execution follows waits for it, and both go in one write:
  // one system call, and the server finds both at once. (A compressed link
  // sends each packet as it comes.)
  if (pipelined && sql.size() < kHeldPrepareLimit && (s.ClientFlags & CLIENT_COMPRESS) == 0) n.HoldNextSend();
  n.Send();
  // A text of 16 MiB or more went in several packets: the reply is numbered
  // after the last of them.
  const uint8_t replySequence = n.Sequence();
  if (pipelined) {
    // "The statement prepared last", no parameters, no cursor, once.
    BeginCommand(s, COM_STMT_EXECUTE);
    exchange_ = s.Exchanges;
    n.WriteInt32(-1);
    n.WriteByte(0);
    n.WriteInt32(1);
    n.Send();
    s.PendingExecute = this;
    // The prepare's replies are numbered as they would be alone.
    n.SetSequence(replySequence);
  }
  try {
    n.ReadPacket();
  } catch (...) {
    // A statement that failed to prepare failed to run as well: that
    // reply goes too.
    if (s.PendingExecute == this) {
      try {
        DropPendingExecute(s);
      } catch (const Exception&) {
      }
    }
    throw;
  }
  n.Skip(1);
  StmtId = static_cast<uint32_t>(n.ReadInt32());
  ColumnCount = n.ReadUInt16();
  ParamCount = n.ReadUInt16();
  Result.reset();
  LastParamTypes.clear();
  command_.LocalInfileNames = LocalInfileFileNames(sql, s.NoBackslashEscapesForText());
  // An id another statement of this session holds: the answer is read to
  // its end (the connection stays in step) and refused; nothing is closed
  // on the server, since that would close the other statement.
  const bool duplicate = s.PreparedIds.count(StmtId) != 0;
  // From here on the statement exists on the server: a failure reading
  // its definitions still closes it.
  Prepared = !duplicate;
  if (Prepared) s.PreparedIds.insert(StmtId);
  try {
    if (ParamCount > 0) {
      TMySqlResultSet reader(&s, {}, 5);
      try {
        reader.SkipRows(ParamCount);
      } catch (...) {
        n.SetBufferCount(1);
        throw;
      }
      n.SetBufferCount(1);
    }
    if (ColumnCount > 0) {
      std::string raw;
      TMySqlFieldInfos columns = TMySqlResultSet::ReadColumnDefinitions(s, ColumnCount, nullptr, &raw);
      Result = std::make_unique<TMySqlResultSet>(&s, std::move(columns), ColumnCount);
      Result->RawColumns = std::move(raw);
    }
    // The prepare's answer is read through.
    s.ReplyUnread = false;
    // The execution sent behind gave no values for parameters the
    // statement turned out to have: it failed, and its reply goes.
    if ((ParamCount > 0 || duplicate) && s.PendingExecute == this) DropPendingExecute(s);
    if (duplicate) {
      Result.reset();
      StmtId = 0;
      ColumnCount = ParamCount = 0;
      throw EMySqlException(CR_MALFORMED_PACKET,
                            "The server answered the prepare with the id of a statement this connection holds");
    }
  } catch (...) {
    try {
      Close();
    } catch (const Exception&) {
    }
    throw;
  }
}

void WriteParamValue(ByteWriter& w, uint16_t dataType, const Variant& value, const TMyParamTextSet* text) {
  // Narrow text is UTF-8 already; wide text is always encoded as UTF-8.
  const Variant& v = Deref(value);
  switch (dataType) {
    case dtInt8: w.U8(static_cast<uint8_t>(v.ToInt64())); break;
    case dtInt16: w.U16LE(static_cast<uint16_t>(v.ToInt64())); break;
    case dtInt32: w.U32LE(static_cast<uint32_t>(v.ToInt64())); break;
    case dtInt64: w.U64LE(static_cast<uint64_t>(v.ToInt64())); break;
    case dtUInt8: w.U16LE(static_cast<uint8_t>(v.ToInt64())); break;
    case dtUInt16: w.U32LE(static_cast<uint16_t>(v.ToInt64())); break;
    case dtUInt32: w.U64LE(static_cast<uint32_t>(v.ToInt64())); break;
    case dtUInt64: w.U64LE(v.ToUInt64()); break;
    case dtSingle:
    case dtFloat:
    case dtCurrency: WriteDouble(w, v.ToDouble()); break;
    case dtBCD:
    case dtFMTBCD: WriteLenEncText(w, FormatDecimalParam(dataType, v)); break;
    case dtDate: {
      int y, m, d;
      DecodeDate(v.ToDateTime(), y, m, d);
      w.U8(4).U16LE(static_cast<uint16_t>(y)).U8(static_cast<uint8_t>(m)).U8(static_cast<uint8_t>(d));
      break;
    }
    case dtTime: {
      int h, mi, s, ms;
      DecodeTime(v.ToDateTime(), h, mi, s, ms);
      WriteTime(w, static_cast<uint32_t>(h), mi, s, static_cast<uint32_t>(ms) * 1000);
      break;
    }
    case dtDateTime: {
      TDateTimeParts t = DecodeDateTime(v.ToDateTime());
      WriteDateTime(w, t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, static_cast<uint32_t>(t.MSec) * 1000);
      break;
    }
    case dtSQLTimeStamp: {
      TSQLTimeStamp ts = VarToSQLTimeStamp(v);
      WriteDateTime(w, ts.Year, ts.Month, ts.Day, ts.Hour, ts.Minute, ts.Second, ts.Fraction);
      break;
    }
    case dtTimeStampTime: {
      TSQLTimeStamp ts = VarToSQLTimeStamp(v);
      WriteTime(w, ts.Hour, ts.Minute, ts.Second, ts.Fraction);
      break;
    }
    // A boolean is 1 or 0: 255 would be -1 in a signed column and out of
    // range in an unsigned one.
    case dtBool: w.U8(v.ToBool() ? 1 : 0); break;
    case dtString:
    case dtExtString:
    case dtWideString:
    case dtExtWideString:
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes:
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
    case dtFloat32Vector: WriteTextOrBytes(w, dataType, v, text); break;
    default: RaiseInvalidType(dataType);
  }
}

void TMySqlStmt::Execute(const TMySqlParamSource& params, bool) {
  if (!Prepared) throw EMySqlException(CR_NO_PREPARE_STMT);
  TMySqlSession& s = *Session;
  if (s.ResultState != 0) throw EMySqlException(CR_COMMANDS_OUT_OF_SYNC);
  morePending_ = false;
  const uint32_t skip = params.Count() > 0 && params.FirstIsResult() ? 1 : 0;
  // The server counted the text's markers when it prepared it: a prepare
  // answer that counts otherwise (a peer that is no MySQL server, a reply
  // out of step) is a protocol fault, and no execution is sent for it.
  if (params.Count() - skip != ParamCount)
    throw EMySqlException(CR_MALFORMED_PACKET, "The server's answer to the prepare counts " +
                                                   std::to_string(ParamCount) + " parameters, the statement has " +
                                                   std::to_string(params.Count() - skip));
  // The whole payload is built before anything is sent, so a value that
  // cannot be written leaves the connection as it was.
  if (s.PendingExecute == this) {
    if (ParamCount == 0) {
      // Sent behind the prepare: its reply is next.
      s.PendingExecute = nullptr;
      s.Info.clear();
      s.AffectedRows = 0;
      s.Net->SetSequence(1);
      ReadExecuteReply();
      return;
    }
    DropPendingExecute(s);
  }
  body_.Clear();
  body_.U32LE(StmtId).U8(0).U32LE(1);
  bool newTypes = false;
  if (ParamCount > 0 && params.Encoded()) {
    // Made in their wire form already: types and bytes are copied.
    size_t bitmapAt = body_.Size();
    body_.Zeros((ParamCount + 7) / 8);
    types_.clear();
    for (uint32_t i = 0; i < ParamCount; ++i) {
      const TMySqlEncodedValue v = params.EncodedValue(i + skip);
      types_.push_back(v.Type);
      types_.push_back(v.Flag);
      if (v.IsNull) body_.MutableData()[bitmapAt + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    newTypes = types_ != LastParamTypes;
    body_.U8(newTypes ? 1 : 0);
    if (newTypes) body_.Bytes(types_.data(), types_.size());
    for (uint32_t i = 0; i < ParamCount; ++i) {
      const TMySqlEncodedValue v = params.EncodedValue(i + skip);
      if (!v.IsNull) body_.Bytes(v.Data, v.Length);
    }
  } else if (ParamCount > 0) {
    // Text parameters reach the server in the session's client set.
    const TMyParamTextSet textSet{s.ClientConverter, s.ClientUnconvertible, s.ClientCharset};
    size_t bitmapAt = body_.Size();
    body_.Zeros((ParamCount + 7) / 8);
    types_.clear();
    for (uint32_t i = 0; i < ParamCount; ++i) {
      uint16_t dt = params.DataType(i + skip);
      types_.push_back(DataTypeToMySQLType(dt));
      types_.push_back(IsUnsignedParamType(dt) ? kMySqlUnsignedFlag : 0);
      if (IsNullParamValue(params.Value(i + skip)))
        body_.MutableData()[bitmapAt + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    newTypes = types_ != LastParamTypes;
    body_.U8(newTypes ? 1 : 0);
    if (newTypes) body_.Bytes(types_.data(), types_.size());
    for (uint32_t i = 0; i < ParamCount; ++i) {
      const Variant& v = params.Value(i + skip);
      if (!IsNullParamValue(v)) WriteParamValue(body_, params.DataType(i + skip), v, &textSet);
    }
  }
  BeginCommand(s, COM_STMT_EXECUTE);
  exchange_ = s.Exchanges;
  TMySqlNet& n = *s.Net;
  n.WriteBytes(body_.Data(), body_.Size());
  n.Send();
  if (newTypes) LastParamTypes = types_;
  ReadExecuteReply();
}

void TMySqlStmt::ReadExecuteReply() {
  TMySqlSession& s = *Session;
  // The server describes the columns on every execute: definitions the
  // same bytes as the last result's are not decoded again.
  s.KnownColumns = Result.get();
  s.KeepsColumnBytes = true;
  s.FieldsKnown = false;
  try {
    ReadResultHeader(s, &command_);
  } catch (...) {
    s.KnownColumns = nullptr;
    s.KeepsColumnBytes = false;
    // Whether the server kept the types is unknown: send them again.
    LastParamTypes.clear();
    throw;
  }
  s.KnownColumns = nullptr;
  s.KeepsColumnBytes = false;
  if (s.ResultState == 1 && s.FieldCount > 0) {
    // The columns of the executed result describe it, whatever the prepare
    // reply announced (a CALL, SHOW or RETURNING tells them only now).
    // Columns the same as the last result's (the server may skip them,
    // or send them again unchanged) keep its result object, and with it the
    // identity of its metadata: the reader builds its descriptors once.
    const bool same = Result && Result->ColumnCount == s.FieldCount &&
                      (s.MetadataSkipped || s.FieldsKnown || Result->Columns == s.Fields);
    if (s.MetadataSkipped && !same) {
      // The server took the client for knowing columns it never got.
      SkipResult(s);
      TMySqlNet::RaiseMalformed();
    }
    ColumnCount = s.FieldCount;
    if (same) {
      Result->Restart(&s);
      // Sent otherwise, read the same: compared as these bytes next time.
      if (!s.FieldsKnown && !s.MetadataSkipped) Result->RawColumns = std::move(s.FieldsRaw);
    } else {
      Result = std::make_unique<TMySqlResultSet>(&s, std::move(s.Fields), ColumnCount);
      Result->RawColumns = std::move(s.FieldsRaw);
    }
    s.FieldsRaw.clear();
    s.FieldsKnown = false;
    s.FieldCount = 0;
    s.Fields.clear();
    s.ResultState = 2;
    // Until its rows end, what follows the result belongs to this statement.
    morePending_ = true;
  } else {
    // This execution gave no rows (a CALL may give rows one time and none
    // the next): no result to describe.
    Result.reset();
    AffectedRows = s.AffectedRows;
    SkipMoreResults(s);
    return;
  }
  AffectedRows = s.AffectedRows;
}

void TMySqlStmt::BindResults() {
  if (!Prepared) throw EMySqlException(CR_NO_PREPARE_STMT);
  if (ColumnCount == 0 || !Result || ColumnCount != Result->ColumnCount) throw EMySqlException(CR_UNKNOWN_ERROR);
  Result->SetBinary(true);
}

int TMySqlStmt::Fetch(TMySqlBinds*& row) {
  row = nullptr;
  if (!Result) return 100;
  const bool ended = Result->Eof;
  if (!Result->FetchRow()) {
    // A statement has one result for its reader; what follows it (the
    // closing OK packet of a CALL, further result sets) is read as soon as
    // the rows end.
    if (!ended && morePending_ && Session && Session->ResultState == 0) {
      morePending_ = false;
      SkipMoreResults(*Session);
    }
    return 100;
  }
  row = &Result->Record;
  return 0;
}

void TMySqlStmt::SendLongData(uint16_t paramNo, const void* data, size_t length) {
  TMySqlSession& s = *Session;
  BeginCommand(s, COM_STMT_SEND_LONG_DATA, false);
  TMySqlNet& n = *s.Net;
  n.WriteInt32(static_cast<int32_t>(StmtId));
  n.WriteUInt16(paramNo);
  n.WriteBytes(static_cast<const uint8_t*>(data), length);
  n.Send();
}

bool TMySqlStmt::AnswerIsOwn() const { return exchange_ != 0 && Session->Exchanges == exchange_; }

void TMySqlStmt::SkipMorePending() {
  if (!std::exchange(morePending_, false)) return;
  if (AnswerIsOwn() && Session->ResultState == 0) SkipMoreResults(*Session);
}

void TMySqlStmt::FreeResult() {
  // Another command's answer the session reads by now is not this
  // statement's to drain.
  if (AnswerIsOwn()) SkipResult(*Session);
  SkipMorePending();
  // The rows end; the columns stay the statement's metadata.
  if (Result) Result->EndRows();
}

void TMySqlStmt::Close() {
  TMySqlSession& s = *Session;
  if (AnswerIsOwn()) SkipResult(s);
  if (s.Net && s.Net->Vio()) SkipMorePending();
  morePending_ = false;
  bool closed = true;
  if (Prepared && !s.Ending && s.Net && s.Net->Vio()) {
    if (s.PendingExecute == this) DropPendingExecute(s);
    if (s.InAnswer()) {
      // Another command's answer is being read: a command now would come
      // between it and its reader. The close goes ahead of the next one.
      s.ClosesOwed.push_back(StmtId);
      closed = false;
    } else {
      BeginCommand(s, COM_STMT_CLOSE, false);
      s.Net->WriteInt32(static_cast<int32_t>(StmtId));
      s.Net->Send();
    }
  }
  if (Prepared && closed) s.PreparedIds.erase(StmtId);
  Prepared = false;
  StmtId = 0;
  ColumnCount = 0;
  ParamCount = 0;
  LastParamTypes.clear();
  if (Result) {
    Result->Close();
    Result.reset();
  }
}

}  // namespace zq
