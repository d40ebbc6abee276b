// Smart fetch, the refresh of records by key, and the field-encryption
// hook of record sets.
//
// Smart fetch runs a query first for its key columns (state 2) and reads
// the data of the rows by key, a run of up to FetchRows items at a time, as
// the rows are visited (state 3). Nothing in this system switches it on:
// with state 0 the record set opens and fetches as usual.
//
// Invariants:
// - While smart fetch runs a generated statement, SavedSQL holds the
//   user's text and the command's parameters are the user's ones followed
//   by the generated row parameters; closing (or a failing open) removes
//   the generated ones and gives the command back the user's text.
// - Generated texts are set on the command without re-scanning its
//   parameter list, so the values the user bound stay in place.
// - An item counts as loaded once the data query returned its row; an item
//   the server no longer returns is removed from the row store.
// - Encrypted fields (property 42) need an encryptor: without one the
//   record set refuses to set its fields up rather than keep the values in
//   clear. With one, each fetched block is decrypted in place before its
//   records are linked in.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "access/DASQLGenerator.h"
#include "access/ZqRecordSet.h"
#include "crypto/JxWordHelpers.h"
#include "memdata/Blob.h"
#include "memdata/MemErrors.h"
#include "memdata/MemLayout.h"
#include "typemap/ZqDataTypeMap.h"

