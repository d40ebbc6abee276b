// The storage component's lists and lock-wrapped back-end calls.
#include "pki/JxStorage.h"

#include "transport/JxUtils.h"

namespace zq {

TJxStorage::~TJxStorage() { TJxStorage::Invalidate(); }

TJxKeyList* TJxStorage::GetKeys() { return ObtainList(keys_); }
TJxCertificateList* TJxStorage::GetCertificates() { return ObtainList(certificates_); }
TJxCRLList* TJxStorage::GetCRLs() { return ObtainList(crls_); }

void TJxStorage::Invalidate() {
  std::unique_ptr<TJxKeyList> keys;
  std::unique_ptr<TJxCertificateList> certificates;
  std::unique_ptr<TJxCRLList> crls;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    keys = std::move(keys_);
    certificates = std::move(certificates_);
    crls = std::move(crls_);
  }
  // Freed outside the storage lock: a list takes its own lock first.
}

void TJxStorage::CheckReadOnly() {
  if (readOnly_) throw EJxError(seChangingReadOnlyStorage);
}

void TJxStorage::SetReadOnly(bool value) {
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

}  // namespace zq
