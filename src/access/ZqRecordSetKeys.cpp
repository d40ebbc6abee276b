// The updating table and the key and data fields of a record set, cached
// until KeyFields (property 86) or UpdatingTable (property 87) changes.
#include <algorithm>
#include <string>
#include <vector>

#include "access/ZqRecordSet.h"
#include "memdata/MemErrors.h"
#include "support/ZqFunctions.h"

namespace zq {

namespace {

// Works out which table of the query receives updates, and which fields identify a row of it and
// carry its data. ResolveUpdatingTable sets UpdatingTableIndex, then GetUpdatingKeyInfo looks for
// that table's auto-increment field, which the key and data lists depend on. Both lists are built
// on first request and copied from a two-slot cache afterwards: slot 0 for the updating table,
// slot 1 for all tables.
const TZqFieldDesc* AsZq(const TFieldDesc* field) { return field ? field->AsZqFieldDesc() : nullptr; }

// Names separated by ';' or ',', blanks around them dropped.
std::vector<std::string> SplitNames(const std::string& text) {
  std::vector<std::string> names;
  std::string current;
  auto flush = [&] {
    std::string n = TrimBlanks(current);
    if (!n.empty()) names.push_back(std::move(n));
    current.clear();
  };
  for (char c : text) {
    if (c == ';' || c == ',')
      flush();
    else
      current += c;
  }
  // The last name has no separator after it, so it is flushed here. "a; b,,c" gives a, b and c,
  // because flush drops empty pieces.
  flush();
  return names;
}

}  // namespace

void TZqRecordSet::ClearFieldCaches() {
  for (int i = 0; i < 2; ++i) {
    keyFieldsCache_[static_cast<size_t>(i)].clear();
    dataFieldsCache_[static_cast<size_t>(i)].clear();
  }
  // The filled flags are kept apart from the lists because an empty list is also a valid cached
  // result.
  keyFieldsFilled_ = {};
  dataFieldsFilled_ = {};
}

TZqTableInfo* TZqRecordSet::GetUpdatingTableInfo() {
  TZqTablesInfo* tables = GetTablesInfo();
  // An index of -1 means no updating table. It is caught here because GetItem throws on an index
  // out of range.
  if (tables->GetCount() == 0 || UpdatingTableIndex < 0 || UpdatingTableIndex >= tables->GetCount()) return nullptr;
  return tables->GetItem(UpdatingTableIndex);
}

void TZqRecordSet::ResolveUpdatingTable() {
  TZqTablesInfo* tables = GetTablesInfo();
  const std::string name = GetCommand()->GetSQLInfo()->NormalizeName(UpdatingTable, false, false);
  UpdatingTableAdded = false;
  if (tables->GetCount() > 0) {
    int index = 0;
    if (!name.empty()) {
      // A table name wins over an alias: if the text is one table's name and another's alias, the
      // named table is taken. An empty name skips the search and leaves index 0, the first table.
      index = tables->IndexByName(name);
      if (index < 0) index = tables->IndexByAlias(name);
      if (index < 0) index = FindTableForName(name);
      if (index < 0) throw Exception(Format(daconsts::SWrongUpdatingTable, {name}));
    }
    UpdatingTableIndex = index;
  } else if (!name.empty()) {
    // The statement yielded no tables, so the named one is added and becomes item 0.
    // UpdatingTableAdded records that it came from the property.
    tables->Add()->SetTableName(name);
    UpdatingTableIndex = 0;
    UpdatingTableAdded = true;
  } else {
    UpdatingTableIndex = -1;
  }
  // Must come last, since the identity field is searched for in the table that UpdatingTableIndex
  // now selects.
  GetUpdatingKeyInfo();
}

void TZqRecordSet::ClearFields() {
  // The caches and IdentityField point at field descriptors, so they are emptied before the base
  // class clears the fields.
  ClearFieldCaches();
  IdentityField = nullptr;
  IdentityAmongKeys = false;
  TMemData::ClearFields();
}

void TZqRecordSet::InternalInitFields() {
  ClearFieldCaches();
  IdentityField = nullptr;
  IdentityAmongKeys = false;
  TMemData::InternalInitFields();
  // A table named before the record set had fields is resolved now.
  if (!UpdatingTable.empty() && UpdatingTableIndex < 0)
    ResolveUpdatingTable();
  else
    GetUpdatingKeyInfo();
}

void TZqRecordSet::GetUpdatingKeyInfo() {
  // Reset first, so that a record set without an updating table ends with no identity field.
  // Otherwise the first matching auto-increment field wins.
  IdentityField = nullptr;
  IdentityAmongKeys = false;
  TZqTableInfo* table = GetUpdatingTableInfo();
  if (!table) return;
  for (TFieldDesc* f : *FieldDescs) {
    if (IsCalcField(f) || f->HasParent || !f->IsAutoIncrement) continue;
    const TZqFieldDesc* zf = AsZq(f);
    if (zf && zf->TableInfo == table) {
      IdentityField = f;
      return;
    }
  }
}

void TZqRecordSet::GetKeyFieldDescs(TFieldDescArray& list, bool allTables) {
  // Asking for all tables selects slot 1 only if IsKeyOfAllTables agrees; otherwise the request
  // shares slot 0.
  const size_t index = (allTables && IsKeyOfAllTables()) ? 1 : 0;
  if (keyFieldsFilled_[index]) {
    list = keyFieldsCache_[index];
    return;
  }
  list.clear();
  // Explicit KeyFields come first. Without them the identity field alone is the key, unless there
  // is none or it is among the keys, when GetTableKeyFields supplies the list.
  if (!KeyFields.empty()) {
    TSQLInfo* info = GetCommand()->GetSQLInfo();
    for (const std::string& raw : SplitNames(KeyFields)) {
      const std::string name = info->NormalizeName(raw, false, true);
      TFieldDesc* f = FindField(name);
      if (!f) {
        // The caller gets no partial key, and the slot stays unfilled, so the next call searches
        // again.
        list.clear();
        throw Exception(Format(daconsts::SFieldNotFound, {name}));
      }
      list.push_back(f);
    }
  } else if (!IdentityField || IdentityAmongKeys) {
    GetTableKeyFields(list, index == 1);
  } else {
    list.push_back(IdentityField);
  }
  keyFieldsCache_[index] = list;
  keyFieldsFilled_[index] = true;
}

void TZqRecordSet::GetDataFieldDescs(TFieldDescArray& list, bool allTables) {
  const size_t index = allTables ? 1 : 0;
  if (!dataFieldsFilled_[index]) {
    // Built in a local list, so an exception leaves the cache slot unfilled and the caller's list
    // untouched.
    TFieldDescArray fresh;
    GetTableDataFields(fresh, allTables);
    dataFieldsCache_[index] = std::move(fresh);
    dataFieldsFilled_[index] = true;
  }
  list = dataFieldsCache_[index];
}

void TZqRecordSet::GetKeyAndDataFieldDescs(TKeyAndDataFields& fields, bool allTables) {
  GetKeyFieldDescs(fields.KeyFieldDescs, allTables);
  GetDataFieldDescs(fields.DataFieldDescs, allTables);
}

void TZqRecordSet::GetTableKeyFields(TFieldDescArray& list, bool /*allTables*/) {
  if (!OnGetKeyFieldNames) RaiseAbstractProcedure("TZqRecordSet.GetTableKeyFields");
  std::vector<std::string> names;
  OnGetKeyFieldNames(GetUpdatingTableInfo(), names);
  TSQLInfo* info = GetCommand()->GetSQLInfo();
  list.clear();
  for (const std::string& raw : names) {
    const std::string name = info->NormalizeName(raw, false, true);
    TFieldDesc* f = FindField(name);
    if (!f) {
      list.clear();
      throw Exception(Format(daconsts::SFieldNotFound, {name}));
    }
    list.push_back(f);
  }
}

void TZqRecordSet::GetTableDataFields(TFieldDescArray& list, bool allTables) {
  list.clear();
  TZqTableInfo* table = GetUpdatingTableInfo();
  for (TFieldDesc* f : *FieldDescs) {
    if (IsCalcField(f)) continue;
    // A nested field stands for its outermost parent. When an object field is followed by its
    // three attributes, each attribute climbs to the same parent, finds it listed and is skipped.
    TFieldDesc* top = f;
    while (top->ParentField) top = top->ParentField;
    if (top != f && std::find(list.begin(), list.end(), top) != list.end()) continue;
    if (IsCalcField(top) || top->ReadOnly) continue;
    const TZqFieldDesc* zf = AsZq(top);
    const bool inTable = allTables || (zf && zf->TableInfo == table);
    if (!inTable) continue;
    // The identity field is left out of the data fields unless IdentityInKeys says otherwise.
    if (top == IdentityField && !IdentityInKeys()) continue;
    list.push_back(top);
  }
}

}  // namespace zq