namespace zq {

class TSmartFetchInfo {
 public:
  std::unique_ptr<TDASQLGenerator> Generator;
  // The generated row parameters of the data query (TDAParamInfo of the
  // last GenerateRefreshRowsSQL).
  TDAParamsInfo Params;
  std::string KeyFieldsText;
  bool Prepared = false;
  TRowsInfo RowsInfo;
  // The command's own parameters before any row parameter was added.
  std::vector<TParamDesc*> UserParams;
  std::unordered_set<TItemHeader*> Loaded;
};

void TSmartFetchInfoDeleter::operator()(TSmartFetchInfo* info) const { delete info; }

namespace {

// The texts of the generator come from the record set: the user's text
// saved by smart fetch, and the text the command runs.
class TRecordSetGeneratorService : public TSQLGeneratorService {
 public:
  std::string GetUserSQL() override { return recordSet->SavedSQL.empty() ? Command().UserSQL() : recordSet->SavedSQL; }
  std::string GetFinalSQL() override { return Command().SQL; }
  std::string GetFilterSQL() override { return {}; }
  TZqCommand& Command() { return *recordSet->GetCommand(); }
  TZqRecordSet* recordSet = nullptr;
};

// Sets text on the command; scan: markers are rewritten, the parameter
// list is kept either way.
void SetCommandText(TZqCommand& cmd, const std::string& text, bool scan) {
  const bool paramCheck = cmd.ParamCheck, disable = cmd.DisableParamScan;
  cmd.ParamCheck = false;
  cmd.DisableParamScan = !scan;
  try {
    cmd.SetSQL(text);
  } catch (...) {
    cmd.ParamCheck = paramCheck;
    cmd.DisableParamScan = disable;
    throw;
  }
  cmd.ParamCheck = paramCheck;
  cmd.DisableParamScan = disable;
}

void ClearBatch(TZqCommand& cmd) {
  cmd.BatchIters = 1;
  cmd.BatchOffset = 0;
}

}  // namespace

std::unique_ptr<TDASQLGenerator> TZqRecordSet::CreateSQLGenerator() {
  auto gen = std::make_unique<TDASQLGenerator>(
      []() -> std::unique_ptr<TSQLGeneratorService> { return std::make_unique<TRecordSetGeneratorService>(); });
  static_cast<TRecordSetGeneratorService*>(gen->GetService())->recordSet = this;
  gen->SetRecordSet(this);
  return gen;
}

TSmartFetchInfo* TZqRecordSet::GetSmartFetchInfo() {
  if (!SmartFetchInfo) {
    SmartFetchInfo.reset(new TSmartFetchInfo());
    SmartFetchInfo->Generator = CreateSQLGenerator();
  }
  return SmartFetchInfo.get();
}

// The command's parameters back to the user's ones (row parameters of an
// earlier data query dropped, the user's order restored).
static void RestoreUserParams(TZqCommand& cmd, TSmartFetchInfo& info) {
  if (info.UserParams.empty() && !info.Prepared) return;
  for (int i = cmd.Params.Count() - 1; i >= 0; --i) {
    TParamDesc* p = cmd.Params.Items(i);
    if (std::find(info.UserParams.begin(), info.UserParams.end(), p) == info.UserParams.end()) cmd.Params.Delete(i);
  }
  for (size_t i = 0; i < info.UserParams.size(); ++i) {
    const int at = cmd.Params.IndexOf(info.UserParams[i]);
    if (at >= 0 && at != static_cast<int>(i)) cmd.Params.Move(at, static_cast<int>(i));
  }
  info.Params.Clear();
}

void TZqRecordSet::SetSmartFetchSQL(TItemHeader* firstRow, int rowCount) {
  TZqCommand& cmd = *GetCommand();
  ClearBatch(cmd);
  TSmartFetchInfo& info = *GetSmartFetchInfo();
  TDASQLGenerator& gen = *info.Generator;
  switch (SmartFetchState) {
    case 1:
      SetCommandText(cmd, gen.GenerateFalseCondition(), true);
      break;
    case 2: {
      std::string sql = PrefetchSQLHandler ? PrefetchSQLHandler(*this) : std::string();
      if (sql.empty()) sql = gen.GenerateSmartFetchKeySQL(PrefetchFields);
      SetCommandText(cmd, sql, true);
      break;
    }
    case 3: {
      if (info.Prepared) {
        RestoreUserParams(cmd, info);
      } else {
        TFieldDescArray keys;
        GetKeyFieldDescs(keys);
        info.KeyFieldsText.clear();
        for (TFieldDesc* f : keys) info.KeyFieldsText += (info.KeyFieldsText.empty() ? "" : ";") + f->Name;
        if (info.KeyFieldsText.empty()) throw ESmartFetchError(daconsts::SNoKeyFields);
        // The user's text with its markers rewritten: the recorded
        // parameter positions are positions in that text.
        SetCommandText(cmd, SavedSQL, true);
        info.UserParams.clear();
        for (int i = 0; i < cmd.Params.Count(); ++i) info.UserParams.push_back(cmd.Params.Items(i));
        info.RowsInfo.Params.Clear();
        info.RowsInfo.KeyFields = keys;
        for (int i = 0; i < cmd.ParamsInfo.Count(); ++i) {
          TDAParamInfo* p = info.RowsInfo.Params.AddItem();
          p->Assign(*cmd.ParamsInfo.Items(i));
          p->SQLText = nullptr;
          if (!p->ParamRef && i < cmd.Params.Count()) p->ParamRef = cmd.Params.Items(i);
        }
        gen.PrepareRefreshRowsSQL(cmd.SQL, info.RowsInfo);
      }
      if (rowCount == 0 || !firstRow) throw ESmartFetchError(daconsts::SNoDataToFetch);
      TRowsInfo rows;
      rows.KeyFields = info.RowsInfo.KeyFields;
      rows.RowsPrefix = info.RowsInfo.RowsPrefix;
      rows.RowsSuffix = info.RowsInfo.RowsSuffix;
      for (int i = 0; i < info.RowsInfo.Params.Count(); ++i) rows.Params.AddItem()->Assign(*info.RowsInfo.Params.Items(i));
      SetCommandText(cmd, gen.GenerateRefreshRowsSQL(rows, info.Params, rowCount, firstRow), false);
      info.Prepared = true;
      break;
    }
    default:
      throw Exception(Format(daconsts::SInternalErrorInvalidValue,
                             {"TZqRecordSet.SetSmartFetchSQL", "FSmartFetchState", std::to_string(SmartFetchState)}));
  }
  if (cmd.SQL.empty()) throw ESmartFetchError(daconsts::SOnlySelectAllowed);
}

void TZqRecordSet::SmartFetchOpen() {
  if (Prepared) throw EAssertionFailed("Smart fetch needs an unprepared record set (ZqAccess)");
  TZqCommand& cmd = *GetCommand();
  SavedSQL = cmd.UserSQL();
  try {
    SmartFetchState = 1;
    SetSmartFetchSQL(nullptr, 0);
    CheckFieldDescs();
    SmartFetchState = 2;
    SetSmartFetchSQL(nullptr, 0);
    Canceled = false;
    AllRowsFetched = false;
    EOF_ = false;
    // The descriptors stay those of the whole query; the key query fills
    // only its fields.
    InternalExecute(true);
    SmartFetchState = 3;
    if (SmartFetchInfo) SmartFetchInfo->Loaded.clear();
  } catch (...) {
    ClearBatch(cmd);
    if (SmartFetchInfo) RestoreUserParams(cmd, *SmartFetchInfo);
    SetCommandText(cmd, SavedSQL, true);
    SavedSQL.clear();
    if (cmd.GetCursorState() >= curExecuted) cmd.SetCursorState(curInactive);
    throw;
  }
}

void TZqRecordSet::SmartFetchClose() {
  TZqCommand& cmd = *GetCommand();
  SmartFetchState = 1;
  ClearBatch(cmd);
  if (SmartFetchInfo) {
    RestoreUserParams(cmd, *SmartFetchInfo);
    SmartFetchInfo->Prepared = false;
    SmartFetchInfo->Loaded.clear();
  }
  SetCommandText(cmd, SavedSQL, true);
  SavedSQL.clear();
}

void TZqRecordSet::RefreshRecord(uint8_t* recBuf, bool /*flag*/) {
  if (SmartFetchState != 3 || !SmartFetchInfo) return;
  TSmartFetchInfo& info = *SmartFetchInfo;
  TItemHeader* item = CurrentItem;
  if (!item || (recBuf && recBuf != Item::Record(item))) {
    for (TItemHeader* i = FirstItem; i; i = Item::Next(i))
      if (Item::Record(i) == recBuf) item = i;
  }
  if (!item || info.Loaded.count(item)) return;

  // A run of items without data: forward from the item, then backward.
  std::vector<TItemHeader*> run;
  for (TItemHeader* i = item; i && static_cast<int>(run.size()) < FetchRows; i = Item::Next(i))
    if (!info.Loaded.count(i)) run.push_back(i);
  for (TItemHeader* i = Item::Prev(item); i && static_cast<int>(run.size()) < FetchRows; i = Item::Prev(i))
    if (!info.Loaded.count(i)) run.insert(run.begin(), i);
  // The run as a linked stretch: the first item and the count up to the last.
  int span = 0;
  for (TItemHeader* i = run.front(); i; i = Item::Next(i)) {
    ++span;
    if (i == run.back()) break;
  }

  SetSmartFetchSQL(run.front(), span);
  ExecuteCommand();
  if (!SmartFetchResultMatches()) throw Exception(daconsts::SFieldsNotCorresponding);
  TFieldDescArray keys = info.RowsInfo.KeyFields;
  TBlockHeader* block = BlockManager->AllocBlock(FetchRows);
  try {
    for (;;) {
      ClearBlockComplexFields(block);
      int count = 0;
      FetchBlock(block, false, count);
      DecryptFetchedRecords(block, count);
      for (int r = 0; r < count; ++r) {
        uint8_t* received = Item::Record(BlockManager->ItemAt(block, r));
        for (TItemHeader* target : run) {
          if (info.Loaded.count(target)) continue;
          uint8_t* rec = Item::Record(target);
          bool same = true;
          for (TFieldDesc* k : keys)
            if (CompareFields(rec, received, k, coOrdinal) != 0) {
              same = false;
              break;
            }
          if (!same) continue;
          FreeComplexFields(rec, true);
          std::memcpy(rec, received, static_cast<size_t>(RecordSize));
          // The values belong to the item now.
          for (TFieldDesc* f : *FieldDescs)
            if (f->IsComplex && !IsCalcField(f) && !f->HasParent) StoreAt<void*>(received, f->DataOffset, nullptr);
          info.Loaded.insert(target);
          break;
        }
      }
      FreeBlockComplexFields(block, count);  // rows no item asked for
      const uint8_t state = GetCommand()->GetCursorState();
      if (count < FetchRows || state == curFetched || state == curInactive) break;
    }
  } catch (...) {
    FreeBlockComplexFields(block, Block::ItemCount(block));
    BlockManager->FreeBlock(block);
    throw;
  }
  BlockManager->FreeBlock(block);

  int removed = 0;
  bool itemGone = false;
  for (TItemHeader* i : run) {
    if (info.Loaded.count(i)) continue;
    if (i == item) itemGone = true;
    if (i == CurrentItem) CurrentItem = Item::Prev(i) ? Item::Prev(i) : Item::Next(i);
    RemoveItem(i);
    --RecordCount;
    ++removed;
  }
  if (removed > 0 && OnItemsRemoved) OnItemsRemoved(*this, removed);
  if (itemGone) throw ESmartFetchError(daconsts::SRecordNotFound);
}

namespace {

// The storage types whose values the field-value encryption can take,
// with the form the encryption routines see them in.
uint16_t EncryptionForm(uint16_t dataType) {
  switch (dataType) {
    case dtString:
    case dtExtString:
      return dtString;
    case dtWideString:
    case dtExtWideString:
      return dtWideString;
    case dtBytes:
    case dtVarBytes:
    case dtExtBytes:
    case dtExtVarBytes:
      return dtBytes;
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
      return dataType;
    default:
      return 0;
  }
}

// The name of the field's database type, or its code when the registry
// does not know it (or has not been set up, as in a process without a
// database client).
std::string DBTypeText(const TZqFieldDesc* field) {
  try {
    if (const TDBTypeInfo* info = DBTypeInfos().FindTypeInfo(field->DBType)) return info->Name;
  } catch (const Exception&) {
  }
  return std::to_string(field->DBType);
}

}  // namespace

void TZqRecordSet::SetupFieldEncryption() {
  for (TFieldDesc* f : *FieldDescs)
    if (TZqFieldDesc* zf = f ? f->AsZqFieldDesc() : nullptr) {
      zf->EncryptMethod = nullptr;
      zf->DecryptMethod = nullptr;
      zf->EncryptedPosition = -1;
    }
  std::vector<std::string> names;
  GetCommand()->GetSQLInfo()->NamesFromList(EncryptedFields, names, false);
  if (names.empty()) return;
  // Without an encryptor the values would be written and read in clear:
  // refuse rather than pretend.
  if (!Encryptor)
    throw Exception("The record set lists encrypted fields but has no encryptor: " + TrimBlanks(EncryptedFields));
  int32_t position = 0;
  for (TFieldDesc* f : *FieldDescs) {
    TZqFieldDesc* zf = f ? f->AsZqFieldDesc() : nullptr;
    if (!zf) continue;
    const bool listed = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      return SameFieldName(n, zf->Name) || (!zf->ActualName.empty() && SameFieldName(n, zf->ActualName));
    });
    if (!listed) continue;
    if (zf->FieldKind != fkData || zf->HasParent || zf->IsObject || EncryptionForm(zf->DataType) == 0)
      throw Exception(Format(daconsts::SEncryptionNotSupported, {DBTypeText(zf)}));
    zf->EncryptMethod = TZqEncryptorUtils::GetEncryptMethod(Encryptor);
    zf->DecryptMethod = TZqEncryptorUtils::GetDecryptMethod(Encryptor);
    zf->EncryptedPosition = position++;
  }
}

