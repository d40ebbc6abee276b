// Key and data fields, the identity column and the output parameters of
// the MySQL record set, answered from the MySQL column flags of its field
// descriptors. The output values of a stored-procedure call arrive as the
// single row of the call text's trailing SELECT ("@name" columns, or the
// first column for a function's result) and are copied into the command's
// parameters.
#include <algorithm>
#include <cstring>

#include "memdata/Blob.h"
#include "memdata/MemErrors.h"
#include "memdata/ZqVector.h"
#include "mysql/MyRecordSet.h"

namespace zq {

namespace {

constexpr const char* kDataTypeNotSupported = "Data type is not supported";

TMySQLFieldDesc* AsMy(TFieldDesc* f) { return dynamic_cast<TMySQLFieldDesc*>(f); }

}  // namespace

bool TMySQLRecordSet::IsKeyOfAllTables() { return UpdatingTableIndex < 0 || KeysOfAllTables; }

// Not hidden, and of the asked tables: all of them, the updating table, or
// none (unless fields without a table are excluded).
static bool Belongs(TMySQLRecordSet& rs, TFieldDesc* f, bool allTables) {
  if (f->Hidden) return false;
  if (allTables) return true;
  TMySQLFieldDesc* my = AsMy(f);
  if (!my) return false;
  if (!my->TableInfo) return !rs.TableFieldsOnly;
  return my->TableInfo == rs.GetUpdatingTableInfo();
}

void TMySQLRecordSet::GetTableKeyFields(TFieldDescArray& list, bool allTables) {
  list.clear();
  bool anyPrimary = false;
  for (TFieldDesc* f : *FieldDescs) {
    if (!f->IsKey || !Belongs(*this, f, allTables)) continue;
    list.push_back(f);
    if (TMySQLFieldDesc* my = AsMy(f); my && my->IsPrimaryKey) anyPrimary = true;
  }
  if (anyPrimary)
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](TFieldDesc* f) {
                                TMySQLFieldDesc* my = AsMy(f);
                                return !my || !my->IsPrimaryKey;
                              }),
               list.end());
}

void TMySQLRecordSet::GetTableDataFields(TFieldDescArray& list, bool allTables) {
  list.clear();
  for (TFieldDesc* f : *FieldDescs)
    if (f->FieldKind == fkData && !f->ReadOnly && Belongs(*this, f, allTables)) list.push_back(f);
}

void TMySQLRecordSet::GetUpdatingKeyInfo() {
  IdentityField = nullptr;
  IdentityAmongKeys = false;
  TZqTableInfo* table = GetUpdatingTableInfo();
  if (!table) return;
  int primaryKeys = 0;
  for (TFieldDesc* f : *FieldDescs) {
    TMySQLFieldDesc* my = AsMy(f);
    if (f->Hidden || !my || my->TableInfo != table) continue;
    // The same column selected twice counts once.
    if (IdentityField && f->ActualName == IdentityField->ActualName) continue;
    if (f->IsAutoIncrement && !IdentityField) IdentityField = f;
    if (my->IsPrimaryKey) ++primaryKeys;
  }
  IdentityAmongKeys = IdentityField != nullptr && primaryKeys > 1;
}

void TMySQLRecordSet::DoAfterFetch() {
  TZqRecordSet::DoAfterFetch();
  TMySQLCommand* cmd = MyCommand();
  if (cmd->StoredProcCall && RecordCount == 1 && cmd->Params.Count() > 0 && FirstItem) AssignOutParams();
}

void TMySQLRecordSet::AssignOutParams() { AssignOutParamsTo(*MyCommand()); }

void TMySQLRecordSet::FetchOutParams() {
  TMySQLCommand* cmd = MyCommand();
  if (!cmd->StoredProcCall || cmd->OutParamSelect.empty() || !cmd->GetConnection() || !IsOutParamCallText()) return;
  FetchAll();
  // The SELECT of the output variables is the call text's last result:
  // when the result read was the last, it held them (already assigned).
  if (ReleaseOutcome != 1 && !cmd->NextResult) return;
  // The first result was the procedure's own: its rows stay in the row
  // store, the call's later results are read and dropped, and the output
  // variables the call text set are read once more, on the same session.
  ReleaseAllResults();
  cmd->SetCursorState(curFetched);
  TMySQLRecordSet reader;
  reader.SetConnection(cmd->GetConnection());
  reader.SetProp(propFetchAll, Variant::Boolean(true));
  reader.BinaryAsText = BinaryAsText;
  reader.TinyIntAsBoolean = TinyIntAsBoolean;
  reader.SetSQL(cmd->OutParamSelect);
  reader.Open();
  if (reader.RecordCount == 1 && reader.FirstItem) reader.AssignOutParamsTo(*cmd);
  reader.Close();
}

