// The record set: execution, block-by-block fetching, properties; see
// ZqRecordSet.h. Field mapping and conversion are in ZqRecordSetFields.cpp,
// the updating table and key fields in ZqRecordSetKeys.cpp.
#include "access/ZqRecordSet.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "memdata/MemErrors.h"
#include "support/ZqFunctions.h"

namespace zq {

// Runs a command and brings its rows into the in-memory store block by block. InternalOpen leads
// to InternalExecute, which executes, sets up the fields and fetches one block or all of them.
// Later GetNextRecord calls Fetch when the linked list of rows runs out. Fetch deals with locking,
// events and a parent, InternalFetch has a block filled by FetchBlock, and LinkFetchedBlock
// threads its rows into the list. The command's cursor state decides whether Fetch tries at all.
// In unidirectional mode one block is filled again and again, so earlier rows are overwritten.
TZqRecordSet::TZqRecordSet() {
  FetchRows = 25;
  LongStrings = true;
  FlatBuffers = true;
  Flag90 = true;
}

TZqRecordSet::~TZqRecordSet() {
  // The row store's destructor cannot reach InternalClose of this class.
  try {
    // An exception leaving a destructor would end the program, so a failed close is dropped and
    // the releases below still run.
    Close();
  } catch (...) {
  }
  FreeFetchBuffer();
  if (ownsTablesInfo_) delete TablesInfo;
  TablesInfo = nullptr;
  command_.reset();
}

void TZqRecordSet::MakeCommand() {
  CreateCommand();
  if (!command_) throw EAssertionFailed("CreateCommand made no command (ZqAccess)");
  // Rules that are already set are kept. Otherwise the command's class supplies them, which is why
  // the command has to exist first.
  if (!MapRules) MapRules = command_->GetMapRulesClass()();
}

void TZqRecordSet::SetCommand(std::unique_ptr<TZqCommand> command) { command_ = std::move(command); }

void TZqRecordSet::CreateTablesInfo() {
  if (TablesInfo) return;
  TablesInfo = new TZqTablesInfo(GetCommand()->GetTableInfoClass());
  ownsTablesInfo_ = true;
}

void TZqRecordSet::CreateDataObjects() {
  TMemData::CreateDataObjects();
  // The tables list is made on first need: the command may not exist yet.
}

void TZqRecordSet::FreeDataObjects() {
  if (!Parent && ownsTablesInfo_) {
    delete TablesInfo;
    ownsTablesInfo_ = false;
  }
  // A list borrowed from a parent is only forgotten here; deleting it is up to its owner.
  if (!ownsTablesInfo_) TablesInfo = nullptr;
  TMemData::FreeDataObjects();
}

void TZqRecordSet::AttachParentData(TData* parent) {
  TMemData::AttachParentData(parent);
  if (auto* p = dynamic_cast<TZqRecordSet*>(parent)) {
    // The record set's own list is deleted before the pointer is overwritten with the parent's,
    // which remains the parent's property.
    if (ownsTablesInfo_) delete TablesInfo;
    ownsTablesInfo_ = false;
    TablesInfo = p->GetTablesInfo();
    UpdatingTableIndex = p->UpdatingTableIndex;
  }
}

void TZqRecordSet::SetTrimFixedStrings(bool value) {
  TMemData::SetTrimFixedStrings(value);
  GetCommand()->TrimFixedStrings = value;
}

bool TZqRecordSet::GetConvertEOL() const {
  if (!command_ || !command_->GetConnection()) return false;
  return command_->GetConnection()->GetConvertEOL();
}

void TZqRecordSet::InitSortColumn(TSortColumn& column) {
  TMemData::InitSortColumn(column);
  if (command_ && command_->GetConnection()) column.SortKind = command_->GetConnection()->GetSortCaseOption();
}

void TZqRecordSet::SortItems() {
  // Sorting works on the rows in memory, so with a sort column set the remaining blocks are
  // fetched first.
  if (GetSortColumnCount() > 0) FetchAll();
  TMemData::SortItems();
}

void TZqRecordSet::CheckIndexFieldNames() {
  // Unidirectional reading keeps a single block in memory, so the full set of rows that sorting by
  // field names needs is not there.
  if (UniDirectional) throw Exception(daconsts::SUniDirectionalIndexFieldNames);
}

// ---- prepare, execute, open, close -------------------------------------------

void TZqRecordSet::InternalPrepare() { GetCommand()->Prepare(); }

void TZqRecordSet::InternalUnprepare() { GetCommand()->Unprepare(); }

bool TZqRecordSet::CommandReturnsRows() { return GetCommand()->SQLType == stQuery; }

bool TZqRecordSet::IsCommandIdle() {
  // These are the same two states in which Fetch returns false without asking the command.
  const uint8_t state = GetCommand()->GetCursorState();
  return state == curInactive || state == curFetched;
}

void TZqRecordSet::Prepare() {
  if (Prepared) return;
  TMemData::Prepare();
  if (CommandReturnsRows()) {
    try {
      // With the fields set up here, InternalExecute can skip that step while Prepared is set,
      // unless NeedInitFieldDescs asks for it.
      InternalInitFields();
      Prepared = true;
    } catch (...) {
      // A failed field setup also takes back the command's preparation, so that the flag and the
      // command agree.
      Prepared = false;
      InternalUnprepare();
      throw;
    }
  }
}

void TZqRecordSet::Unprepare() {
  TMemData::Unprepare();
  if (TablesInfo) TablesInfo->Clear();
}

void TZqRecordSet::ForceUnprepare() {
  // Unlike Unprepare, this bypasses the base class and leaves TablesInfo filled.
  InternalUnprepare();
  Prepared = false;
}

void TZqRecordSet::ExecuteCommand(int32_t iters, int32_t offset) {
  TZqCommand* cmd = GetCommand();
  // A count other than 1, an offset other than 0 or an array in the first parameter selects batch
  // execution. The array sizes of the other parameters are not looked at.
  if (iters != 1 || offset != 0 || (cmd->Params.Count() > 0 && cmd->Params.Items(0)->GetArraySize() > 1)) {
    cmd->ExecuteBatch(iters, offset);
  } else {
    // An earlier batch may have left other values in the command, so a single execution sets both
    // explicitly.
    cmd->SetProp(propBatchIters, Variant::Integer(1));
    cmd->SetProp(propBatchOffset, Variant::Integer(0));
    cmd->Execute();
  }
  Canceled = false;
}

void TZqRecordSet::InternalOpen(bool disableInitFields) {
  if (SmartFetchState != 0) {
    SmartFetchOpen();
    return;
  }
  TZqCommand* cmd = GetCommand();
  Canceled = false;
  AllRowsFetched = false;
  EOF_ = false;
  // Only smart fetch swaps the command's text (SmartFetchOpen saves it);
  // outside it the command holds the user's text as it was at the open, and
  // a copy of it (possibly many megabytes) would only be a second one.
  SavedSQL.clear();
  try {
    InternalExecute(disableInitFields);
  } catch (...) {
    if (!Prepared) InternalUnprepare();
    // After a failed open the cursor must not look executed. It falls back to curPrepared if the
    // preparation still stands, otherwise to curInactive, where Fetch returns false.
    if (cmd->GetCursorState() >= curExecuted) cmd->SetCursorState(Prepared ? curPrepared : curInactive);
    throw;
  }
}

void TZqRecordSet::InternalExecute(bool disableInitFields) {
  TZqCommand* cmd = GetCommand();
  try {
    if (cmd->BatchIters != 1 || cmd->BatchOffset != 0 ||
        (cmd->Params.Count() > 0 && cmd->Params.Items(0)->GetArraySize() > 1))
      ExecuteCommand(cmd->BatchIters, cmd->BatchOffset);
    else
      ExecuteCommand(1, 0);
    // Reopen passes true, so its fields stay as they are unless ResultShapeChanged reports a
    // difference. A prepared record set already has its fields from Prepare and rebuilds them only
    // if NeedInitFieldDescs says so.
    if ((!disableInitFields || ResultShapeChanged()) && (!Prepared || NeedInitFieldDescs())) CheckFieldDescs();
    if (FetchAllRows)
      FetchAll();
    else
      Fetch(false);
  } catch (...) {
    // The handler is told of a failure in field setup or in the first fetch as well as in the
    // execution itself; the exception then travels on.
    if (AfterExecute) AfterExecute(*this, false);
    throw;
  }
  if (AfterExecute) AfterExecute(*this, true);
}

void TZqRecordSet::CheckFieldDescs() { InternalInitFields(); }

void TZqRecordSet::InternalClose() {
  // An empty SavedSQL means that no command text was put aside, so there is no swap to end.
  if (SmartFetchState != 0 && !SavedSQL.empty()) SmartFetchClose();
  AllRowsFetched = false;
  FreeFetchBuffer();
}

void TZqRecordSet::Reopen() {
  // A record set with a parent shows the parent's rows and has none of its own to reload.
  if (Parent) return;
  TZqCommand* cmd = GetCommand();
  // Going back to curPrepared and no further lets the command run again without a new preparation.
  if (cmd->GetCursorState() > curPrepared) cmd->SetCursorState(curPrepared);
  FreeData();
  InitData();
  if (OnReopen) OnReopen(*this);
  InternalOpen(true);
  if (IsFiltered()) FilterUpdated();
}

void TZqRecordSet::FetchAll() {
  // Fetch also returns false when BeforeFetch cancels, so the rows in memory can be incomplete
  // after this loop.
  while (Fetch(false)) {
  }
}

void TZqRecordSet::FreeFetchBuffer() {
  std::free(FetchBuffer);
  FetchBuffer = nullptr;
  FetchBufferSize = 0;
}

void TZqRecordSet::SetConnection(TZqConnection* connection) { GetCommand()->SetConnection(connection); }

void TZqRecordSet::SetTransaction(TZqTransaction* transaction) { GetCommand()->SetTransaction(transaction); }

void TZqRecordSet::SetSQL(std::string text) { GetCommand()->SetSQL(std::move(text)); }

// ---- fetching --------------------------------------------------------------

bool TZqRecordSet::Fetch(bool fetchBack) {
  // LockClones returns a mutex that is already locked, hence adopt_lock below: the guard only
  // takes over the unlocking, on a return as well as on an exception. A null result leaves the
  // guard empty.
  std::recursive_mutex* lock = LockClones();
  std::unique_lock<std::recursive_mutex> guard;
  if (lock) guard = std::unique_lock<std::recursive_mutex>(*lock, std::adopt_lock);
  if (Parent) {
    // The rows belong to the parent, so the parent does the fetching, under the lock taken above.
    if (auto* p = dynamic_cast<TMemData*>(Parent)) return p->Fetch(fetchBack);
    return false;
  }
  TZqCommand* cmd = GetCommand();
  const uint8_t state = cmd->GetCursorState();
  if (state == curInactive || state == curFetched) return false;
  bool cancel = false;
  DoBeforeFetch(cancel);
  if (cancel) return false;
  bool result;
  try {
    result = InternalFetch(fetchBack);
  } catch (...) {
    // After an error the side being read is marked as ended, so that a reading loop stops instead
    // of running into the same error again.
    if (fetchBack)
      BOF_ = true;
    else
      EOF_ = true;
    try {
      // AfterFetch runs after a failure too, but an exception from it must not replace the one
      // being passed on.
      DoAfterFetch();
    } catch (...) {
    }
    throw;
  }
  DoAfterFetch();
  return result;
}

void TZqRecordSet::DoBeforeFetch(bool& cancel) {
  // Canceled stays in force until the next open or execution resets it.
  if (Canceled) throw Exception(daconsts::SFetchCanceled);
  cancel = false;
  if (BeforeFetch) BeforeFetch(*this, cancel);
  if (cancel) {
    TZqCommand* cmd = GetCommand();
    const uint8_t state = cmd->GetCursorState();
    // Canceling ends the whole fetch, not just this block: in state curFetched, later calls of
    // Fetch return false at once.
    if (state == curFetching || state == curFetchingAll) cmd->SetCursorState(curFetched);
  }
}

void TZqRecordSet::DoAfterFetch() {
  if (AfterFetch) AfterFetch(*this);
  SyncClones();
}

// Zero rows is what InternalFetch takes as the end of the data.
void TZqRecordSet::FetchBlock(TBlockHeader*, bool, int& count) { count = 0; }

void TZqRecordSet::ClearBlockComplexFields(TBlockHeader* block) {
  if (!HasComplexFields) return;
  const int capacity = Block::ItemCount(block);
  for (TFieldDesc* f : *FieldDescs) {
    if (!f->IsComplex || IsCalcField(f) || f->HasParent) continue;
    // All slots are cleared, not only those about to be filled. FetchBlock can stop or throw at
    // any row, and FreeBlockComplexFields then walks the whole block and would take leftover bytes
    // for pointers.
    for (int i = 0; i < capacity; ++i)
      StoreAt<void*>(Item::Record(BlockManager->ItemAt(block, i)), f->DataOffset, nullptr);
  }
}

void TZqRecordSet::FreeBlockComplexFields(TBlockHeader* block, int count) {
  if (!HasComplexFields) return;
  for (int i = 0; i < count; ++i) {
    uint8_t* rec = Item::Record(BlockManager->ItemAt(block, i));
    FreeComplexFields(rec, true);
    // The next user of the slot starts from empty values.
    for (TFieldDesc* f : *FieldDescs)
      if (f->IsComplex && !IsCalcField(f) && !f->HasParent) StoreAt<void*>(rec, f->DataOffset, nullptr);
  }
}

bool TZqRecordSet::InternalFetch(bool fetchBack) {
  TZqCommand* cmd = GetCommand();
  // A state at or past curFetching is left alone, so a later block does not set the cursor back.
  if (cmd->GetCursorState() < curFetching) cmd->SetCursorState(curFetching);

  // Kept for the error path, since LinkFetchedBlock may already have changed the list ends and the
  // count when something throws.
  TItemHeader* const savedFirst = FirstItem;
  TItemHeader* const savedLast = LastItem;
  TItemHeader* const savedCurrent = CurrentItem;
  const int savedRecordCount = RecordCount;
  const bool savedAllFetched = AllRowsFetched;
  TBlockHeader* block = nullptr;
  bool reused = false;
  try {
    // Unidirectional reading fills its only block again. The complex values of the old rows are
    // freed first, because ClearBlockComplexFields below overwrites the pointers to them.
    if (UniDirectional && BlockManager->FirstBlock()) {
      block = BlockManager->FirstBlock();
      reused = true;
      FreeBlockComplexFields(block, Block::ItemCount(block));
      // Slots of this block freed by deletes sit on the free list; they are
      // about to hold rows again.
      BlockManager->ForgetFreeItems();
    } else {
      block = BlockManager->AllocBlock(NextBlockRows());
      if (!FetchBuffer) AllocFetchBuffer();
    }
    ClearBlockComplexFields(block);
    InFetchBlock = true;
    RowsFetched = 0;
    FetchBlock(block, fetchBack, RowsFetched);
    InFetchBlock = false;
    // RowsFetched later serves as an index limit for the block's slots, so a larger count must not
    // reach LinkFetchedBlock.
    if (RowsFetched > Block::ItemCount(block))
      throw EAssertionFailed("FetchBlock wrote more rows than the block holds (ZqAccess)");
    if (RowsFetched < 1) {
      FreeBlockComplexFields(block, Block::ItemCount(block));
      if (reused) {
        // The reused block held the rows already passed; nothing is left.
        FirstItem = LastItem = CurrentItem = nullptr;
      }
      BlockManager->FreeBlock(block);
      block = nullptr;
      FreeFetchBuffer();
      // Only when no block is left does the store go back to its starting state; rows from earlier
      // blocks stay readable.
      if (!BlockManager->FirstBlock()) InitData();
      return false;
    }
    // Decryption comes before linking, because LinkFetchedBlock already hands the rows to
    // CallRecordEvent.
    DecryptFetchedRecords(block, RowsFetched);
    LinkFetchedBlock(block, RowsFetched, fetchBack);
    AfterFetchBlock(block, fetchBack);
  } catch (...) {
    InFetchBlock = false;
    // A null block means the failure came before a block was obtained or after the empty one was
    // freed, so no rows need undoing.
    if (block) {
      FreeBlockComplexFields(block, Block::ItemCount(block));
      if (reused) {
        // The block's old rows are overwritten: the list is left empty
        // rather than pointing into it.
        FirstItem = LastItem = CurrentItem = nullptr;
        BlockManager->FreeBlock(block);
        RecordCount = savedRecordCount;
      } else {
        BlockManager->FreeBlock(block);
        FirstItem = savedFirst;
        LastItem = savedLast;
        CurrentItem = savedCurrent;
        // Links from the kept rows into the freed block are cut.
        if (LastItem) Item::SetNext(LastItem, nullptr);
        if (FirstItem) Item::SetPrev(FirstItem, nullptr);
        RecordCount = savedRecordCount;
      }
      AllRowsFetched = savedAllFetched;
    }
    throw;
  }
  const uint8_t state = cmd->GetCursorState();
  // FetchBlock may have moved the cursor to its end, and then no further block will need the
  // buffer.
  if (state == curInactive || state == curFetched) FreeFetchBuffer();
  return true;
}

void TZqRecordSet::LinkFetchedBlock(TBlockHeader* block, int count, bool fetchBack) {
  const int capacity = Block::ItemCount(block);
  // Both numbers are read before the loops below rewrite the item headers: in a reused block
  // FirstItem and LastItem can be among the very items being set up.
  const int32_t firstOrder = FirstItem ? Item::Order(FirstItem) : 0;
  const int32_t lastOrder = LastItem ? Item::Order(LastItem) : 0;
  const bool hadItems = FirstItem != nullptr;
  for (int i = 0; i < count; ++i) {
    TItemHeader* it = BlockManager->ItemAt(block, i);
    Item::SetBlock(it, block);
    Item::SetMarker(it, kItemMarkerInUse);
    InitItem(it);
  }
  // Unused slots: marked in use, then handed to the free list one by one,
  // so the block's used count ends at count.
  Block::SetUsedItems(block, static_cast<uint16_t>(capacity));
  for (int i = count; i < capacity; ++i) {
    TItemHeader* it = BlockManager->ItemAt(block, i);
    Item::SetBlock(it, block);
    Item::SetPrev(it, nullptr);
    Item::SetNext(it, nullptr);
    Item::SetMarker(it, kItemMarkerInUse);
    Item::SetRollback(it, nullptr);
    Item::SetStatus(it, isUnmodified);
    Item::SetUpdateResult(it, urNone);
    BlockManager->FreeItem(it);
  }

  TItemHeader* first = BlockManager->ItemAt(block, 0);
  TItemHeader* last = BlockManager->ItemAt(block, count - 1);
  if (!fetchBack) {
    const bool restart = UniDirectional || !hadItems;
    TItemHeader* prev = restart ? nullptr : LastItem;
    // Numbering goes on from the last row, so after row 25 the new block starts at 26. This holds
    // in unidirectional mode too, although the list itself starts over there.
    int32_t order = hadItems ? lastOrder : 0;
    if (restart) FirstItem = first;
    for (int i = 0; i < count; ++i) {
      TItemHeader* it = BlockManager->ItemAt(block, i);
      Item::SetPrev(it, prev);
      Item::SetNext(it, nullptr);
      Item::SetOrder(it, ++order);
      if (prev) Item::SetNext(prev, it);
      prev = it;
    }
    LastItem = prev;
  } else {
    TItemHeader* next = hadItems ? FirstItem : nullptr;
    // Numbers are counted down from the first row: if that is 51, a block of 25 rows gets 26 to
    // 50. With an empty list and RecordCount 100, the block's last row gets 100.
    int32_t order = hadItems ? firstOrder : RecordCount + 1;
    if (!hadItems) LastItem = last;
    // Going from the last row to the first, each item finds its successor already in place.
    for (int i = count - 1; i >= 0; --i) {
      TItemHeader* it = BlockManager->ItemAt(block, i);
      Item::SetNext(it, next);
      Item::SetPrev(it, nullptr);
      Item::SetOrder(it, --order);
      if (next) Item::SetPrev(next, it);
      next = it;
    }
    FirstItem = next;
  }
  if (FirstItem) Item::SetPrev(FirstItem, nullptr);
  if (LastItem) Item::SetNext(LastItem, nullptr);
  CallRecordEvent(first, last);
  CountFetchedRows(block, count, fetchBack);
  // Set after the counting, because CountFetchedRows leaves RecordCount alone once this flag is
  // true. With blocks of 25 and no filter, 60 rows count as 25, 50 and 60, and the third block,
  // with 10 of 25 slots filled, sets the flag.
  if (!fetchBack && count < capacity) AllRowsFetched = true;
}

void TZqRecordSet::CountFetchedRows(TBlockHeader* block, int count, bool fetchBack) {
  if (IsFiltered() && !FetchAllRows) {
    // Starts at the new row next to those already linked: the block's last one when fetching back,
    // its first one otherwise.
    NumberItems(fetchBack ? BlockManager->ItemAt(block, count - 1) : BlockManager->ItemAt(block, 0), false,
                fetchBack);
    return;
  }
  // Rows fetched backwards add nothing to the count.
  if (!fetchBack && !AllRowsFetched) RecordCount += count;
}

// ---- navigation ---------------------------------------------------------------

void TZqRecordSet::GetNextRecord(uint8_t* recBuf) {
  if (GetEOF()) return;
  if (FirstItem) {
    // Without a current item, reading starts at the first row in memory.
    CurrentItem = CurrentItem ? Item::Next(CurrentItem) : FirstItem;
  } else {
    if (!Fetch(false)) {
      EOF_ = true;
      return;
    }
    CurrentItem = FirstItem;
  }
  for (;;) {
    if (!CurrentItem) {
      // Remembered because Fetch moves LastItem: the first new row is the one after the old last.
      // In unidirectional mode the old rows are overwritten, so reading goes on at FirstItem.
      TItemHeader* last = LastItem;
      if (!Fetch(false)) {
        EOF_ = true;
        CurrentItem = nullptr;
        return;
      }
      if (UniDirectional) {
        if (FirstItem) Item::SetPrev(FirstItem, nullptr);
        if (LastItem) Item::SetNext(LastItem, nullptr);
      }
      CurrentItem = (last && !UniDirectional) ? Item::Next(last) : FirstItem;
      continue;
    }
    // Omitted rows are passed over. If a whole block is omitted, CurrentItem becomes null and the
    // loop fetches the next block.
    if (OmitRecord(CurrentItem)) {
      CurrentItem = Item::Next(CurrentItem);
      continue;
    }
    break;
  }
  BOF_ = false;
  EOF_ = false;
  if (recBuf) GetRecord(recBuf);
}

void TZqRecordSet::GetPriorRecord(uint8_t* recBuf) {
  // Earlier blocks are gone in this mode, so a step back always ends before the first row.
  if (UniDirectional) {
    BOF_ = true;
    CurrentItem = nullptr;
    return;
  }
  TMemData::GetPriorRecord(recBuf);
}

void TZqRecordSet::DeleteRecord() {
  if (!UniDirectional) {
    TMemData::DeleteRecord();
    return;
  }
  if (!CurrentItem) RaiseInternalError("DeleteRecord: no current record");
  if (Item::Next(CurrentItem)) {
    TItemHeader* item = CurrentItem;
    const int32_t order = Item::Order(item);
    RemoveItem(item);
    --RecordCount;
    // The one row left moves up into the deleted row's place: of rows 7 and 8, deleting 7 leaves
    // the other numbered 7.
    if (FirstItem && FirstItem == LastItem) Item::SetOrder(FirstItem, order);
    return;
  }
  // The last fetched row: the next block takes the block's place.
  Item::SetOrder(CurrentItem, Item::Order(CurrentItem) - 1);
  --RecordCount;
  if (Fetch(false))
    CurrentItem = FirstItem;
  else
    RemoveItem(CurrentItem);
}

void TZqRecordSet::FilterUpdated() {
  const bool wasEOF = EOF_;
  TMemData::FilterUpdated();
  const uint8_t state = command_ ? command_->GetCursorState() : uint8_t{curInactive};
  // GetNextRecord returns at once at the end of the data. With a cursor state from 1 to 9 the flag
  // is therefore cleared, so that reading can go on to Fetch.
  EOF_ = wasEOF && !(state >= 1 && state <= 9);
}

// ---- properties ---------------------------------------------------------------

bool TZqRecordSet::SetProp(int32_t id, const Variant& value) {
  switch (id) {
    case propUniDirectional:
      UniDirectional = value.ToBool();
      // Fetching everything would overwrite each block with the next, so the two modes exclude
      // each other; propFetchAll below keeps to the same rule.
      if (UniDirectional) FetchAllRows = false;
      return true;
    case propFetchRows: {
      const int32_t v = value.ToInt32();
      // A block holds at most 65535 items; 0 or less would never fetch.
      if (v < 1 || v > TBlockManager::kMaxItemCount) throw Exception(Format(daconsts::SInternalErrorInvalidValue,
                                                                            {"TZqRecordSet.SetProp", "FetchRows",
                                                                             std::to_string(v)}));
      if (v != FetchRows) {
        // The old buffer goes with the old row count; InternalFetch allocates another when it next
        // takes a new block.
        FreeFetchBuffer();
        FetchRows = v;
      }
      return true;
    }
    case propFetchAll:
      // While FetchAllLocked is set, the value is ignored but the call still reports success.
      if (!FetchAllLocked) FetchAllRows = value.ToBool() && !UniDirectional;
      return true;
    case propLongStrings:
      LongStrings = value.ToBool();
      return true;
    case propFlatBuffers:
      FlatBuffers = value.ToBool();
      return true;
    case propIndexFieldNames:
      SetIndexFieldNames(value.ToAnsiString());
      return true;
    case propQualifyRefreshKeys:
      QualifyRefreshKeys = value.ToBool();
      return true;
    case propFetchAllLocked:
      FetchAllLocked = value.ToBool();
      return true;
    case propRecordSetFlag37:
      Flag37 = value.ToBool();
      return true;
    case propRecordSetFlag38:
      Flag38 = value.ToBool();
      return true;
    case propRecordSetValue39:
      Value39 = static_cast<int8_t>(value.ToInt32());
      return true;
    case propRecordSetIgnored41:
      // Accepted without effect, so that setting it does not raise as an unknown id would.
      return true;
    case propEncryptedFields:
      EncryptedFields = value.ToAnsiString();
      return true;
    case propKeysOfAllTables:
      KeysOfAllTables = value.ToBool();
      return true;
    case propTableFieldsOnly:
      TableFieldsOnly = value.ToBool();
      return true;
    case propKeyFields:
      KeyFields = value.ToAnsiString();
      // The cached key fields were derived from the old list and have to be worked out again.
      keyFieldsFilled_ = {};
      keyFieldsCache_[0].clear();
      keyFieldsCache_[1].clear();
      return true;
    case propUpdatingTable:
      UpdatingTable = value.ToAnsiString();
      // What was derived from the old table is dropped before the new one is resolved. On a closed
      // record set the index stays at -1 for now.
      ClearFieldCaches();
      UpdatingTableIndex = -1;
      IdentityField = nullptr;
      IdentityAmongKeys = false;
      if (Active) ResolveUpdatingTable();
      return true;
    case propRecordSetText89:
      Text89 = value.ToAnsiString();
      return true;
    case propRecordSetFlag90:
      Flag90 = value.ToBool();
      return true;
    case propTrackChanges:
      TrackChanges = value.ToBool();
      return true;
    default:
      RaiseInvalidProp("TZqRecordSet.SetProp", id);
  }
}

// Covers only part of what SetProp accepts: reading propFetchRows, for example, ends in
// RaiseInvalidProp.
bool TZqRecordSet::GetProp(int32_t id, Variant& value) {
  switch (id) {
    case propFetchAll:
      value = Variant::Boolean(FetchAllRows);
      return true;
    case propQualifyRefreshKeys:
      value = Variant::Boolean(QualifyRefreshKeys);
      return true;
    case propRecordSetFlag37:
      value = Variant::Boolean(Flag37);
      return true;
    case propRecordSetFlag38:
      value = Variant::Boolean(Flag38);
      return true;
    case propRecordSetValue39:
      value = Variant::Integer(Value39);
      return true;
    case propKeysOfAllTables:
      value = Variant::Boolean(KeysOfAllTables);
      return true;
    case propTableFieldsOnly:
      value = Variant::Boolean(TableFieldsOnly);
      return true;
    case propKeyFields:
      value = Variant::String(KeyFields);
      return true;
    case propTrackChanges:
      value = Variant::Boolean(TrackChanges);
      return true;
    default:
      RaiseInvalidProp("TZqRecordSet.GetProp", id);
  }
}

}  // namespace zq