void TZqRecordSet::DecryptFetchedRecords(TBlockHeader* block, int count) {
  for (TFieldDesc* f : *FieldDescs) {
    TZqFieldDesc* zf = f ? f->AsZqFieldDesc() : nullptr;
    if (!zf || !zf->DecryptMethod) continue;
    for (int i = 0; i < count; ++i) DecryptFieldInRecord(zf, Item::Record(BlockManager->ItemAt(block, i)));
  }
}

// The stored value is read in the record's own external form, decrypted
// there and written back without marking the field changed.
void TZqRecordSet::DecryptFieldInRecord(TZqFieldDesc* field, uint8_t* recBuf) {
  if (GetNull(field, recBuf)) return;
  const uint16_t form = EncryptionForm(field->DataType);
  uint8_t status = 0;
  uint32_t size = 0;
  if (form == dtBlob || form == dtMemo || form == dtWideMemo) {
    TBlob* blob = GetBlob(field, recBuf);
    if (!blob) return;
    if (form == dtBlob) {
      field->DecryptMethod(blob, dtBlob, size, status);
      return;
    }
    TBytes bytes = blob->GetAsBytes();
    size = static_cast<uint32_t>(bytes.size());
    if (size == 0) return;
    field->DecryptMethod(bytes.data(), form, size, status);
    if (status != 1) blob->SetAsBytes(bytes.data(), size);
    SecureZero(bytes.data(), bytes.size());
    return;
  }
  const bool wide = form == dtWideString;
  const bool var = field->DataType == dtVarBytes || field->DataType == dtExtVarBytes;
  TBytes buf((static_cast<size_t>(field->Length) + 2) * (wide ? 2 : 1) + 4, 0);
  int len = 0;
  GetField(field, recBuf, buf.data(), len);
  uint8_t* value = buf.data() + (var ? 2 : 0);
  size = static_cast<uint32_t>(len);
  field->DecryptMethod(value, form, size, status);
  if (status == 1) return;
  uint8_t* lenWord = field->HasValueLen ? recBuf + field->Offset : nullptr;
  int outLen = static_cast<int>(size);
  if (wide) outLen = static_cast<int>(size / 2);
  if (var) StoreAt<uint16_t>(buf.data(), 0, static_cast<uint16_t>(size));
  PutFieldData(field, recBuf + field->DataOffset, lenWord, var ? buf.data() : value, outLen);
  SecureZero(buf.data(), buf.size());
}

}  // namespace zq