void TMySQLRecordSet::AssignOutParamsTo(TMySQLCommand& target) {
  TMySQLCommand* cmd = &target;
  uint8_t* rec = AllocRecBuf();
  struct Freer {
    uint8_t* p;
    ~Freer() { TData::FreeRecBuf(p); }
  } freer{rec};
  std::memcpy(rec, GetItemRecord(FirstItem), static_cast<size_t>(RecordSize));

  for (int i = 0; i < cmd->Params.Count(); ++i) {
    TParamDesc* p = cmd->Params.Items(i);
    const uint8_t dir = p->GetParamType();
    if (dir != pdOutput && dir != pdInputOutput && dir != pdResult) continue;
    TFieldDesc* field = dir == pdResult ? (FieldDescs->Count() > 0 ? FieldDescs->Items(0) : nullptr)
                                        : FindField("@" + p->GetName());
    if (!field) continue;
    const uint16_t type = p->GetDataType();
    if (type == dtFloat32Vector) {
      if (field->DataType != dtBlob && field->DataType != dtMemo && field->DataType != dtWideMemo)
        throw EAssertionFailed("Unsupported field datatype (" + std::to_string(field->DataType) + ")");
      TBlob* blob = GetNull(field, rec) ? nullptr : GetBlob(field, rec);
      auto* vector = dynamic_cast<TZqVector*>(p->GetObject());
      if (!vector) {
        p->CreateObject();
        vector = dynamic_cast<TZqVector*>(p->GetObject());
      }
      if (vector) {
        const TBytes bytes = blob ? blob->GetAsBytes() : TBytes();
        if (bytes.empty())
          vector->ClearValues();
        else
          vector->SetData(bytes.data(), bytes.size());
        p->SetNull(vector->Count() == 0);
      }
      continue;
    }
    if (type != dtBlob && type != dtMemo && type != dtWideMemo) {
      Variant value;
      GetMappedFieldAsVariant(field, rec, value);
      // An unsigned BIGINT column is held in a signed 64-bit field.
      if (const TMySQLFieldDesc* my = AsMy(field); my && my->IsUnsigned && value.VType() == varInt64)
        value = Variant::QWord(static_cast<uint64_t>(value.RawInt()));
      p->SetValue(value);
      continue;
    }
    // BLOB parameters receive the value into their own BLOB object.
    auto* dst = dynamic_cast<TBlob*>(p->GetObject());
    if (!dst) {
      p->CreateObject();
      dst = dynamic_cast<TBlob*>(p->GetObject());
    }
    if (!dst) continue;
    const bool isNull = GetNull(field, rec);
    if (field->IsBlob) {
      TBlob* src = isNull ? nullptr : GetBlob(field, rec);
      dst->Clear();
      if (src) {
        if (src->IsUnicode() == dst->IsUnicode())
          dst->Assign(*src);
        else if (dst->IsUnicode())
          dst->SetAsWideString(src->GetAsWideString());
        else
          dst->SetAsString(src->GetAsString());
      }
      p->SetNull(src == nullptr || src->IsNull());
      continue;
    }
    switch (field->DataType) {
      case dtString:
      case dtExtString:
      case dtWideString:
      case dtExtWideString:
      case dtBytes:
      case dtVarBytes:
      case dtExtVarBytes: {
        dst->Clear();
        if (!isNull) {
          Variant value;
          GetFieldAsVariant(field, rec, value);
          if (value.VType() == varByteArray) {
            const TVarArray* bytes = value.Array();
            dst->SetAsBytes(bytes->Bytes.data(), bytes->Bytes.size());
          } else if (dst->IsUnicode()) {
            dst->SetAsWideString(value.ToWideString());
          } else {
            dst->SetAsString(value.ToAnsiString());
          }
        }
        p->SetNull(isNull);
        break;
      }
      default: throw Exception(kDataTypeNotSupported);
    }
  }
  cmd->OutParamResult = true;
  cmd->PriorRowsAffected = true;
}

}  // namespace zq
