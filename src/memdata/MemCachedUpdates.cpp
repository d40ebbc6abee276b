// Cached updates of the row store: changed rows are marked and recorded in
// an update cache (in order of first change) with their values from before
// the first change in a rollback item; ApplyUpdates hands them to the owner
// through the apply-record hook, CommitUpdates forgets applied changes,
// CancelUpdates / RevertRecord undo them and RestoreUpdates makes applied
// changes pending again.
//
// Invariants: a row has at most one cache entry; a rollback item and a saved
// rollback item each hold their own references to the complex values of
// their record; deleted rows stay in the list (hidden by the update-record
// filter) until committed.
#include <cstring>

#include "memdata/BlockManager.h"
#include "memdata/MemData.h"
#include "memdata/MemErrors.h"

namespace zq {

namespace {

// Item is the changed row, which the entry does not own. SavedRollback is owned by the entry: it
// is the rollback as it was before ApplyUpdates replaced it, kept for RestoreUpdates.
struct TCacheItem {
  TItemHeader* Item = nullptr;
  TItemHeader* SavedRollback = nullptr;
  TCacheItem* Next = nullptr;
};

// These return references to the row store's own head and tail fields, so assigning to the result
// changes the list itself.
TCacheItem*& First(TMemData& d) { return reinterpret_cast<TCacheItem*&>(d.FirstCacheItem); }
TCacheItem*& Last(TMemData& d) { return reinterpret_cast<TCacheItem*&>(d.LastCacheItem); }

}  // namespace

// ---- helpers ----

namespace {

// A new item holding a copy of `source`'s record that shares its complex
// values.
TItemHeader* CopyItem(TMemData& d, TItemHeader* source) {
  TItemHeader* item = d.BlockManager->AllocItem();
  d.BlockManager->PutRecord(item, Item::Record(source));
  // PutRecord leaves both records pointing at the same complex values. Without the extra
  // references, freeing one record would release values the other still uses.
  d.AddRefComplexFields(Item::Record(item));
  return item;
}

void FreeCopy(TMemData& d, TItemHeader* item) {
  if (!item) return;
  // The references are found through the record, so they must be released before the item that
  // holds it is freed.
  d.FreeComplexFields(Item::Record(item), true);
  d.BlockManager->FreeItem(item);
}

// Does not look for an existing entry. Callers add one only for a new row or one that is still
// isUnmodified, which keeps a row from being listed twice.
void AddCacheItem(TMemData& d, TItemHeader* row) {
  auto* e = new TCacheItem;
  e->Item = row;
  if (Last(d))
    Last(d)->Next = e;
  else
    First(d) = e;
  Last(d) = e;
}

// ApplyUpdates also uses this to test whether an entry survived the hook: it compares the returned
// pointer and does not touch the entry it remembered.
TCacheItem* FindCacheItem(TMemData& d, TItemHeader* row) {
  for (TCacheItem* e = First(d); e; e = e->Next)
    if (e->Item == row) return e;
  return nullptr;
}

// Unlinks the entry of `row`; the entry itself is returned (not freed).
TCacheItem* RemoveCacheItemOf(TMemData& d, TItemHeader* row) {
  TCacheItem* prev = nullptr;
  for (TCacheItem* e = First(d); e; prev = e, e = e->Next) {
    if (e->Item != row) continue;
    if (prev)
      prev->Next = e->Next;
    else
      First(d) = e->Next;
    // When the tail is removed, the tail moves back to prev, which is null if the list is now
    // empty.
    if (Last(d) == e) Last(d) = prev;
    e->Next = nullptr;
    return e;
  }
  return nullptr;
}

// The row that was current before the hook ran, unless the hook removed it
// (its item may be gone with its block, so the list is asked, not the item).
TItemHeader* StillInList(const TMemData& d, TItemHeader* item) {
  for (TItemHeader* it = d.FirstItem; it && item; it = Item::Next(it))
    if (it == item) return item;
  return nullptr;
}

// Frees the entry and its saved rollback only. The caller must already have unlinked it and dealt
// with the rollback attached to the row.
void FreeCacheItem(TMemData& d, TCacheItem* e) {
  if (!e) return;
  FreeCopy(d, e->SavedRollback);
  delete e;
}

}  // namespace

// Reads e->Item for each entry, so it must run while the rows still exist. Row statuses are left
// as they are.
void TMemData::ReleaseUpdateCache() {
  for (TCacheItem* e = First(*this); e;) {
    TCacheItem* next = e->Next;
    if (TItemHeader* rb = Item::Rollback(e->Item)) {
      FreeCopy(*this, rb);
      Item::SetRollback(e->Item, nullptr);
    }
    FreeCacheItem(*this, e);
    e = next;
  }
  First(*this) = Last(*this) = nullptr;
}

// ---- recording ----

void TMemData::CacheInsertedItem(TItemHeader* item) {
  Item::SetStatus(item, isAppended);
  Item::SetUpdateResult(item, urNone);
  AddCacheItem(*this, item);
}

// Must run while the record still holds its old values, because the rollback is a copy of the
// record as it is now. A later change keeps the first rollback.
void TMemData::CacheUpdatingItem(TItemHeader* item) {
  const TItemStatus status = Item::Status(item);
  if (status == isUnmodified) AddCacheItem(*this, item);
  // A row inserted but not yet applied stays isAppended and gets no rollback, since undoing it
  // means removing it. Once its insert is applied, a further change counts as an update.
  if (!(status == isAppended && Item::UpdateResult(item) != urApplied)) {
    Item::SetStatus(item, isUpdated);
    if (!Item::Rollback(item)) Item::SetRollback(item, CopyItem(*this, item));
    SplitSharedBlobs(item);
  }
  Item::SetUpdateResult(item, urNone);
}

void TMemData::CacheDeleteCurrent() {
  TItemHeader* item = CurrentItem;
  const TItemStatus status = Item::Status(item);
  if (status == isDeleted) return;
  // The owner never accepted this insert, so insert and delete cancel out. The entry is unlinked
  // first because dropping the row would leave it pointing at a removed item.
  if (status == isAppended && Item::UpdateResult(item) != urApplied) {
    FreeCacheItem(*this, RemoveCacheItemOf(*this, item));
    DropCurrentItem();
    return;
  }
  if (status == isUnmodified) AddCacheItem(*this, item);
  // The deleted row goes back to its rollback values, so a later cancel has only to change its
  // status and count.
  if (status == isUpdated) RestoreRollback(item);
  Item::SetStatus(item, isDeleted);
  Item::SetUpdateResult(item, urNone);
  if (status != isUnmodified) Item::SetOrder(item, 0);
  Item::SetFilterState(item, fsNotChecked);
  // The row stays in the list but no longer counts. RevertItem adds it back, and CommitUpdates
  // removes it without counting it a second time.
  --RecordCount;
  ReorderItems(nullptr, 2);
}

// CopyItem makes the row and its rollback share one BLOB object. If that BLOB holds an uncommitted
// change, the two must part or both would show the new content.
void TMemData::SplitSharedBlobs(TItemHeader* item) {
  TItemHeader* rb = Item::Rollback(item);
  if (!rb || !HasBlobFields) return;
  uint8_t* rowRec = Item::Record(item);
  uint8_t* rbRec = Item::Record(rb);
  ForEachComplexField(true, [&](const TFieldDesc* f) {
    if (!f->IsBlob) return;
    auto* shared = LoadPtrAt<TSharedObject>(rowRec, f->DataOffset);
    if (!shared || shared != LoadPtrAt<TSharedObject>(rbRec, f->DataOffset)) return;
    auto* blob = static_cast<TBlob*>(shared);
    if (!blob->HasRollback()) return;
    // The rollback copy keeps the content from before the change in a BLOB
    // of its own; the row's BLOB keeps the change, committed.
    TBlob* previous = blob->Clone(true);
    previous->SetCached();
    // Commit must come after the clone, since it gives up the old content the clone is taken from.
    blob->Commit();
    StoreAt<TSharedObject*>(rbRec, f->DataOffset, static_cast<TSharedObject*>(previous->GetHandle()));
    // Drops the reference the rollback record held. The row's own reference remains.
    blob->Free();
  });
}

void TMemData::RestoreRollback(TItemHeader* item) {
  TItemHeader* rb = Item::Rollback(item);
  if (!rb) return;
  uint8_t* rowRec = Item::Record(item);
  uint8_t* rbRec = Item::Record(rb);
  // Compared before the record is overwritten, as the difference between old and new sort keys
  // tells MoveRow which way to go.
  const int moved = SortColumns.empty() ? 0 : CompareRecords(rbRec, rowRec);
  if (HasBlobFields) {
    // A row's BLOB objects keep their identity (edit buffers and clones
    // hold them) and get their old content back.
    ForEachComplexField(true, [&](const TFieldDesc* f) {
      if (!f->IsBlob) return;
      auto* rowObj = LoadPtrAt<TSharedObject>(rowRec, f->DataOffset);
      auto* rbObj = LoadPtrAt<TSharedObject>(rbRec, f->DataOffset);
      if (!rowObj || !rbObj || rowObj == rbObj) return;
      static_cast<TBlob*>(rowObj)->SetData(static_cast<TBlob*>(rbObj)->Data());
      // The rollback slot now points to the row's BLOB and needs its own reference. With a count
      // of 1 it rises to 2 here, and FreeComplexFields below brings it back to 1, the one the
      // restored record holds.
      rowObj->AddRef();
      StoreAt<TSharedObject*>(rbRec, f->DataOffset, rowObj);
      rbObj->Free();
    });
  }
  FreeComplexFields(rowRec, true);
  BlockManager->PutRecord(item, rbRec);
  // The row takes over the rollback's references; the rollback item goes.
  BlockManager->FreeItem(rb);
  Item::SetRollback(item, nullptr);
  RecNoCache.clear();
  if (moved != 0) MoveRow(item, moved);
}

// Undoes the change to the row but leaves its cache entry alone. Callers unlink the entry
// beforehand and free it afterwards.
void TMemData::RevertItem(TItemHeader* item) {
  switch (Item::Status(item)) {
    case isUnmodified:
      break;
    case isUpdated:
      RestoreRollback(item);
      break;
    case isAppended:
      if (item == CurrentItem) {
        DropCurrentItem();
      } else {
        // Visibility has to be asked before the removal, while the item still exists. A row hidden
        // by a filter is not taken off RecordCount.
        const bool visible = !OmitRecord(item);
        RemoveItem(item);
        if (visible) --RecordCount;
      }
      DoRevertRecord();
      // The item is gone, so the status updates after the switch must not be reached.
      return;
    case isDeleted:
      ++RecordCount;
      break;
  }
  Item::SetStatus(item, isUnmodified);
  Item::SetUpdateResult(item, urNone);
  Item::SetFilterState(item, fsNotChecked);
  DoRevertRecord();
}

// ---- applying ----

void TMemData::ApplyUpdates(uint8_t kinds) {
  if (!CachedUpdates) return;
  TItemHeader* saved = CurrentItem;
  InCacheProcessing = true;
  bool moved = false;
  try {
    TCacheItem* suspendedRun = nullptr;
    TCacheItem* e = First(*this);
    while (e) {
      TItemHeader* row = e->Item;
      // Entries already applied stay in the cache until CommitUpdates and are not handed to the
      // hook again.
      if (Item::UpdateResult(row) == urApplied) {
        e = e->Next;
        continue;
      }
      CurrentItem = row;
      TCacheItem* following = e->Next;
      TUpdateRecAction action = urFail;
      const TItemStatus status = Item::Status(row);
      bool lastOfKind = true;
      for (TCacheItem* l = e->Next; l; l = l->Next)
        if (Item::Status(l->Item) == status) lastOfKind = false;
      const size_t size = static_cast<size_t>(RecordSize);
      if (!NewCacheRecBuf || !OldCacheRecBuf)
        RaiseInternalError("ApplyUpdates: SetCacheRecBufs was not called");
      bool handled = false;
      // In kinds, bit 1 selects updated rows, bit 2 appended and bit 4 deleted, so 7 selects all
      // three. Entries of kinds not selected are passed over with their result unchanged.
      if (status == isUpdated && (kinds & 1)) {
        std::memcpy(NewCacheRecBuf, Item::Record(row), size);
        TItemHeader* rb = Item::Rollback(row);
        std::memcpy(OldCacheRecBuf, rb ? Item::Record(rb) : Item::Record(row), size);
        DoApplyRecord(isUpdated, action, lastOfKind);
        // The hook may have removed the row, so its entry is looked up again before the record is
        // touched. On urSkip, anything the hook wrote to the new buffer is dropped.
        if (action != urSkip && FindCacheItem(*this, row) == e) {
          const int move = SortColumns.empty() ? 0 : CompareRecords(NewCacheRecBuf, Item::Record(row));
          std::memcpy(Item::Record(row), NewCacheRecBuf, size);
          if (rb) {
            // Only the first rollback is saved, so repeated applies still lead RestoreUpdates back
            // to the oldest values. The copy must be made before the rollback's references are
            // released and its record replaced.
            if (!e->SavedRollback) e->SavedRollback = CopyItem(*this, rb);
            FreeComplexFields(Item::Record(rb), true);
            BlockManager->PutRecord(rb, Item::Record(row));
            AddRefComplexFields(Item::Record(rb));
          }
          if (move != 0) {
            MoveRow(row, move);
            // The row is moved at once, but ReorderItems waits until the loop is done and then
            // runs once for all moves.
            moved = true;
          }
        }
        handled = true;
      } else if (status == isAppended && (kinds & 2)) {
        std::memcpy(NewCacheRecBuf, Item::Record(row), size);
        std::memcpy(OldCacheRecBuf, Item::Record(row), size);
        DoApplyRecord(isAppended, action, lastOfKind);
        if (FindCacheItem(*this, row) == e) {
          const int move = SortColumns.empty() ? 0 : CompareRecords(NewCacheRecBuf, Item::Record(row));
          std::memcpy(Item::Record(row), NewCacheRecBuf, size);
          if (move != 0) {
            MoveRow(row, move);
            moved = true;
          }
        }
        handled = true;
      } else if (status == isDeleted && (kinds & 4)) {
        std::memcpy(NewCacheRecBuf, Item::Record(row), size);
        std::memcpy(OldCacheRecBuf, Item::Record(row), size);
        DoApplyRecord(isDeleted, action, lastOfKind);
        handled = true;
      } else if (status == isUnmodified || status > isDeleted) {
        RaiseInternalError("ApplyUpdates: unmodified row in the update cache");
      }
      if (!handled) {
        e = e->Next;
        continue;
      }
      // The hook may have closed the data, after which the entries must not be followed.
      if (!Active) break;
      TCacheItem* current = FindCacheItem(*this, row);
      if (current != e) {
        // The hook removed the entry: go on with the one that followed it
        // (no result is recorded for that one).
        e = following && FindCacheItem(*this, following->Item) == following ? following : nullptr;
        continue;
      }
      // A final action also settles the suspended rows before it. If rows 1 and 2 return
      // urSuspended and row 3 returns urApplied, all three end up urApplied.
      if (action != urSuspended) {
        for (TCacheItem* r = suspendedRun ? suspendedRun : e; r; r = r->Next) {
          Item::SetUpdateResult(r->Item, action);
          if (r == e) break;
        }
      }
      Item::SetUpdateResult(row, action);
      if (action == urRetry) {
        // Retry goes back to the start of the suspended run, or to this row if there is none, and
        // clears the results so that these rows are offered again. It repeats for as long as the
        // hook returns urRetry.
        e = suspendedRun ? suspendedRun : e;
        for (TCacheItem* r = e; r; r = r->Next) {
          Item::SetUpdateResult(r->Item, urNone);
          if (r == current) break;
        }
        suspendedRun = nullptr;
        continue;
      }
      if (action == urSuspended) {
        if (!suspendedRun) suspendedRun = e;
      } else {
        suspendedRun = nullptr;
      }
      e = e->Next;
    }
  } catch (...) {
    // The processing flag and current row are put back on this path too, so an exception from the
    // hook does not leave the store in processing mode.
    InCacheProcessing = false;
    CurrentItem = StillInList(*this, saved);
    throw;
  }
  InCacheProcessing = false;
  CurrentItem = StillInList(*this, saved);
  if (moved) ReorderItems(nullptr, 2);
  DoAfterApplyUpdates();
}

void TMemData::CommitUpdates() {
  // Applies all three kinds first. Rows whose result is still not urApplied keep their entries and
  // rollbacks below.
  if (GetUpdatesPending()) ApplyUpdates(7);
  InCacheProcessing = true;
  TCacheItem* e = First(*this);
  TCacheItem* prev = nullptr;
  while (e) {
    TCacheItem* next = e->Next;
    TItemHeader* row = e->Item;
    if (Item::UpdateResult(row) != urApplied) {
      // prev advances only past entries that stay, so it always names the last one kept.
      prev = e;
      e = next;
      continue;
    }
    if (prev)
      prev->Next = next;
    else
      First(*this) = next;
    if (Last(*this) == e) Last(*this) = prev;
    if (TItemHeader* rb = Item::Rollback(row)) {
      FreeCopy(*this, rb);
      Item::SetRollback(row, nullptr);
    }
    if (Item::Status(row) == isDeleted) {
      // Cleared before the removal so that CurrentItem is not left pointing at a removed row.
      if (CurrentItem == row) CurrentItem = nullptr;
      RemoveItem(row);
    } else {
      Item::SetStatus(row, isUnmodified);
      Item::SetUpdateResult(row, urNone);
    }
    FreeCacheItem(*this, e);
    e = next;
  }
  InCacheProcessing = false;
  ReorderItems(nullptr, 2);
}

void TMemData::CancelUpdates() {
  if (!First(*this)) return;
  DoCancelUpdates();
  while (TCacheItem* e = First(*this)) {
    // The entry is taken off the list before its row is reverted, so the list stays consistent
    // when RevertItem calls DoRevertRecord. Changes that were applied but not committed are
    // reverted as well.
    First(*this) = e->Next;
    if (!First(*this)) Last(*this) = nullptr;
    RevertItem(e->Item);
    FreeCacheItem(*this, e);
  }
  ReorderItems(nullptr, 2);
}

void TMemData::RevertRecord() {
  if (!CurrentItem) return;
  // Only the current row is affected, and nothing happens when it has no cache entry.
  TCacheItem* e = RemoveCacheItemOf(*this, CurrentItem);
  if (!e) return;
  RevertItem(e->Item);
  FreeCacheItem(*this, e);
  ReorderItems(nullptr, 2);
}

void TMemData::RestoreUpdates() {
  if (!CachedUpdates) return;
  for (TCacheItem* e = First(*this); e; e = e->Next) {
    if (e->SavedRollback) {
      if (TItemHeader* rb = Item::Rollback(e->Item)) {
        // The rollback's references are released before its record is overwritten. The saved
        // record's bytes then bring their own references along, which is why only the item is
        // freed and not its complex values.
        FreeComplexFields(Item::Record(rb), true);
        BlockManager->PutRecord(rb, Item::Record(e->SavedRollback));
        BlockManager->FreeItem(e->SavedRollback);  // its references move to the rollback
      } else {
        // With no rollback on the row, the saved item itself is handed over. Clearing the pointer
        // below keeps FreeCacheItem from freeing it.
        Item::SetRollback(e->Item, e->SavedRollback);
      }
      e->SavedRollback = nullptr;
    }
    Item::SetUpdateResult(e->Item, urNone);
  }
}

// ---- queries ----

bool TMemData::GetUpdatesPending() const {
  // Anything but urApplied counts as pending, including failed, skipped and suspended rows.
  for (auto* e = static_cast<TCacheItem*>(FirstCacheItem); e; e = e->Next)
    if (Item::UpdateResult(e->Item) != urApplied) return true;
  return false;
}

bool TMemData::GetUpdatedOrDeletedPending() {
  for (TCacheItem* e = First(*this); e; e = e->Next) {
    TItemStatus s = Item::Status(e->Item);
    // Pending inserts alone do not make this true, unlike GetUpdatesPending.
    if ((s == isUpdated || s == isDeleted) && Item::UpdateResult(e->Item) != urApplied) return true;
  }
  return false;
}

TItemStatus TMemData::GetUpdateStatus() { return CurrentItem ? Item::Status(CurrentItem) : isUnmodified; }

TUpdateRecAction TMemData::GetUpdateResult() { return CurrentItem ? Item::UpdateResult(CurrentItem) : urNone; }

// Only the pointers are kept, so both buffers must hold RecordSize bytes and stay valid while
// updates are applied. ApplyUpdates raises an error if it reaches a row to process and either is
// null.
void TMemData::SetCacheRecBufs(uint8_t* newBuf, uint8_t* oldBuf) {
  NewCacheRecBuf = newBuf;
  OldCacheRecBuf = oldBuf;
}

void TMemData::SetUpdateRecordFilter(uint8_t value) {
  if (value == UpdateRecordFilter) return;
  UpdateRecordFilter = value;
  // While inactive, the value is only stored.
  if (Active) FilterUpdated();
}

void TMemData::GetOldRecord(uint8_t* recBuf) {
  if (GetBOF() || GetEOF() || !CurrentItem) return;
  if (OmitRecord(CurrentItem)) {
    // If the current row is hidden, the call moves on to the next record, so it can change the
    // current position. When no record is found, recBuf is left untouched.
    GetNextRecord(nullptr);
    if (!CurrentItem) return;
  }
  TItemHeader* rb = Item::Rollback(CurrentItem);
  // A plain byte copy that adds no references: complex values in recBuf still belong to the row or
  // its rollback and must not be released through it.
  std::memcpy(recBuf, Item::Record(rb ? rb : CurrentItem), static_cast<size_t>(RecordSize));
}

}  // namespace zq
