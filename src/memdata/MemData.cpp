// TMemData: rows as items of one doubly linked list in display order.
// Visible items carry their 1-based position among visible rows in Order
// (hidden ones 0); the record number is Order + RecNoOffset, which lets a
// change near the head renumber only the head.
#include "memdata/MemData.h"

#include <atomic>
#include <cstdlib>

#include "memdata/MemErrors.h"

namespace zq {

namespace {
// Atomic because data sources on different threads can draw ids at once. InitData takes the
// incremented value, so the first id handed out is 1 and the default DataId of 0 matches no loaded
// data.
std::atomic<int32_t> gDataIdCounter{0};
}  // namespace

TMemData::TMemData() { BlockManager = std::make_shared<TBlockManager>(); }

// Each step has its own try block, so a failure in one doesn't skip the later ones. An exception
// leaving a destructor would end the process.
TMemData::~TMemData() {
  try {
    Close();
  } catch (...) {
  }
  if (Parent) {
    try {
      DetachParentData();
    } catch (...) {
    }
  }
  try {
    FreeData();
  } catch (...) {
  }
  FreeScratchBufs();
}

// Nulling the pointers matters as much as freeing: OmitRecord allocates SortBuf1 when it finds it
// null, so the next use gets a buffer of the current record layout.
void TMemData::FreeScratchBufs() {
  FreeRecBuf(SortBuf1);
  FreeRecBuf(SortBuf2);
  SortBuf1 = SortBuf2 = nullptr;
}

// ---- own operations --------------------------------------------------------

void TMemData::InitItem(TItemHeader* item) {
  Item::SetRollback(item, nullptr);
  Item::SetStatus(item, isUnmodified);
  Item::SetUpdateResult(item, urNone);
  Item::SetFilterState(item, fsNotChecked);
  Item::SetOrder(item, 0);
  Item::SetSavedOrder(item, 0);
}

// Unlinks and frees one row but leaves RecordCount and the Order of the other rows alone;
// DropCurrentItem does that part. If the removed row was current, the position passes to the
// following row, or to the preceding one at the tail.
void TMemData::RemoveItem(TItemHeader* item) {
  if (!item) return;
  TItemHeader* prev = Item::Prev(item);
  TItemHeader* next = Item::Next(item);
  if (prev) Item::SetNext(prev, next);
  if (next) Item::SetPrev(next, prev);
  if (FirstItem == item) FirstItem = next;
  if (LastItem == item) LastItem = prev;
  if (!FirstItem) {
    CurrentItem = nullptr;
    BOF_ = EOF_ = true;
  } else if (CurrentItem == item) {
    CurrentItem = next ? next : prev;
  }
  // The record lives inside the item, so its complex fields must be released before the item's
  // memory goes back to the block manager.
  FreeComplexFields(Item::Record(item), true);
  BlockManager->FreeItem(item);
}

// ---- data and objects ------------------------------------------------------

void TMemData::InitData() {
  TData::InitData();
  FirstItem = LastItem = CurrentItem = nullptr;
  FirstCacheItem = LastCacheItem = nullptr;
  OrderSaved = false;
  FetchCounter = 0;
  if (!Parent) {
    if (BlockManager) BlockManager->ForgetFreeItems();
    // A fresh id makes bookmarks taken on the previous rows fail the DataId comparison. A clone
    // skips this branch and keeps the id copied from its parent, because it shows the same items.
    DataId = ++gDataIdCounter;
    RecNoCache.clear();
  }
}

void TMemData::FreeData() {
  // Cached entries hold saved copies and rollback items, so they are released while the blocks are
  // still there.
  if (!Parent && BlockManager) ReleaseUpdateCache();
  if (!Parent && BlockManager) {
    // Tells whether the rows must be walked one by one. With large buffers in the string heap, any
    // complex field requires it. Otherwise the heap is cleared as a whole, and the walk is needed
    // just for complex types other than dtExtString, dtExtWideString and dtExtVarBytes.
    bool fieldwise = false;
    if (StringHeap && StringHeap->HasLargeBuffers()) {
      fieldwise = HasComplexFields;
    } else {
      if (StringHeap) StringHeap->Clear();
      if (HasComplexFields && FieldDescs)
        for (TFieldDesc* f : *FieldDescs)
          if (f->IsComplex && f->DataType != dtExtString && f->DataType != dtExtWideString &&
              f->DataType != dtExtVarBytes)
            fieldwise = true;
    }
    if (fieldwise)
      for (TItemHeader* it = FirstItem; it; it = Item::Next(it)) FreeComplexFields(Item::Record(it), true);
    if (StringHeap) StringHeap->Clear();
    // Frees all rows at once; the list pointers dangle from here until they are nulled on the next
    // line.
    BlockManager->FreeAllBlocks();
    FirstItem = LastItem = CurrentItem = nullptr;
  }
  InitData();
}

void TMemData::CreateDataObjects() {
  TData::CreateDataObjects();
  BlockManager = std::make_shared<TBlockManager>();
  BlockManager->RecordSize = RecordSize;
}

void TMemData::FreeDataObjects() {
  if (!Parent) {
    BlockManager.reset();
    RecNoCache.clear();
  }
  TData::FreeDataObjects();
}

// Takes over the parent's list ends, since rows may have been linked or removed there. The clone's
// own CurrentItem is left as it is.
void TMemData::SyncWithParent() {
  if (auto* p = dynamic_cast<TMemData*>(Parent)) {
    OrderSaved = p->OrderSaved;
    FirstItem = p->FirstItem;
    LastItem = p->LastItem;
  }
  TData::SyncWithParent();
}

void TMemData::InternalInitFields() {
  TData::InternalInitFields();
  // The base call has just computed the layout, and items allocated from now on must have room for
  // this RecordSize. The sort columns are parsed last because they refer to the new descriptors.
  BlockManager->RecordSize = RecordSize;
  ParseIndexFieldNames();
}

// Both the scratch buffers and the sort columns depend on the old layout: the buffers by size, the
// columns by raw pointers to descriptors. They go before the base class clears the fields.
void TMemData::ClearFields() {
  FreeScratchBufs();
  SortColumns.clear();
  TData::ClearFields();
}

void TMemData::Reopen() {
  TData::Reopen();
  RecNoCache.clear();
  if (FilterText && !FilterText->empty()) FilterUpdated();
  if (GetSortColumnCount() > 0) SortItems();
}

// The clone shares the parent's block manager and items instead of copying rows, and has its own
// position. Taking the same DataId lets a bookmark made on one be used on the other.
void TMemData::AttachParentData(TData* parent) {
  TData::AttachParentData(parent);
  auto* p = dynamic_cast<TMemData*>(parent);
  if (!p) return;
  BlockManager = p->BlockManager;
  FirstItem = p->FirstItem;
  LastItem = p->LastItem;
  FirstCacheItem = p->FirstCacheItem;
  LastCacheItem = p->LastCacheItem;
  RecNoCache = p->RecNoCache;
  IndexFieldNames = p->IndexFieldNames;
  OrderSaved = p->OrderSaved;
  DataId = p->DataId;
  FetchCounter = p->FetchCounter;
  CurrentItem = nullptr;
  Active = true;
}

void TMemData::DetachParentData() {
  Active = false;
  TData::DetachParentData();
  FirstItem = LastItem = CurrentItem = nullptr;
  FirstCacheItem = LastCacheItem = nullptr;
}

// ---- navigation ------------------------------------------------------------

void TMemData::SetToBegin() {
  CurrentItem = nullptr;
  BOF_ = true;
  if (FirstItem) EOF_ = false;
}

void TMemData::SetToEnd() {
  CurrentItem = nullptr;
  EOF_ = true;
  if (FirstItem) BOF_ = false;
}

// Moves to the next visible row. When none is left, the position becomes EOF with no current row
// and recBuf is not written, so callers must test GetEOF before using the buffer.
void TMemData::GetNextRecord(uint8_t* recBuf) {
  if (GetEOF()) return;
  TItemHeader* cand;
  if (GetBOF()) {
    BOF_ = false;
    cand = FirstItem;
  } else {
    cand = CurrentItem ? Item::Next(CurrentItem) : FirstItem;
  }
  while (cand && OmitRecord(cand)) cand = Item::Next(cand);
  if (!cand) {
    EOF_ = true;
    CurrentItem = nullptr;
    return;
  }
  CurrentItem = cand;
  if (recBuf) GetRecord(recBuf);
}

// Mirror of GetNextRecord: from EOF it starts at LastItem, and running out of visible rows leaves
// the position at BOF with recBuf unwritten.
void TMemData::GetPriorRecord(uint8_t* recBuf) {
  if (GetBOF()) return;
  TItemHeader* cand;
  if (GetEOF()) {
    EOF_ = false;
    cand = LastItem;
  } else {
    cand = CurrentItem ? Item::Prev(CurrentItem) : LastItem;
  }
  while (cand && OmitRecord(cand)) cand = Item::Prev(cand);
  if (!cand) {
    BOF_ = true;
    CurrentItem = nullptr;
    return;
  }
  CurrentItem = cand;
  if (recBuf) GetRecord(recBuf);
}

void TMemData::GetRecord(uint8_t* recBuf) {
  if (GetEOF() || GetBOF()) return;
  // Reading can move the position: if there is no current row, or a filter now hides it, the next
  // visible row is taken instead.
  if (!CurrentItem || OmitRecord(CurrentItem)) {
    GetNextRecord(recBuf);
    return;
  }
  BlockManager->GetRecord(CurrentItem, recBuf);
}

// Makes the item current without asking whether a filter hides it. The marker is read through the
// pointer, so the memory must still belong to a block; SetToBookmark checks that first.
bool TMemData::SetToItem(TItemHeader* item) {
  if (!item || Item::Marker(item) != kItemMarkerInUse) return false;
  CurrentItem = item;
  BOF_ = EOF_ = false;
  return true;
}

// With Order 3 and RecNoOffset 2 the record number is 5. Without a current row it is 0.
int TMemData::GetRecordNo() const { return CurrentItem ? Item::Order(CurrentItem) + RecNoOffset : 0; }

// Finds a row by number from the nearest of three starting points: the head, the current row or
// the last visible row. With 100 visible rows, offset 0 and row 40 current, asking for 90 gives
// distances 90, 50 and 10, so the search runs backward from the last row. In this search, a number
// that isn't found leaves the position unchanged.
void TMemData::SetRecordNo(int recNo) {
  if (recNo < 1 || !FirstItem) return;
  if (!RecNoCache.empty()) {
    CurrentItem = static_cast<size_t>(recNo) <= RecNoCache.size() ? RecNoCache[recNo - 1] : nullptr;
    return;
  }
  TItemHeader* s = LastItem;
  while (s && OmitRecord(s)) s = Item::Prev(s);
  if (!s) return;
  TItemHeader* r = CurrentItem ? CurrentItem : FirstItem;
  const int b = RecNoOffset;
  const int ds = std::abs(Item::Order(s) + b - recNo);
  const int dr = std::abs(Item::Order(r) + b - recNo);
  TItemHeader* start;
  bool forward;
  if (recNo < ds && recNo < dr) {
    start = FirstItem;
    forward = true;
  } else {
    start = ds >= dr ? r : s;
    forward = Item::Order(start) + b < recNo;
  }
  TItemHeader* item = start;
  while (item) {
    // The visibility test is needed besides the number, because hidden rows have Order 0, which a
    // visible row can also have after insertions near the head.
    if (Item::Order(item) + b == recNo && !OmitRecord(item)) {
      CurrentItem = item;
      BOF_ = EOF_ = false;
      return;
    }
    TItemHeader* next = forward ? Item::Next(item) : Item::Prev(item);
    // At the tail, more rows may be fetched and linked behind this item, so its next pointer is
    // read again.
    if (!next && forward && Fetch(false)) next = Item::Next(item);
    item = next;
  }
}

// ---- bookmarks -------------------------------------------------------------

namespace {
// Whether p is the start of an item slot of one of the manager's blocks, so
// its marker may be read; a bookmark may name an item whose block is gone.
bool ItemInBlocks(const TBlockManager& bm, const TItemHeader* p) {
  const auto* addr = reinterpret_cast<const uint8_t*>(p);
  const std::ptrdiff_t itemSize = bm.ItemSize();
  for (TBlockHeader* b = bm.FirstBlock(); b; b = Block::Next(b)) {
    const auto* first = reinterpret_cast<const uint8_t*>(b) + BlockHeaderSize();
    const auto* end = first + itemSize * Block::ItemCount(b);
    // An address within the block must also fall on a slot boundary. With 40-byte items, offset 80
    // is the third slot while offset 85 is rejected.
    if (addr >= first && addr < end) return (addr - first) % itemSize == 0;
  }
  return false;
}
}  // namespace

void TMemData::GetBookmark(TRecBookmark* bookmark) {
  bookmark->SetDataId(DataId);
  bookmark->SetItem(CurrentItem);
  bookmark->SetRecNo(CurrentItem ? GetRecordNo() : -1);
}

void TMemData::SetToBookmark(const TRecBookmark* bookmark) {
  TItemHeader* item = bookmark->Item();
  // The order of the tests matters: the marker is read after ItemInBlocks has shown that the
  // address is an item slot. Otherwise a stale bookmark could make this read freed memory.
  if (bookmark->DataId() == DataId && item && ItemInBlocks(*BlockManager, item) &&
      Item::Marker(item) == kItemMarkerInUse) {
    SetToItem(item);
    return;
  }
  TData::SetToBookmark(bookmark);
}

bool TMemData::BookmarkValid(const TRecBookmark* bookmark) {
  if (!bookmark) return false;
  TItemHeader* item = bookmark->Item();
  const bool ours = bookmark->DataId() == DataId && item && ItemInBlocks(*BlockManager, item) &&
                    Item::Marker(item) == kItemMarkerInUse;
  // Either a record number within the count or a live item within it is enough, so an unfiltered
  // bookmark can stay valid after its own row is gone.
  bool valid = (bookmark->RecNo() != -1 && bookmark->RecNo() <= RecordCount) ||
               (ours && Item::Order(item) != -1 && Item::Order(item) <= RecordCount);
  // Under a filter, a bookmark of this data must also name a live row that is still visible; the
  // record number alone no longer counts.
  if (valid && IsFiltered() && bookmark->DataId() == DataId) valid = ours && !OmitRecord(item);
  return valid;
}

int TMemData::CompareBookmarks(const TRecBookmark* a, const TRecBookmark* b) {
  if (a && b && a->DataId() == b->DataId() && a->Item() && b->Item()) {
    if (a->Item() == b->Item()) return 0;
    if (a->DataId() == DataId && ItemInBlocks(*BlockManager, a->Item()) && ItemInBlocks(*BlockManager, b->Item())) {
      // RecNoOffset would be added to both sides, so comparing the plain Order values gives the
      // same result.
      const int x = Item::Order(a->Item()), y = Item::Order(b->Item());
      return x < y ? -1 : x > y ? 1 : 0;
    }
  }
  return TData::CompareBookmarks(a, b);
}

// ---- filtering and numbering -----------------------------------------------

bool TMemData::OmitRecord(TItemHeader* item) {
  if (!item) return true;
  const TItemFilterState state = Item::FilterState(item);
  if (state != fsNotChecked && !FilterStateUncached) return state == fsOmitted;
  bool hidden = false;
  // UpdateRecordFilter has one bit per item status. With the default 0x07, statuses 0 to 2 pass,
  // while for status 3 the shift leaves 0 and the row is hidden before the other filters run.
  if (CachedUpdates && !((UpdateRecordFilter >> Item::Status(item)) & 1)) {
    hidden = true;
  } else if (OnRecordFilterA || OnRecordFilterB || FilterParsed() || OnPostFilter) {
    FilterRecBuf = Item::Record(item);
    // Stored rows don't hold calculated fields, so filters that may read them get a copy in
    // SortBuf1, where OnCalcFieldsFill can add them.
    if (CalcRecordSize > 0 && (OnRecordFilterA || OnRecordFilterB || FilterUsesCalcFields())) {
      if (!SortBuf1) SortBuf1 = AllocRecBuf();
      if (OnCalcFieldsFill)
        OnCalcFieldsFill(SortBuf1, Item::Record(item));
      else
        std::memcpy(SortBuf1, Item::Record(item), static_cast<size_t>(RecordSize));
      FilterRecBuf = SortBuf1;
    }
    const bool visible = (!OnRecordFilterA || OnRecordFilterA(FilterRecBuf)) &&
                         (!OnRecordFilterB || OnRecordFilterB(FilterRecBuf)) &&
                         (!FilterParsed() || EvaluateFilter(FilterRecBuf)) &&
                         (!OnPostFilter || OnPostFilter(FilterRecBuf));
    hidden = !visible;
  }
  if (!FilterStateUncached) Item::SetFilterState(item, hidden ? fsOmitted : fsNotOmitted);
  return hidden;
}

// Restores the numbering after a change. Mode 0 follows an insertion of item, mode 1 a removal
// with item as the neighbour that became current, and mode 2 renumbers and recounts the whole
// list. In modes 0 and 1 RecordCount must already include the change, because it is used here as a
// base.
void TMemData::ReorderItems(TItemHeader* item, int mode) {
  RecNoCache.clear();
  if (mode == 2) {
    int n = 0;
    for (TItemHeader* it = FirstItem; it; it = Item::Next(it)) {
      // The previous numbers are saved on the first full pass; later passes keep them while
      // OrderSaved is set.
      if (!OrderSaved) Item::SetSavedOrder(it, Item::Order(it));
      Item::SetOrder(it, OmitRecord(it) ? 0 : ++n);
    }
    OrderSaved = true;
    RecordCount = n;
    RecNoOffset = 0;
    SyncClones();
    return;
  }
  if (!item) {
    SyncClones();
    return;
  }
  TItemHeader* prev = Item::Prev(item);
  TItemHeader* next = Item::Next(item);
  if (!prev && !next) {
    Item::SetOrder(item, OmitRecord(item) ? 0 : 1);
    RecNoOffset = 0;
    SyncClones();
    return;
  }
  const int a = Item::Order(next ? next : prev);
  // The neighbour's Order picks the side to renumber: the rows from item to the tail, or those
  // from item to the head with RecNoOffset absorbing the shift for the rest.
  if ((RecordCount + RecNoOffset) / 2 < a) {
    TItemHeader* before = prev;
    while (before && OmitRecord(before)) before = Item::Prev(before);
    int n;
    if (before) {
      n = Item::Order(before);
    } else {
      n = 0;
      RecNoOffset = 0;
    }
    for (TItemHeader* it = item; it; it = Item::Next(it)) Item::SetOrder(it, OmitRecord(it) ? 0 : ++n);
  } else {
    TItemHeader* after = next;
    while (after && OmitRecord(after)) after = Item::Next(after);
    int n;
    if (after) {
      // Inserting before the second of 10 rows gives the new row Order 1 and the old first row
      // Order 0. RecNoOffset becomes 1, so they read as records 2 and 1, and the untouched rows
      // with Orders 2 to 10 read as 3 to 11.
      n = Item::Order(after) - 1;
      if (mode == 1)
        --RecNoOffset;
      else if (!OmitRecord(item))
        ++RecNoOffset;
    } else {
      n = RecordCount;
      RecNoOffset = 0;
    }
    for (TItemHeader* it = item; it; it = Item::Prev(it)) {
      if (OmitRecord(it)) {
        Item::SetOrder(it, 0);
      } else {
        Item::SetOrder(it, n--);
      }
    }
  }
  SyncClones();
}

// Numbers a run of rows, continuing from the nearest visible row before it. Unless noCount is set,
// the forward pass adds the visible rows to RecordCount, so rows already counted need noCount. The
// backward pass keeps the Order of first and counts down toward the head, leaving RecordCount
// alone.
void TMemData::NumberItems(TItemHeader* first, bool noCount, bool backward) {
  if (!first) return;
  if (!backward) {
    TItemHeader* before = Item::Prev(first);
    while (before && OmitRecord(before)) before = Item::Prev(before);
    int n = before ? Item::Order(before) : 0;
    for (TItemHeader* it = first; it; it = Item::Next(it)) {
      if (OmitRecord(it)) {
        Item::SetOrder(it, 0);
      } else {
        Item::SetOrder(it, ++n);
        if (!noCount) ++RecordCount;
      }
    }
  } else {
    int n = Item::Order(first);
    for (TItemHeader* it = first; it; it = Item::Prev(it)) {
      if (OmitRecord(it)) {
        Item::SetOrder(it, 0);
      } else {
        Item::SetOrder(it, n--);
      }
    }
  }
}

void TMemData::FilterUpdated() {
  // Without this reset OmitRecord would return the verdicts of the old filter, and the renumbering
  // below would change nothing.
  for (TItemHeader* it = FirstItem; it; it = Item::Next(it)) Item::SetFilterState(it, fsNotChecked);
  ReorderItems(nullptr, 2);
  EOF_ = GetRecordCount() == 0;
}

// ---- changes ---------------------------------------------------------------

void TMemData::LinkItemAfter(TItemHeader* item, TItemHeader* after) {
  Item::SetPrev(item, after);
  if (after) {
    TItemHeader* next = Item::Next(after);
    Item::SetNext(item, next);
    if (next) Item::SetPrev(next, item);
    Item::SetNext(after, item);
    if (LastItem == after) LastItem = item;
  } else {
    Item::SetNext(item, FirstItem);
    if (FirstItem) Item::SetPrev(FirstItem, item);
    FirstItem = item;
    if (!LastItem) LastItem = item;
  }
}

void TMemData::LinkItemBefore(TItemHeader* item, TItemHeader* before) {
  // A null before appends at the tail. For the first row, Prev is null, which LinkItemAfter takes
  // as the head.
  LinkItemAfter(item, before ? Item::Prev(before) : LastItem);
}

TItemHeader* TMemData::InsertItem() {
  TItemHeader* item = BlockManager->AllocItem();
  InitItem(item);
  // An empty list can report both EOF and BOF; testing EOF first handles it as an append, with
  // LastItem null and Order 1.
  if (GetEOF()) {
    Item::SetOrder(item, LastItem ? Item::Order(LastItem) + 1 : 1);
    LinkItemAfter(item, LastItem);
  } else if (GetBOF() || !CurrentItem) {
    LinkItemAfter(item, nullptr);
  } else {
    LinkItemBefore(item, CurrentItem);
  }
  CurrentItem = item;
  BOF_ = EOF_ = false;
  return item;
}

// The new row keeps Order 0 and isn't counted; NumberItems can do both for a whole run of appended
// rows.
TItemHeader* TMemData::AppendItem() {
  TItemHeader* item = BlockManager->AllocItem();
  InitItem(item);
  LinkItemAfter(item, LastItem);
  return item;
}

void TMemData::PutRecord(uint8_t* recBuf) {
  if (!CurrentItem) RaiseInternalError("PutRecord: no current record");
  RecNoCache.clear();
  // New values can change whether the row passes the filters, so the cached verdict is dropped.
  Item::SetFilterState(CurrentItem, fsNotChecked);
  BlockManager->PutRecord(CurrentItem, recBuf);
}

void TMemData::AppendRecord(uint8_t* recBuf) {
  SetToEnd();
  InsertRecord(recBuf);
}

void TMemData::InsertRecord(uint8_t* recBuf) {
  // Runs before the list is touched, so an exception from it leaves the rows as they were.
  if (!CachedUpdates) DoInsertRecord(recBuf);
  // Must be read before InsertItem, which makes the new row current. The new row is linked right
  // before this one, so comparing the two tells which way it has to move.
  TItemHeader* previous = GetEOF() || GetBOF() ? nullptr : CurrentItem;
  TItemHeader* item = InsertItem();
  PutRecord(recBuf);
  ForEachBlob(Item::Record(item), [](TBlob* b) { b->Commit(); });
  if (!SortColumns.empty()) {
    if (previous) {
      MoveRow(item, CompareRecords(Item::Record(item), Item::Record(previous)));
    } else {
      // Placed at one end of the list: it may belong anywhere.
      MoveRow(item, -1);
      MoveRow(item, 1);
    }
  }
  if (CachedUpdates && !LocalUpdate) CacheInsertedItem(item);
  // Counted before ReorderItems, which may number backward from RecordCount.
  if (!OmitRecord(item)) ++RecordCount;
  ReorderItems(item, 0);
}

void TMemData::UpdateRecord(uint8_t* recBuf) {
  if (!CurrentItem) RaiseInternalError("UpdateRecord: no current record");
  if (!CachedUpdates) DoUpdateRecord(recBuf);
  // Read before PutRecord resets the filter state. A row not yet checked counts as visible here.
  const bool wasHidden = Item::FilterState(CurrentItem) == fsOmitted;
  if (CachedUpdates && !LocalUpdate) CacheUpdatingItem(CurrentItem);
  InPost = false;
  // Compares the new values with the stored ones while the old ones are still there. The sign
  // gives the direction to move, and 0 means that the sort position holds.
  const int moved = SortColumns.empty() ? 0 : CompareRecords(recBuf, Item::Record(CurrentItem));
  PutRecord(recBuf);
  if (moved != 0) {
    MoveRow(CurrentItem, moved);
    // A move changes the numbers between the old and the new place, so the whole list is
    // renumbered.
    ReorderItems(nullptr, 2);
  } else if (!wasHidden && OmitRecord(CurrentItem)) {
    --RecordCount;
  }
}

void TMemData::PostRecord(uint8_t* recBuf) {
  // OnRecordFilterA is taken out while the row is posted, so OmitRecord doesn't apply it in the
  // meantime. It is put back on the exception path too.
  TRecordFilter saved = std::move(OnRecordFilterA);
  OnRecordFilterA = nullptr;
  try {
    TData::PostRecord(recBuf);
  } catch (...) {
    OnRecordFilterA = std::move(saved);
    throw;
  }
  OnRecordFilterA = std::move(saved);
  if (OnRecordFilterA && CurrentItem) {
    // The verdict cached during the post was reached without OnRecordFilterA, so it must be worked
    // out again.
    Item::SetFilterState(CurrentItem, fsNotChecked);
    if (OmitRecord(CurrentItem)) --RecordCount;
  }
}

void TMemData::RemoveCurrentRecord() {
  if (!CurrentItem) RaiseInternalError("RemoveCurrentRecord: no current record");
  if (CachedUpdates) {
    // The row's cached change goes first; reverting an inserted row
    // already takes it out of the list.
    const TItemStatus status = Item::Status(CurrentItem);
    // The status is read before this call because reverting an inserted row removes its item, and
    // CurrentItem would then be another row.
    RevertRecord();
    if (status == isAppended) return;
  }
  DropCurrentItem();
}

// RemoveItem has already moved CurrentItem to a neighbour, and renumbering starts there. If the
// list is now empty, ReorderItems gets null and does no numbering.
void TMemData::DropCurrentItem() {
  RemoveItem(CurrentItem);
  --RecordCount;
  ReorderItems(CurrentItem, 1);
}

void TMemData::DeleteRecord() {
  if (!CurrentItem) RaiseInternalError("DeleteRecord: no current record");
  // Gives a derived class the chance to load more rows, so that there can be a following row to
  // move to after the deletion.
  if (CurrentItem == LastItem) Fetch(false);
  RefreshRecord(Item::Record(CurrentItem), false);
  if (CachedUpdates && !LocalUpdate) {
    CacheDeleteCurrent();
    return;
  }
  if (!CachedUpdates) DoDeleteRecord();
  RemoveCurrentRecord();
}

// Runs OnCalcFieldsFill on the stored records from first to last inclusive, null meaning the list
// end on that side. It does nothing when CalcRecordSize is above 0. If last doesn't come after
// first, the loop runs on to the tail.
void TMemData::CallRecordEvent(TItemHeader* first, TItemHeader* last) {
  if (!OnCalcFieldsFill || CalcRecordSize > 0) return;
  if (!first) first = FirstItem;
  if (!last) last = LastItem;
  for (TItemHeader* it = first; it; it = Item::Next(it)) {
    OnCalcFieldsFill(nullptr, Item::Record(it));
    if (it == last) break;
  }
}

}  // namespace zq
