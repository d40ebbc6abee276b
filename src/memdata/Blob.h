// Shared values a record points to: TSharedObject (intrusive reference
// count), TZqBlobData (a BLOB's bytes as a chain of pieces that grows without
// moving stored bytes), TBlob with its cached rollback copy, and
// TCompressedBlob, the class data sources create for BLOB fields.
//
// Piece layout (packed; P = sizeof(void*)): Owner @0, Size u32 @P, Used u32
// @P+4, Prev @P+8, Next @2P+8, 2 reserved bytes @3P+8, data @3P+10
// (PieceHeaderSize()). The default piece sizes are a 64 KB and a 1088 KB
// allocation less that header.
//
// Invariants: a piece belongs to at most one chain (Owner); the content is
// the pieces' used bytes in chain order; only the last piece holding data
// and the pieces after it may grow into their spare capacity, so a write
// never shifts bytes that follow it. A TBlob is valid (Marker 0xDD) from
// construction to destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "memdata/MemLayout.h"
#include "support/CLRClasses.h"
#include "support/Variant.h"
#include "support/SysUtils.h"

namespace zq {

// A Variant carries a shared object in its shared-object form (type
// 0x400D), holding one reference of its own.
class TSharedObject : public IRefCounted {
 public:
  TSharedObject() = default;
  ~TSharedObject() override;
  TSharedObject(const TSharedObject&) = delete;
  TSharedObject& operator=(const TSharedObject&) = delete;

  virtual const char* ClassName() const { return "TSharedObject"; }

  int RefCount() const { return refCount_; }
  void AddRef() noexcept override { ++refCount_; }
  // Drops one reference; the last one destroys the object. A count below
  // one is a broken object and raises.
  void Free();
  // Free for holders that cannot take an exception (a broken count is left
  // alone).
  void Release() noexcept override;
  // The value records store for this object.
  void* GetHandle() {
    if (!handle_) handle_ = this;
    return handle_;
  }

  // v := the shared-object form of this object.
  void ToVariant(Variant& v) { v = Variant::SharedObject(this); }
  // The object a Variant carries: nullptr for Empty, Null or a nil payload;
  // "Invalid SharedObject" when the payload is not a shared object; any
  // other type is an internal error.
  static TSharedObject* FromVariant(const Variant& v);

 private:
  int refCount_ = 1;
  void* handle_ = nullptr;
};

// Drops one reference of obj when it is set.
inline void FreeShared(TSharedObject* obj) {
  if (obj) obj->Free();
}

struct TPieceHeader;
class TZqBlobData;

// Piece header accessors.
struct Piece {
  static constexpr int kOwner = 0;
  static constexpr int kSize = kPtrSize;
  static constexpr int kUsed = kPtrSize + 4;
  static constexpr int kPrev = kPtrSize + 8;
  static constexpr int kNext = 2 * kPtrSize + 8;
  static constexpr int kHeaderSize = 3 * kPtrSize + 10;

  static TZqBlobData* Owner(const TPieceHeader* p) { return LoadPtrAt<TZqBlobData>(p, kOwner); }
  static void SetOwner(TPieceHeader* p, TZqBlobData* v) { StoreAt(p, kOwner, v); }
  static uint32_t Size(const TPieceHeader* p) { return LoadAt<uint32_t>(p, kSize); }
  static void SetSize(TPieceHeader* p, uint32_t v) { StoreAt(p, kSize, v); }
  static uint32_t Used(const TPieceHeader* p) { return LoadAt<uint32_t>(p, kUsed); }
  static void SetUsed(TPieceHeader* p, uint32_t v) { StoreAt(p, kUsed, v); }
  static TPieceHeader* Prev(const TPieceHeader* p) { return LoadPtrAt<TPieceHeader>(p, kPrev); }
  static void SetPrev(TPieceHeader* p, TPieceHeader* v) { StoreAt(p, kPrev, v); }
  static TPieceHeader* Next(const TPieceHeader* p) { return LoadPtrAt<TPieceHeader>(p, kNext); }
  static void SetNext(TPieceHeader* p, TPieceHeader* v) { StoreAt(p, kNext, v); }
  static uint8_t* Data(TPieceHeader* p) { return p ? reinterpret_cast<uint8_t*>(p) + kHeaderSize : nullptr; }
};

inline constexpr int PieceHeaderSize() { return Piece::kHeaderSize; }
// Default piece sizes: a 64 KB and a 1088 KB allocation less the header.
inline constexpr int kDefaultPieceAllocation = 65536;
inline constexpr int kDefaultLargePieceAllocation = 1114112;
inline constexpr int kDefaultPieceSize = kDefaultPieceAllocation - PieceHeaderSize();
inline constexpr int kDefaultLargePieceSize = kDefaultLargePieceAllocation - PieceHeaderSize();

// Process-wide piece sizes given to new BLOB data (also read by record sets
// sizing pieces of fetched BLOBs).
int DefaultPieceSize();
int DefaultLargePieceSize();
void SetDefaultPieceSizes(int pieceSize, int largePieceSize);

class TZqBlobData : public TSharedObject {
 public:
  TZqBlobData();
  ~TZqBlobData() override;
  const char* ClassName() const override { return "TZqBlobData"; }

  TPieceHeader* FirstPiece = nullptr;
  int PieceSize;
  int LargePieceSize;
  bool IsNull = true;

