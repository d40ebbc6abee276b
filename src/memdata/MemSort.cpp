// Sorting the rows of a row store by IndexFieldNames: parsing the column
// list, comparing two records on it, sorting the item list and undoing a
// sort (back to fetch order through each item's SavedOrder).
//
// The rows stay in their linked list; a sort relinks items and never copies
// records. Calculated fields are compared on two scratch records filled by
// the calculated-fields hook.
#include <algorithm>
#include <cstring>

#include "memdata/BlockManager.h"
#include "memdata/MemData.h"
#include "memdata/MemErrors.h"
#include "memdata/MemFilter.h"

namespace zq {

namespace {

constexpr const char* kInvalidIndexFieldNames = "Invalid IndexFieldNames format!";

[[noreturn]] void FormatError() { throw Exception(kInvalidIndexFieldNames); }

bool IsBlankText(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }

bool SameWord(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

bool IsOptionWord(const std::string& s) {
  for (const char* w : {"DESC", "ASC", "CIS", "CS", "BIN"})
    if (SameWord(s, w)) return true;
  return false;
}

}  // namespace

void TMemData::InitSortColumn(TSortColumn& column) {
  column.Descending = false;
  column.SortKind = 0;
}

TCompareOptions TMemData::GetSortOptions(const TSortColumn& column) const {
  switch (column.SortKind) {
    case 1: return coCaseInsensitive;
    case 2: return coOrdinal;
    default: return 0;
  }
}

void TMemData::SetIndexFieldNames(const std::string& text) {
  if (text == IndexFieldNames) return;
  IndexFieldNames = text;
  if (Active) {
    ParseIndexFieldNames();
    SortItems();
  } else if (Prepared) {
    ParseIndexFieldNames();
  }
}

void TMemData::ParseIndexFieldNames() {
  SortColumns.clear();
  FreeScratchBufs();
  if (IsBlankText(IndexFieldNames)) return;
  CheckIndexFieldNames();

  TBoolParser parser(IndexFieldNames);
  parser.KeepQuotes = true;
  std::string text;
  int32_t code = parser.GetNext(text);
  while (code != LexEnd) {
    if (code == LexSymbol && (text == ";" || text == ",")) {
      code = parser.GetNext(text);
      continue;
    }
    std::string name;
    if (code == LexIdentifier || code == LexNumber || code == LexString) {
      if (code == LexIdentifier && IsOptionWord(text)) FormatError();  // an option where a name belongs
      name = text;
      if (code == LexString && !FindField(name) && name.size() > 2 &&
          (name.front() == '\'' || name.front() == '"') && name.back() == name.front())
        name = name.substr(1, name.size() - 2);  // a quoted name may keep its quotes
      code = parser.GetNext(text);
    } else if (code == blLeftSquare) {
      parser.InBrackets = true;
      parser.SkipBlanks = false;
      for (;;) {
        code = parser.GetNextWithoutKeywords(text);
        if (code == LexEnd) {
          parser.InBrackets = false;
          FormatError();
        }
        if (code == blRightSquare) break;
        name += text;
      }
      parser.InBrackets = false;
      parser.SkipBlanks = true;
      code = parser.GetNext(text);
    } else {
      FormatError();
    }
    TFieldDesc* field = FindField(name);
    if (!field) throw Exception(Format(daconsts::SFieldNotFound, {name}));
    TSortColumn column;
    column.Field = field;
    InitSortColumn(column);
    bool direction = false, kind = false;
    while (code != LexEnd && !(code == LexSymbol && (text == ";" || text == ","))) {
      if (code != LexIdentifier) FormatError();
      if (SameWord(text, "DESC") || SameWord(text, "ASC")) {
        if (direction) FormatError();
        direction = true;
        column.Descending = SameWord(text, "DESC");
      } else if (SameWord(text, "CIS") || SameWord(text, "CS") || SameWord(text, "BIN")) {
        if (kind) FormatError();
        kind = true;
        column.SortKind = SameWord(text, "CIS") ? 1 : SameWord(text, "BIN") ? 2 : 0;
      } else {
        FormatError();
      }
      code = parser.GetNext(text);
    }
    SortColumns.push_back(column);
  }
}

int TMemData::CompareRecords(uint8_t* rec1, uint8_t* rec2) {
  bool calcFilled = false;
  for (const TSortColumn& column : SortColumns) {
    uint8_t* a = rec1;
    uint8_t* b = rec2;
    if (column.Field->FieldKind == fkCalculated || column.Field->FieldKind == fkLookup) {
      if (!SortBuf1) SortBuf1 = AllocRecBuf();
      if (!SortBuf2) SortBuf2 = AllocRecBuf();
      if (!calcFilled) {
        // Rows hold RecordSize bytes; the fill hook computes the rest.
        const size_t size = static_cast<size_t>(RecordSize);
        if (OnCalcFieldsFill) {
          OnCalcFieldsFill(SortBuf1, rec1);
          OnCalcFieldsFill(SortBuf2, rec2);
        } else {
          std::memcpy(SortBuf1, rec1, size);
          std::memcpy(SortBuf2, rec2, size);
        }
        calcFilled = true;
      }
      a = SortBuf1;
      b = SortBuf2;
    }
    int r = CompareFields(a, b, column.Field, GetSortOptions(column));
    if (r != 0) return column.Descending ? -r : r;
  }
  return 0;
}

void TMemData::SortItems() {
  if ((SortColumns.empty() && !OrderSaved) || !FirstItem) return;
  // The items are ordered through an array of their addresses and then
  // relinked in that order, so a comparison that raises leaves the list
  // as it was; equal rows keep their relative order.
  std::vector<TItemHeader*> items;
  for (TItemHeader* it = FirstItem; it; it = Item::Next(it)) items.push_back(it);
  if (!SortColumns.empty()) {
    std::stable_sort(items.begin(), items.end(), [this](TItemHeader* x, TItemHeader* y) {
      return CompareRecords(Item::Record(x), Item::Record(y)) < 0;
    });
  } else {
    // Back to fetch order: rows numbered when the order was saved first,
    // then the ones that were hidden or not numbered then.
    std::stable_sort(items.begin(), items.end(), [](TItemHeader* x, TItemHeader* y) {
      int32_t a = Item::SavedOrder(x), b = Item::SavedOrder(y);
      if (a <= 0 || b <= 0) return a > 0 && b <= 0;
      return a < b;
    });
  }
  TItemHeader* prev = nullptr;
  for (TItemHeader* it : items) {
    Item::SetPrev(it, prev);
    if (prev) Item::SetNext(prev, it);
    prev = it;
  }
  Item::SetNext(prev, nullptr);
  FirstItem = items.front();
  LastItem = items.back();
  if (!SortColumns.empty()) {
    ReorderItems(nullptr, 2);
  } else {
    OrderSaved = true;
    ReorderItems(nullptr, 2);
    OrderSaved = false;
  }
}

void TMemData::ExchangeItems(TItemHeader* i, TItemHeader* j) {
  if (i == j) return;
  TItemHeader* iPrev = Item::Prev(i);
  TItemHeader* jNext = Item::Next(j);
  if (Item::Next(i) == j) {
    Item::SetNext(j, i);
    Item::SetPrev(i, j);
  } else {
    TItemHeader* iNext = Item::Next(i);
    TItemHeader* jPrev = Item::Prev(j);
    Item::SetNext(j, iNext);
    Item::SetPrev(iNext, j);
    Item::SetPrev(i, jPrev);
    Item::SetNext(jPrev, i);
  }
  Item::SetPrev(j, iPrev);
  if (iPrev)
    Item::SetNext(iPrev, j);
  else
    FirstItem = j;
  Item::SetNext(i, jNext);
  if (jNext)
    Item::SetPrev(jNext, i);
  else
    LastItem = i;
}

void TMemData::MoveItem(int direction) { MoveRow(CurrentItem, direction); }

void TMemData::MoveRow(TItemHeader* item, int direction) {
  if (!item || SortColumns.empty() || direction == 0) return;
  RecNoCache.clear();
  if (direction > 0) {
    for (TItemHeader* next; (next = Item::Next(item)) && CompareRecords(Item::Record(item), Item::Record(next)) > 0;)
      ExchangeItems(item, next);
  } else {
    for (TItemHeader* prev; (prev = Item::Prev(item)) && CompareRecords(Item::Record(item), Item::Record(prev)) < 0;)
      ExchangeItems(prev, item);
  }
}

}  // namespace zq
