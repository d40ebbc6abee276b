// Row cutting is the driver's hottest path: one pass over the row packet,
// every length checked against what is left of it, no allocation.
#include "mysql/MySqlResultSet.h"

#include <atomic>
#include <cstring>

#include "mysql/MySqlCommands.h"
#include "mysql/MySqlSession.h"
#include "support/ByteIO.h"
#include "support/CLRClasses.h"

namespace zq {

namespace {

bool Protocol41(const TMySqlSession& s) {
  return (s.ClientFlags & CLIENT_PROTOCOL_41) && (s.ServerCapabilities & CLIENT_PROTOCOL_41);
}

// The EOF packet: first byte 0xFE and shorter than 9 bytes (a longer packet
// starting with 0xFE is a row whose first value has an 8-byte length).
bool IsEofPacket(const TMySqlNet& n) { return n.Length() > 0 && n.Length() <= 8 && n.Data()[0] == 0xFE; }

// Length of a length-encoded value whose first byte was b (below 0xFB
// handled by the caller); 0xFB is NULL and answered as UINT64_MAX.
inline uint64_t LongLength(ByteReader& r, uint8_t b) {
  switch (b) {
    case 0xFB: return UINT64_MAX;
    case 0xFC: return r.U16LE();
    case 0xFD: return r.U24LE();
    case 0xFE: return r.U64LE();
    default: break;
  }
  // 0xFF starts no length.
  TMySqlNet::RaiseMalformed();
}

inline void TakeValue(ByteReader& r, uint64_t length, TMySqlBind& b) {
  size_t start = r.Position();
  r.Skip(length);  // the one check of this value against the packet
  b.IsNull = 0;
  b.Offset = static_cast<uint32_t>(start);
  b.Length = static_cast<uint32_t>(length);
}

// Bytes of a binary value of the type, 0 when the value carries its length.
uint8_t BinaryFixedSize(uint8_t type) {
  switch (type) {
    case MYSQL_TYPE_TINY: return 1;
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR: return 2;
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_INT24: return 4;
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_LONGLONG: return 8;
    default: return 0;
  }
}

std::string_view ValueText(const TMySqlBinds& rec, size_t i) {
  const TMySqlBind& b = rec.Items[i];
  if (b.IsNull) return {};
  return {reinterpret_cast<const char*>(rec.Data) + b.Offset, b.Length};
}

uint64_t NextMetadataId() {
  static std::atomic<uint64_t> next{0};
  return ++next;
}

}  // namespace

TMySqlResultSet::TMySqlResultSet(TMySqlSession* session, TMySqlFieldInfos columns, uint32_t columnCount)
    : ColumnCount(columnCount), Columns(std::move(columns)), MetadataId(NextMetadataId()), Session(session),
      Record(columnCount) {
  if (!session) throw ArgumentException("A result set needs a session");
  exchange_ = session->Exchanges;
}

void TMySqlResultSet::Restart(TMySqlSession* session) {
  Session = session;
  Row = nullptr;
  rowLength_ = 0;
  Eof = false;
  if (session) exchange_ = session->Exchanges;
}

std::unique_ptr<TMySqlResultSet> TMySqlResultSet::CreateForSession(TMySqlSession& session) {
  // Only a prepared statement knows the columns a result may skip.
  if (session.MetadataSkipped) TMySqlNet::RaiseMalformed();
  return std::make_unique<TMySqlResultSet>(&session, session.Fields, session.FieldCount);
}

TMySqlResultSet::~TMySqlResultSet() = default;

void TMySqlResultSet::SetBinary(bool value) {
  Binary = value;
  if (!value) return;
  fixedSizes_.assign(ColumnCount, 0);
  for (size_t i = 0; i < ColumnCount && i < Columns.size(); ++i) fixedSizes_[i] = BinaryFixedSize(Columns[i].Type);
}

void TMySqlResultSet::SetRow(const uint8_t* data, size_t length) {
  Row = data;
  rowLength_ = length;
}

const uint8_t* TMySqlResultSet::GetRowBase() const {
  if (!Row) throw EMySqlException(CR_NULL_POINTER);
  return Row;
}

void TMySqlResultSet::ReadEof() {
  TMySqlNet& n = *Session->Net;
  if (n.Length() < 5) return;
  ByteReader r(n.Data(), n.Length());
  r.Skip(1);
  Session->WarningCount = r.U16LE();
  Session->ServerStatus = r.U16LE();
}

void TMySqlResultSet::SkipRows(uint32_t count) {
  TMySqlNet& n = *Session->Net;
  n.SetBufferCount(static_cast<size_t>(count) + 1);
  uint32_t got = 0;
  for (;;) {
    n.ReadPacket();
    if (IsEofPacket(n)) break;
    // One more packet than announced would overwrite the first of the ring.
    if (++got > count) throw EMySqlException(CR_MALFORMED_PACKET);
  }
  ReadEof();
  n.UnreadPacket();
  // Fewer definitions than the answer announced.
  if (got != count) throw EMySqlException(CR_MALFORMED_PACKET);
}

bool TMySqlResultSet::ReadNextRow() {
  Row = nullptr;
  rowLength_ = 0;
  if (!Session) throw EMySqlException(CR_SERVER_LOST);
  TMySqlNet& n = *Session->Net;
  try {
    n.ReadPacket();
  } catch (const EMySqlException& e) {
    // An error packet ends the result: the server sends nothing after it.
    if (e.ServerError()) {
      Session->ResultState = 0;
      Eof = true;
    }
    throw;
  }
  if (!IsEofPacket(n)) {
    SetRow(n.Data(), n.Length());
    return true;
  }
  ReadEof();
  n.UnreadPacket();
  Session->ResultState = 0;
  Eof = true;
  return false;
}

bool TMySqlResultSet::FetchRow(TMySqlBinds& record) {
  if (Eof || !ReadNextRow()) return false;
  DecodeRow(record);
  return true;
}

void TMySqlResultSet::DecodeRowFromBuffer(TMySqlBinds& record, size_t i) {
  TMySqlNet& n = *Session->Net;
  SetRow(n.GetPacketData(i), n.GetPacketLength(i));
  DecodeRow(record);
}

void TMySqlResultSet::DecodeRow(TMySqlBinds& record) {
  if (Binary) DecodeBinaryRow(&record);
  else DecodeTextRow(&record);
  record.Data = Row;
}

void TMySqlResultSet::DecodeTextRow(TMySqlBinds* record) {
  if (!record) throw EMySqlException(CR_NULL_POINTER);
  ByteReader r(Row, rowLength_);
  try {
    for (TMySqlBind& b : record->Items) {
      uint64_t length = r.U8();
      if (length >= 0xFB) {
        length = LongLength(r, static_cast<uint8_t>(length));
        if (length == UINT64_MAX) {
          b = TMySqlBind{1, 0, 0};
          continue;
        }
      }
      TakeValue(r, length, b);
    }
  } catch (const EReadPastEnd&) {
    TMySqlNet::RaiseMalformed();
  }
}

void TMySqlResultSet::DecodeBinaryRow(TMySqlBinds* record) {
  if (!record) throw EMySqlException(CR_NULL_POINTER);
  if (record->Items.size() < ColumnCount) throw ArgumentException("The row record has too few columns");
  if (fixedSizes_.size() != ColumnCount) SetBinary(true);
  ByteReader r(Row, rowLength_);
  try {
    r.Skip(1);  // the packet header 0x00
    // Two bits of the bitmap are reserved: column j is bit j + 2.
    const uint8_t* nulls = reinterpret_cast<const uint8_t*>(r.Str((ColumnCount + 9) / 8).data());
    for (uint32_t j = 0; j < ColumnCount; ++j) {
      TMySqlBind& b = record->Items[j];
      uint32_t bit = j + 2;
      if (nulls[bit >> 3] & (1u << (bit & 7))) {
        b.IsNull = 1;
        continue;
      }
      uint64_t length = fixedSizes_[j];
      if (length == 0) {
        length = r.U8();
        if (length >= 0xFB) {
          length = LongLength(r, static_cast<uint8_t>(length));
          if (length == UINT64_MAX) {
            b.IsNull = 1;
            continue;
          }
        }
      }
      TakeValue(r, length, b);
    }
  } catch (const EReadPastEnd&) {
    TMySqlNet::RaiseMalformed();
  }
}

void TMySqlResultSet::Close() {
  Row = nullptr;
  rowLength_ = 0;
  Columns.clear();
  TMySqlSession* s = Session;
  Session = nullptr;
  if (s && !Eof && s->Exchanges == exchange_) SkipResult(*s);
}

TMySqlFieldInfos TMySqlResultSet::ReadColumnDefinitions(TMySqlSession& session, uint32_t count,
                                                       const TMySqlResultSet* known, std::string* raw, bool* same) {
  const bool p41 = Protocol41(session);
  TMySqlResultSet reader(&session, {}, p41 ? 7 : 5);
  TMySqlFieldInfos columns;
  TMySqlNet& n = *session.Net;
  // The definitions so far are known's, byte for byte (matched of them,
  // ending at knownAt in known's RawColumns): not decoded.
  bool matching = known && known->ColumnCount == count && known->Columns.size() == count;
  uint32_t matched = 0;
  size_t knownAt = 0;
  if (same) *same = false;
  if (raw) raw->clear();
  try {
    // Each definition is taken apart as it arrives: one that cannot be
    // (a length past its packet) is refused at once, not after the server
    // sent, or failed to send, the rest.
    n.SetBufferCount(static_cast<size_t>(count) + 1);
    for (uint32_t i = 0;; ++i) {
      n.ReadPacket();
      if (IsEofPacket(n)) {
        reader.ReadEof();
        n.UnreadPacket();
        if (i != count) throw EMySqlException(CR_MALFORMED_PACKET);
        break;
      }
      // One more packet than announced would overwrite the first of the ring.
      if (i >= count) throw EMySqlException(CR_MALFORMED_PACKET);
      if (matching) {
        const std::string& k = known->RawColumns;
        const size_t length = n.Length();
        uint32_t keptLength = 0;
        if (k.size() - knownAt >= 4) std::memcpy(&keptLength, k.data() + knownAt, 4);
        if (k.size() - knownAt >= 4 + length && keptLength == length &&
            std::memcmp(k.data() + knownAt + 4, n.Data(), length) == 0) {
          knownAt += 4 + length;
          ++matched;
          continue;
        }
        // Those before were known's: its columns, and its bytes.
        matching = false;
        columns.assign(known->Columns.begin(), known->Columns.begin() + matched);
        if (raw) raw->assign(k, 0, knownAt);
      }
      if (columns.size() < i + 1) columns.resize(i + 1);
      if (raw) {
        const auto length = static_cast<uint32_t>(n.Length());
        raw->append(reinterpret_cast<const char*>(&length), 4);
        raw->append(reinterpret_cast<const char*>(n.Data()), length);
      }
      TMySqlBinds& rec = reader.Record;
      reader.DecodeRowFromBuffer(rec, i);
      TMySqlFieldInfo& f = columns[i];
      if (p41) {
        ByteReader fixed(ValueText(rec, 6));
        uint32_t charset = fixed.U16LE();
        uint32_t length = fixed.U32LE();
        uint8_t type = fixed.U8();
        uint32_t flags = fixed.U16LE();
        uint32_t decimals = fixed.U8();
        FillFieldInfo(ValueText(rec, 4), ValueText(rec, 5), ValueText(rec, 2), ValueText(rec, 3),
                      ValueText(rec, 1), {}, length, decimals, 0, flags, charset, type, f);
      } else {
        ByteReader len(ValueText(rec, 2));
        ByteReader typ(ValueText(rec, 3));
        ByteReader fd(ValueText(rec, 4));
        uint32_t length = len.U24LE();
        uint8_t type = typ.U8();
        uint32_t flags = (session.ServerCapabilities & CLIENT_LONG_FLAG) ? fd.U16LE() : fd.U8();
        uint32_t decimals = fd.U8();
        std::string_view table = ValueText(rec, 0);
        FillFieldInfo(ValueText(rec, 1), {}, table, table, {}, {}, length, decimals, 0, flags, 0, type, f);
      }
    }
  } catch (const EReadPastEnd&) {
    session.Net->SetBufferCount(1);
    TMySqlNet::RaiseMalformed();
  } catch (...) {
    session.Net->SetBufferCount(1);
    throw;
  }
  session.Net->SetBufferCount(1);
  if (matching && count > 0) {
    if (same) *same = true;
    if (raw) raw->clear();
    return {};
  }
  columns.resize(count);
  return columns;
}

}  // namespace zq
