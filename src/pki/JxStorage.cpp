// The storage component's lists, lock-wrapped back-end calls and PKCS#12
// import (the stored-item envelope is in JxStorageEnvelope.cpp).
#include "pki/JxStorage.h"

#include "pki/JxPKCS12.h"
#include "transport/JxUtils.h"

namespace zq {

TJxStorage::TJxStorage() { InstallKeyEnvelopeReader(); }

// The subclass part is already gone here, so an override of Invalidate can no longer run; this
// call frees the lists while lock_ and the other members still exist.
TJxStorage::~TJxStorage() { TJxStorage::Invalidate(); }

TJxKeyList* TJxStorage::GetKeys() { return ObtainList(keys_); }
TJxUserList* TJxStorage::GetUsers() { return ObtainList(users_); }
TJxCertificateList* TJxStorage::GetCertificates() { return ObtainList(certificates_); }
TJxCRLList* TJxStorage::GetCRLs() { return ObtainList(crls_); }

void TJxStorage::Invalidate() {
  // Declared outside the locked block so that they outlive the guard. The moves leave the slots
  // null, so a getter called meanwhile builds a new list while the old ones are freed on return.
  std::unique_ptr<TJxKeyList> keys;
  std::unique_ptr<TJxUserList> users;
  std::unique_ptr<TJxCertificateList> certificates;
  std::unique_ptr<TJxCRLList> crls;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    keys = std::move(keys_);
    users = std::move(users_);
    certificates = std::move(certificates_);
    crls = std::move(crls_);
  }
  // Freed outside the storage lock: a list takes its own lock first.
}

void TJxStorage::CheckReadOnly() {
  if (readOnly_) throw EJxError(seChangingReadOnlyStorage);
}

void TJxStorage::SetReadOnly(bool value) {
  // Setting the present value again keeps the lists, and with them the item pointers that callers
  // hold.
  if (value == readOnly_) return;
  readOnly_ = value;
  Invalidate();
}

void TJxStorage::LoadItem(TJxStorageItem* item) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  InternalLoad(item);
}

void TJxStorage::SaveItem(TJxStorageItem* item) {
  CheckReadOnly();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  InternalSave(item);
}

void TJxStorage::DeleteItem(TJxStorageItem* item) {
  CheckReadOnly();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  InternalDelete(item);
}

void TJxStorage::RenameItem(TJxStorageItem* item, const std::string& newName, bool mustExist) {
  CheckReadOnly();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  InternalRename(item, newName, mustExist);
}

void TJxStorage::GetNames(TJxStorageItemClass itemClass, TJxStorageNames& names) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  names.clear();
  InternalGetNames(itemClass, names);
}

void TJxStorage::ClearStorage() {
  // No storage lock here, unlike the calls above: taking it before the list locks would reverse
  // the lock order and could deadlock with a thread already inside a list.
  CheckReadOnly();
  InternalClear();
}

// The result is a view into the caller's text and lives no longer than it. The casts keep UTF-8
// bytes from 0x80 up, which a signed char would make negative and so trim as blanks.
std::string_view TrimItemText(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

bool AssignTrimmed(std::string& slot, std::string_view value) {
  const std::string_view trimmed = TrimItemText(value);
  if (trimmed == slot) return false;
  slot.assign(trimmed);
  return true;
}

bool TJxStorage::IsUsableItemName(std::string_view name) {
  // A "/" or ".." could lead a back end that joins names to a folder out of that folder, and a NUL
  // would cut the path short in system calls.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void TJxStorage::ImportFromPKCS12(TJxPKCS12Processor& reader) {
  ImportBags(reader.KeyBags, StorageItemClassOf<TJxKey>());
  ImportBags(reader.CertificateBags, StorageItemClassOf<TJxCertificate>());
  ImportBags(reader.CRLBags, StorageItemClassOf<TJxCRL>());
}

void TJxStorage::ImportBags(std::vector<std::unique_ptr<TJxPKCS12Bag>>& bags, TJxStorageItemClass itemClass) {
  TJxStorageList* list;
  if (itemClass == StorageItemClassOf<TJxKey>())
    list = GetKeys();
  else if (itemClass == StorageItemClassOf<TJxCertificate>())
    list = GetCertificates();
  else if (itemClass == StorageItemClassOf<TJxCRL>())
    list = GetCRLs();
  else
    throw Exception(std::string(JxErrorMessage(seInternalError)));

  const std::string prefix(list->GetNamePrefix());
  for (std::unique_ptr<TJxPKCS12Bag>& bag : bags) {
    // The list grows during the loop, so an item that occurs twice in the bags is added once. A
    // skipped item stays with its bag.
    if (!bag || !bag->Item || list->ContainsEqual(bag->Item.get())) continue;
    // The name is trimmed before it is checked for use, so that the name
    // the item gets is the one found free.
    std::string name(TrimItemText(bag->FriendlyName));
    if (!IsUsableItemName(name)) name = prefix + "0";
    // An unusable name tries "<prefix>0" first, then "<prefix>1"; a usable name that is taken goes
    // straight to "<prefix>1".
    for (int counter = 1; list->FindItem(name) != nullptr; ++counter) name = prefix + std::to_string(counter);
    bag->Item->SetName(name);
    // The bag gives up the item only after Add returns, so ownership is not lost if Add raises.
    list->Add(bag->Item.get(), true);
    bag->Item.release();  // the list owns it now
  }
}

}  // namespace zq
