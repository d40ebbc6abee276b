// Memory and folder storages (see the header).
#include "pki/JxFileStorage.h"

#include <unistd.h>

#include <cerrno>

#include "pki/JxKeyStore.h"
#include "pki/JxStorageFiles.h"
#include "support/NumText.h"

namespace zq {

using namespace storagefile;

namespace {

[[noreturn]] void RaiseNotFound(const TJxStorageItem* item, const std::string& name) {
  throw EJxError(std::string_view("%s \"%s\" not found"), {TJxStorageItem::GetKindName(item->GetItemClass()), name},
                 seObjectNotFound);
}

// Refuses names that would leave the folder or name no file of their own.
void CheckItemName(const std::string& name) {
  // An empty name gets its own error, seNullName, before the general check, so callers can tell a
  // missing name from a malformed one.
  if (name.empty()) throw EJxError(seNullName);
  if (!TJxStorage::IsUsableItemName(name))
    throw EJxError(Format("Invalid item name \"%s\": a stored item's name cannot contain \"/\" or NUL, nor be \".\" "
                          "or \"..\"",
                          {std::string_view(name.c_str())}),
                   seInvalidInputArg);
}

// The bytes are overwritten before clear(), which only resets the length and would leave the old
// characters in the buffer.
void WipeString(std::string& s) noexcept {
  if (!s.empty()) WipeMemory(s.data(), s.size());
  s.clear();
}

// The stem and extension of a file name (split at the last "."); false
// when it has no "." or an empty stem.
bool SplitFileName(const std::string& file, std::string& stem, std::string& ext) {
  // "a.b.key" gives stem "a.b" and extension "key", while ".key" has its only dot at 0 and is
  // refused. On false, stem and ext keep whatever they held before.
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  stem = file.substr(0, dot);
  ext = file.substr(dot + 1);
  return true;
}

// Whether the item's stored form holds a secret (mode 0600).
bool HoldsSecret(TJxStorageItem* item) {
  // A user counts as secret whatever it contains, a key only when it is private. Certificates and
  // CRLs fall through to false.
  if (IsClassOf<TJxUser>(item)) return true;
  return IsClassOf<TJxKey>(item) && static_cast<TJxKey*>(item)->GetIsPrivate();
}

}  // namespace

// --- memory ----------------------------------------------------------------------

TJxMemoryStorage::~TJxMemoryStorage() { Invalidate(); }

// There is no file behind this storage to read an item from, so a load by name can only end in
// "not found".
void TJxMemoryStorage::InternalLoad(TJxStorageItem* item) { RaiseNotFound(item, item->Name()); }

void TJxMemoryStorage::InternalClear() {
  GetKeys()->Clear();
  GetUsers()->Clear();
  GetCertificates()->Clear();
  GetCRLs()->Clear();
}

// --- folder ----------------------------------------------------------------------

TJxFileStorage::TJxFileStorage() = default;

// Invalidate runs while this class's members still exist; once this body has ended, a virtual call
// would no longer reach this class's overrides.
TJxFileStorage::~TJxFileStorage() {
  Invalidate();
  WipeString(password_);
}

// Nothing is invalidated here: the password is only used when a file is read or written. Files
// already saved are not rewritten under the new one.
void TJxFileStorage::SetPassword(std::string_view value) {
  if (value == password_) return;
  WipeString(password_);
  password_.assign(value);
}

void TJxFileStorage::SetPath(std::string_view value) {
  if (AssignTrimmed(path_, value)) Invalidate();
}

void TJxFileStorage::SetExtension(std::string& slot, std::string_view value) {
  // All checks come before the slot is touched, so a refused value leaves both the extension and
  // the lists as they were.
  const std::string_view ext = TrimItemText(value);
  if (ext.empty()) throw EJxError(seEmptyFileExtension);
  if (ext.find('/') != std::string_view::npos || ext.find('\0') != std::string_view::npos)
    throw EJxError(std::string_view(JxErrorMessage(seInvalidInputArg)), {"file extension"}, seInvalidInputArg);
  // This comparison is exact although file lookups ignore ASCII case: going from "key" to "KEY" is
  // a change, and new files take the new spelling.
  if (ext == slot) return;
  slot.assign(ext);
  Invalidate();
}

// Goes through the setters, so dest validates each value and drops its lists where a path or
// extension differs. Settings are copied, not items.
void TJxFileStorage::AssignTo(TJxFileStorage& dest) const {
  dest.SetReadOnly(ReadOnly());
  dest.SetAlgorithm(algorithm_);
  dest.SetPassword(password_);
  dest.SetPath(path_);
  dest.SetKeyExt(keyExt_);
  dest.SetUserExt(userExt_);
  dest.SetCertificateExt(certificateExt_);
  dest.SetCRLExt(crlExt_);
}

const std::string& TJxFileStorage::GetExtension(TJxStorageItemClass itemClass) const {
  // The classes are compared for identity, so an item class derived from one of these four is not
  // matched and raises.
  if (itemClass == StorageItemClassOf<TJxKey>()) return keyExt_;
  if (itemClass == StorageItemClassOf<TJxUser>()) return userExt_;
  if (itemClass == StorageItemClassOf<TJxCertificate>()) return certificateExt_;
  if (itemClass == StorageItemClassOf<TJxCRL>()) return crlExt_;
  throw EJxError(std::string_view(SInternalErrorInvalidValue), {"TJxFileStorage.GetExtension", "ItemClass",
                                                                itemClass ? itemClass->Name() : "nil"},
                 seInternalError);
}

// Worked out at each use, while path_ keeps the text as set. A leading "." sends "./keys", and
// also ".keys", through ResolveStoragePath; "keys" is returned unchanged.
std::string TJxFileStorage::GetFolder() const {
  if (path_.empty()) return KeyStoreStartupFolder();
  if (path_.front() == '.') return ResolveStoragePath(path_);
  return path_;
}

std::string TJxFileStorage::FindItemFile(const std::string& folder, const std::string& name,
                                         const std::string& ext) const {
  // The exact spelling wins, so with both "Alice.key" and "alice.key" present each name finds its
  // own file. Otherwise the first match ignoring ASCII case is taken.
  const std::string exact = JoinPath(folder, name + "." + ext);
  if (FileExists(exact)) return exact;
  std::string stem, fileExt;
  for (const std::string& file : ListFiles(folder))
    if (SplitFileName(file, stem, fileExt) && SameTextAscii(stem, name) && SameTextAscii(fileExt, ext))
      return JoinPath(folder, file);
  return {};
}

std::string TJxFileStorage::GetFileName(TJxStorageItem* item, bool createFolder) {
  CheckItemName(item->Name());
  const std::string folder = GetFolder();
  const std::string& ext = GetExtension(item->GetItemClass());
  if (createFolder) CreateFolders(folder);
  // An existing file keeps its spelling: saving "alice" over "Alice.key" replaces that file
  // instead of adding a second one. Only without a match is a new path built.
  std::string file = FindItemFile(folder, item->Name(), ext);
  return file.empty() ? JoinPath(folder, item->Name() + "." + ext) : file;
}

void TJxFileStorage::InternalLoad(TJxStorageItem* item) {
  const std::string file = GetFileName(item, false);
  TBytes data;
  int error = 0;
  // An empty file is reported as not found, just like an unreadable one.
  if (!TryReadFile(file, data, error) || data.empty()) RaiseNotFound(item, item->Name());
  MemoryStream stream;
  stream.Write(data, 0, static_cast<int64_t>(data.size()));
  WipeMemory(data.data(), data.size());
  // Writing left the position at the end, so ReadItem would find nothing without this rewind.
  stream.SetPosition(0);
  try {
    ReadItem(stream, item, algorithm_, password_);
  } catch (...) {
    // A failed read, for instance with a wrong password, must not leave the file's contents in the
    // buffer either.
    WipeMemory(stream.GetBuffer().data(), stream.GetBuffer().size());
    throw;
  }
  WipeMemory(stream.GetBuffer().data(), stream.GetBuffer().size());
}

void TJxFileStorage::InternalSave(TJxStorageItem* item) {
  const std::string file = GetFileName(item, true);
  MemoryStream stream;
  // The item is fully serialised in memory first, so a failure here leaves an existing file
  // untouched.
  WriteItem(stream, item, algorithm_, password_, this);
  // The buffer may be longer than its content: only the first Length() bytes go to the file, but
  // the whole buffer is wiped.
  TBytes data(stream.GetBuffer().begin(), stream.GetBuffer().begin() + stream.Length());
  WipeMemory(stream.GetBuffer().data(), stream.GetBuffer().size());
  try {
    ReplaceFile(file, data, HoldsSecret(item));
  } catch (...) {
    WipeMemory(data.data(), data.size());
    throw;
  }
  WipeMemory(data.data(), data.size());
}

void TJxFileStorage::InternalDelete(TJxStorageItem* item) {
  const std::string file = GetFileName(item, false);
  // A file that is already gone counts as deleted, so an item that was never saved can be removed
  // without an error.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) RaiseOSError("Cannot delete file", file, errno);
}

void TJxFileStorage::InternalRename(TJxStorageItem* item, const std::string& newName, bool mustExist) {
  if (item->Name().empty() || newName.empty()) throw EJxError(seNullName);
  CheckItemName(item->Name());
  CheckItemName(newName);
  const std::string folder = GetFolder();
  const std::string& ext = GetExtension(item->GetItemClass());
  const std::string oldFile = FindItemFile(folder, item->Name(), ext);
  if (oldFile.empty()) {
    if (mustExist) RaiseNotFound(item, item->Name());
    return;
  }
  const std::string existing = FindItemFile(folder, newName, ext);
  // rename() would silently replace a target file, hence this check. A change of case alone
  // passes: for "alice" to "Alice" the lookup finds "alice.key", which is oldFile itself.
  if (!existing.empty() && existing != oldFile)
    throw EJxError(std::string_view(JxErrorMessage(seObjectAlreadyExists)), {newName}, seObjectAlreadyExists);
  const std::string newFile = JoinPath(folder, newName + "." + ext);
  if (::rename(oldFile.c_str(), newFile.c_str()) != 0) RaiseOSError("Cannot rename file", oldFile, errno);
}

void TJxFileStorage::InternalGetNames(TJxStorageItemClass itemClass, TJxStorageNames& names) {
  const std::string folder = GetFolder();
  // A folder that does not exist yet simply holds no items; InternalSave creates it.
  if (!folder.empty() && !FolderExists(folder)) return;
  const std::string& ext = GetExtension(itemClass);
  std::string stem, fileExt;
  for (const std::string& file : ListFiles(folder)) {
    if (!SplitFileName(file, stem, fileExt) || !SameTextAscii(fileExt, ext) || !IsUsableItemName(stem))
      continue;
    bool listed = false;
    // Names differing only in ASCII case are listed once, in the spelling met first.
    for (const TJxStorageName& n : names) listed |= SameTextAscii(n.Name, stem);
    if (!listed) names.push_back({stem, nullptr});
  }
}

void TJxFileStorage::InternalClear() {
  {
    std::lock_guard<std::recursive_mutex> guard(StorageLock());
    const std::string folder = GetFolder();
    for (TJxStorageItemClass itemClass : {StorageItemClassOf<TJxKey>(), StorageItemClassOf<TJxUser>(),
                                          StorageItemClassOf<TJxCertificate>(), StorageItemClassOf<TJxCRL>()}) {
      TJxStorageNames names;
      // The names are collected before the first unlink, so the folder is not changed while it is
      // being listed.
      InternalGetNames(itemClass, names);
      const std::string& ext = GetExtension(itemClass);
      for (const TJxStorageName& n : names) {
        const std::string file = FindItemFile(folder, n.Name, ext);
        if (!file.empty()) ::unlink(file.c_str());
      }
    }
    // rmdir removes only an empty folder, so one that still holds other files, such as
    // "notes.txt", stays. That is no error, and the result is ignored.
    if (!folder.empty()) ::rmdir(folder.c_str());
  }
  Invalidate();
}

}  // namespace zq