  virtual uint64_t GetSize() const;
  virtual void SetSize(uint64_t size);
  virtual void Clear();
  virtual void Truncate(uint64_t size);
  // Copies up to count bytes from position (count 0: to the end); returns
  // the number copied.
  virtual uint64_t Read(uint64_t position, uint64_t count, void* dest) const;
  // Writes count bytes at position (cut to the current size).
  virtual void Write(uint64_t position, uint64_t count, const void* source);

  TPieceHeader* AllocPiece(uint64_t size);
  void AppendPiece(TPieceHeader* piece);
  void DeletePiece(TPieceHeader* piece);
  void FreePiece(TPieceHeader* piece);
  void ReallocPiece(TPieceHeader*& piece, uint64_t size);
  static uint8_t* PieceData(TPieceHeader* piece) { return Piece::Data(piece); }

  // Dest takes over this chain; this keeps one compact copy of the content.
  void MoveTo(TZqBlobData* dest);
  // When the content is held by a single piece: that piece, taken out of
  // the chain (the data is left empty and NULL) and the caller's to free
  // with FreeDetachedPiece; nullptr otherwise (nothing changes). Its bytes
  // are Piece::Data(p), Piece::Used(p) of them.
  TPieceHeader* DetachOnlyPiece();
  static void FreeDetachedPiece(TPieceHeader* piece) { std::free(piece); }
  // Repacks the chain into pieces of size bytes (0: one piece).
  void Compress(uint64_t size);
  // Size of UTF-16 content as 8-bit text, and of 8-bit content as UTF-16.
  uint64_t GetAnsiSize() const;
  uint64_t GetWideSize() const;

 private:
  void FreeAllPieces();
};

class TBlob : public TSharedObject {
 public:
  static constexpr uint8_t kValidMarker = 0xDD;

  explicit TBlob(bool isUnicode = false);
  ~TBlob() override;
  const char* ClassName() const override { return "TBlob"; }

  virtual TBlob* CreateBlob();
  virtual TZqBlobData* CreateBlobData();
  virtual void ReadHook() {}
  virtual void SaveToRollback();
  virtual uint64_t GetSize();
  virtual void SetSize(uint64_t size);
  virtual void SetIsUnicode(bool value);
  virtual uint64_t GetSizeAnsi();
  virtual uint64_t GetSizeUnicode();
  virtual void WriteHook() {}
  virtual uint64_t Read(uint64_t position, uint64_t count, void* dest);
  virtual void Write(uint64_t position, uint64_t count, const void* source);
  virtual void Clear();
  virtual void Truncate(uint64_t size);
  virtual void Compress(uint64_t size);
  // Replaces the content by the stream's bytes from position 0, written in
  // PieceSize chunks (one piece each).
  virtual void LoadFromStream(MemoryStream& stream);
  // Empties the stream and writes the content to it in PieceSize chunks.
  virtual void SaveToStream(MemoryStream& stream);
  virtual void Commit();
  virtual void Cancel();

  void CheckValid() const;
  void CheckCached() const;
  void SetCached() { cached_ = true; }
  bool Cached() const { return cached_; }
  bool IsUnicode() const { return isUnicode_; }
  bool HasRollback() const { return rollback_ != nullptr; }
  bool GetUseRollback() const { return savedData_ != nullptr; }
  void SetUseRollback(bool value);
  TZqBlobData* Data() const { return data_; }
  TZqBlobData* Rollback() const { return rollback_; }
  void SetData(TZqBlobData* newData);

  TBlob* Clone(bool fromRollback = false, bool shareData = true);
  void Assign(TBlob& source);
  bool IsEmpty();
  bool IsNull();
  TPieceHeader* GetFirstPiece() const { return data_->FirstPiece; }
  int GetPieceSize() const { return data_->PieceSize; }
  uint8_t Marker() const { return marker_; }

  // 8-bit text is UTF-8; a Unicode BLOB holds UTF-16.
  std::string GetAsString();
  void SetAsString(std::string_view text);
  std::string GetAsAnsiString() { return GetAsString(); }
  void SetAsAnsiString(std::string_view text) { SetAsString(text); }
  std::u16string GetAsWideString();
  void SetAsWideString(std::u16string_view text);
  TBytes GetAsBytes();
  void SetAsBytes(const TBytes& bytes) { SetAsBytes(bytes.data(), bytes.size()); }
  void SetAsBytes(const void* bytes, size_t count);

 protected:
  void BeginChange() {
    if (cached_ && !rollback_) SaveToRollback();
  }

 private:
  TZqBlobData* data_ = nullptr;
  bool isUnicode_ = false;
  bool cached_ = false;
  TZqBlobData* rollback_ = nullptr;
  TZqBlobData* savedData_ = nullptr;
  uint8_t marker_ = kValidMarker;
};

// The class data sources create for BLOB fields; it behaves as TBlob.
class TCompressedBlob : public TBlob {
 public:
  explicit TCompressedBlob(bool isUnicode = false) : TBlob(isUnicode) {}
  const char* ClassName() const override { return "TCompressedBlob"; }
  TBlob* CreateBlob() override { return new TCompressedBlob(IsUnicode()); }
};

// The value of a dtVariant field.
class TVariantObject : public TSharedObject {
 public:
  TVariantObject() = default;
  const char* ClassName() const override { return "TVariantObject"; }
  Variant Value;
};

// The variant object a dtVariant slot holds, created in the slot when it
// holds none yet.
TVariantObject& SlotVariantObject(void* slot);

}  // namespace zq
