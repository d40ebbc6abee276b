// The loader base and the record helper; see ZqLoader.h.
#include "access/ZqLoader.h"

#include "memdata/MemErrors.h"

namespace zq {

// ---- TZqLoader ------------------------------------------------------------------

TZqLoader::TZqLoader() = default;

TZqLoader::~TZqLoader() = default;

TZqLoaderColumn* TZqLoader::AddColumn() {
  std::unique_ptr<TZqLoaderColumn> column = GetColumnClass()();
  // The raw pointer is taken before the move empties the unique_ptr; afterwards Columns owns the
  // column and the caller only borrows it.
  TZqLoaderColumn* raw = column.get();
  Columns.Add(std::move(column));
  return raw;
}

void TZqLoader::CreateColumnFromField(TZqLoaderColumn& column, const TFieldDesc& field) {
  // FieldNo 1 becomes Index 0, in step with the 0-based column numbers that PutColumnData takes.
  column.Index = field.FieldNo - 1;
  column.Name = field.Name;
  column.SetDataType(field.DataType);
  column.SubDataType = field.SubDataType;
  const uint16_t t = field.DataType;
  if ((t >= dtInt8 && t <= dtFloat) || (t >= dtCurrency && t <= dtFMTBCD)) {
    column.Precision = field.Length;
    column.Scale = field.Scale;
  } else {
    column.Size = field.Length;
    column.DataSize = field.Size;
  }
}

bool TZqLoader::SetProp(int32_t id, const Variant& value) {
  switch (id) {
    case propQuoteNames:
      QuoteNames = value.ToBool();
      return true;
    case propClearValuesAfterRow:
      ClearValuesAfterRow = value.ToBool();
      return true;
    default:
      RaiseInvalidProp("TZqLoader.SetProp", id);
  }
}

bool TZqLoader::GetProp(int32_t id, Variant& value) {
  switch (id) {
    case propQuoteNames:
      value = Variant::Boolean(QuoteNames);
      return true;
    case propClearValuesAfterRow:
      value = Variant::Boolean(ClearValuesAfterRow);
      return true;
    default:
      RaiseInvalidProp("TZqLoader.GetProp", id);
  }
}

void TZqLoader::Prepare() {
  HasSharedValues = false;
  if (TrimBlanks(TableName).empty()) throw Exception(daconsts::STableNameNotDefined);
  Reset();
  BeforePrepare();
}

void TZqLoader::Reset() {
  LastRow = -1;
  LoadedRows = 0;
}

void TZqLoader::PutColumnData(int32_t column, int32_t row, const Variant& value) {
  if (column < 0 || column >= Columns.Count()) throw Exception(daconsts::SInvalidColumnNumber);
  // After Reset LastRow is -1, so only row 1 passes. While row 1 is being filled LastRow is 0, and
  // rows 1 and 2 pass but 3 is refused, so no row can be skipped or returned to.
  if (row < LastRow + 1 || row < 1 || row > LastRow + 2) throw Exception(daconsts::SInvalidRowNumber);
  if (!IsPutDataAllowed()) throw Exception(daconsts::SPutDataOutsideEvent);
  LastRow = row - 1;
  PutColumnValue(*Columns.Items(column), row, value);
}

void TZqLoader::AddRefSharedValue(const Variant& value) {
  if (value.VType() != varSharedObject) return;
  // A variant of the shared type may hold a null object, which takes no reference and leaves
  // HasSharedValues as it is.
  if (IRefCounted* object = value.RawSharedObject()) {
    object->AddRef();
    HasSharedValues = true;
  }
}

void TZqLoader::ReleaseSharedValue(const Variant& value) {
  if (value.VType() != varSharedObject) return;
  if (IRefCounted* object = value.RawSharedObject()) object->Release();
}

// ---- TDataHelper ----------------------------------------------------------------

TDataHelper::~TDataHelper() { FreeBuffer(); }

void TDataHelper::ReleaseOwnValues() {
  // Frees only what this buffer still owns. After AppendRecord the flag is false, so values the
  // data set now holds are not destroyed here.
  if (recBuf_ && ownsValues_ && Data->HasComplexFields) Data->FreeComplexFields(recBuf_, true);
  ownsValues_ = false;
}

void TDataHelper::FreeBuffer() {
  // The complex values go first, because they are reached through the record buffer that is freed
  // next.
  ReleaseOwnValues();
  TData::FreeRecBuf(recBuf_);
  recBuf_ = nullptr;
}

void TDataHelper::AllocBuffer() {
  FreeBuffer();
  recBuf_ = Data->AllocRecBuf();
}

void TDataHelper::InitRecord() {
  if (!recBuf_) AllocBuffer();
  // A record that was initialised but never appended still owns its values; they must go before
  // the buffer is initialised again, or they would be lost.
  ReleaseOwnValues();
  Data->InitRecord(recBuf_);
  if (Data->HasComplexFields) {
    Data->CreateComplexFields(recBuf_, true);
    ownsValues_ = true;
  }
}

void TDataHelper::AppendRecord() {
  if (!recBuf_) RaiseInternalError("TDataHelper.AppendRecord: no record buffer");
  Data->AppendRecord(recBuf_);
  ownsValues_ = false;  // the data set holds them now
}

bool TDataHelper::NextRecord() {
  // Allocates only when there is no buffer, so after a change of field layout AllocBuffer has to
  // be called first.
  if (!recBuf_) AllocBuffer();
  ReleaseOwnValues();
  Data->GetNextRecord(recBuf_);
  return !Data->GetEOF();
}

TFieldDesc* TDataHelper::FieldOf(int fieldNo) const {
  // Reading and writing a field both pass through here, so neither goes on without a buffer. Field
  // 1 maps to item 0.
  if (!recBuf_) RaiseInternalError("TDataHelper: no record buffer");
  return Data->FieldDescs->GetItems(fieldNo - 1);
}

void TDataHelper::GetFieldValue(int fieldNo, Variant& value) { Data->GetFieldAsVariant(FieldOf(fieldNo), recBuf_, value); }

void TDataHelper::SetFieldValue(int fieldNo, const Variant& value) {
  Data->PutFieldAsVariant(FieldOf(fieldNo), recBuf_, value);
}

}  // namespace zq
