// Shared objects and BLOB storage; see Blob.h for the piece layout and the
// rule that keeps writes from shifting stored bytes.
#include "memdata/Blob.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "memdata/MemErrors.h"
#include "memdata/MemLayout.h"
#include "support/ZqFunctions.h"

namespace zq {

// ---- TSharedObject ---------------------------------------------------------

TSharedObject::~TSharedObject() { refCount_ = 0; }

// Gives up one reference: with a count of 3, two calls take it to 2 and then 1, and the third
// deletes the object. A count below 1 raises instead of deleting again.
void TSharedObject::Free() {
  if (refCount_ < 1) RaiseInternalError(std::string(ClassName()) + ".Free RefCount = " + std::to_string(refCount_));
  if (refCount_ > 1) {
    --refCount_;
    return;
  }
  delete this;
}

// Same countdown as Free for callers that must not throw: a count below 1 is ignored instead of
// raised.
void TSharedObject::Release() noexcept {
  if (refCount_ > 1)
    --refCount_;
  else if (refCount_ == 1)
    delete this;
}

// An empty or null variant and a null pointer inside it both give nullptr; a different variant
// type or an object that is not a TSharedObject raises. No reference is added here, so a caller
// that keeps the result must add its own.
TSharedObject* TSharedObject::FromVariant(const Variant& v) {
  if (v.IsEmptyOrNull()) return nullptr;
  if (v.VType() != varSharedObject) RaiseInternalError("Invalid VType for a shared object: " + std::to_string(v.VType()));
  IRefCounted* obj = v.RawSharedObject();
  if (!obj) return nullptr;
  auto* shared = dynamic_cast<TSharedObject*>(obj);
  if (!shared) RaiseDataError(daconsts::SInvalidSharedObject);
  return shared;
}

// ---- process-wide piece sizes ---------------------------------------------

namespace {
// TZqBlobData copies both sizes when it is constructed, so a change reaches only data objects
// created afterwards.
int gPieceSize = kDefaultPieceSize;
int gLargePieceSize = kDefaultLargePieceSize;
}  // namespace

int DefaultPieceSize() { return gPieceSize; }
int DefaultLargePieceSize() { return gLargePieceSize; }
void SetDefaultPieceSizes(int pieceSize, int largePieceSize) {
  // Both values are checked before either is stored, so a rejected call leaves the old pair in
  // force.
  if (pieceSize < 1 || largePieceSize < 1) RaiseInternalError("Invalid default piece size");
  gPieceSize = pieceSize;
  gLargePieceSize = largePieceSize;
}

// ---- TZqBlobData -----------------------------------------------------------

TZqBlobData::TZqBlobData() : PieceSize(gPieceSize), LargePieceSize(gLargePieceSize) {}

TZqBlobData::~TZqBlobData() { FreeAllPieces(); }

// Hands the piece to the caller when the content is exactly one piece; with none or several it
// returns nullptr and changes nothing. The owner link is cleared, so FreePiece later frees the
// piece without touching this list.
TPieceHeader* TZqBlobData::DetachOnlyPiece() {
  TPieceHeader* p = FirstPiece;
  if (!p || Piece::Next(p)) return nullptr;
  FirstPiece = nullptr;
  IsNull = true;
  Piece::SetOwner(p, nullptr);
  Piece::SetPrev(p, nullptr);
  return p;
}

void TZqBlobData::FreeAllPieces() {
  TPieceHeader* p = FirstPiece;
  FirstPiece = nullptr;
  while (p) {
    // The link lives inside the block, so it must be read before the block is freed.
    TPieceHeader* next = Piece::Next(p);
    std::free(p);
    p = next;
  }
}

// No total is stored: each call walks the whole list, so the cost grows with the number of pieces.
uint64_t TZqBlobData::GetSize() const {
  uint64_t size = 0;
  for (TPieceHeader* p = FirstPiece; p; p = Piece::Next(p)) size += Piece::Used(p);
  return size;
}

// Growth appends one zero-filled piece of exactly the missing length: going from 10 to 25 bytes
// adds a piece of 15. IsNull is not touched here.
void TZqBlobData::SetSize(uint64_t size) {
  const uint64_t current = GetSize();
  if (size > current) {
    TPieceHeader* p = AllocPiece(size - current);
    std::memset(Piece::Data(p), 0, size - current);
    Piece::SetUsed(p, static_cast<uint32_t>(size - current));
    AppendPiece(p);
  } else if (size < current) {
    Truncate(size);
  }
}

void TZqBlobData::Clear() {
  Truncate(0);
  IsNull = true;
}

// Size 0 frees the pieces; any other size only lowers their used counts and keeps the memory for
// later writes. Three pieces of 10 used bytes cut to 15 end up with 10, 5 and 0. A size above the
// content changes nothing.
void TZqBlobData::Truncate(uint64_t size) {
  if (size == 0) {
    FreeAllPieces();
    return;
  }
  uint64_t total = 0;
  for (TPieceHeader* p = FirstPiece; p; p = Piece::Next(p)) {
    const uint64_t keep = std::min<uint64_t>(Piece::Used(p), size - total);
    Piece::SetUsed(p, static_cast<uint32_t>(keep));
    total += keep;
  }
}

// Returns the number of bytes copied, 0 when position is at or past the end. A count of 0 means
// everything from position on, so dest must have room for that.
uint64_t TZqBlobData::Read(uint64_t position, uint64_t count, void* dest) const {
  const uint64_t size = GetSize();
  if (!FirstPiece || position >= size) return 0;
  // Comparing with the remaining length, not with position + count, keeps a huge count from
  // overflowing.
  if (count == 0 || count > size - position) count = size - position;
  const uint64_t end = position + count;
  uint64_t pos = 0;
  auto* out = static_cast<uint8_t*>(dest);
  for (TPieceHeader* p = FirstPiece; p && pos < end; p = Piece::Next(p)) {
    const uint64_t used = Piece::Used(p);
    // Copies only the overlap of this piece with the requested range: with two pieces of 10,
    // reading 5 bytes at 8 takes 2 from the first and 3 from the second.
    if (pos + used > position) {
      const uint64_t from = std::max(position, pos);
      const uint64_t to = std::min(end, pos + used);
      std::memcpy(out + (from - position), Piece::Data(p) + (from - pos), to - from);
    }
    pos += used;
  }
  return count;
}

// Overwrites and extends, never inserts. A write of 0 bytes still clears IsNull, which is how an
// empty value differs from a null one. If a piece has size 10 and 6 bytes used, writing 8 bytes at
// 6 puts 4 into its free room and 4 into a new piece.
void TZqBlobData::Write(uint64_t position, uint64_t count, const void* source) {
  IsNull = false;
  if (count == 0) return;
  // A position past the end is pulled back to the end, so no gap of unset bytes can arise.
  position = std::min(position, GetSize());
  const uint64_t end = position + count;
  const auto* src = static_cast<const uint8_t*>(source);

  // Pieces before the last one holding data are full as far as the content
  // goes: they may be overwritten but never grown.
  TPieceHeader* lastData = nullptr;
  for (TPieceHeader* p = FirstPiece; p; p = Piece::Next(p))
    if (Piece::Used(p) > 0) lastData = p;
  // From the tail on, a piece may be filled to its full size. Without any data that holds from the
  // first piece, so pieces that were allocated but are empty get reused.
  bool tail = lastData == nullptr;

  uint64_t pos = 0;
  TPieceHeader* p = FirstPiece;
  while (pos < end) {
    if (!p) {
      // The larger of the two sizes caps a new piece. Writing 100 bytes to an empty list with a
      // cap of 40 makes three pieces of 40, the last with 20 bytes used.
      const uint64_t limit = static_cast<uint64_t>(std::max(PieceSize, LargePieceSize));
      p = AllocPiece(std::min(count, limit));
      AppendPiece(p);
      tail = true;
    }
    if (p == lastData) tail = true;
    uint64_t used = Piece::Used(p);
    // Before the tail a piece ends at its used bytes, because filling its spare room would shift
    // the offsets of everything behind it.
    const uint64_t pieceEnd = pos + (tail ? Piece::Size(p) : used);
    if (pieceEnd > position) {
      const uint64_t from = std::max(position, pos);
      const uint64_t to = std::min(end, pieceEnd);
      if (from < to) {
        if (from - pos > used) RaiseInternalError("TZqBlobData.Write: write offset beyond used piece bytes");
        std::memcpy(Piece::Data(p) + (from - pos), src + (from - position), to - from);
        // The used count only ever rises here; overwriting bytes in the middle of a piece must not
        // cut off those after them.
        if (to - pos > used) {
          used = to - pos;
          Piece::SetUsed(p, static_cast<uint32_t>(used));
        }
      }
    }
    pos += used;
    p = Piece::Next(p);
  }
}

// Returns an unlinked piece with a zeroed header, so its used count is 0; the data bytes are
// uninitialized and the caller fills them before raising the count. The upper limit keeps header
// plus data within 32 bits.
TPieceHeader* TZqBlobData::AllocPiece(uint64_t size) {
  if (size < 1 || size > UINT32_MAX - static_cast<uint64_t>(PieceHeaderSize()))
    RaiseInternalError("TZqBlobData.AllocPiece: invalid piece size");
  auto* p = static_cast<TPieceHeader*>(std::malloc(PieceHeaderSize() + size));
  if (!p) throw std::bad_alloc();
  std::memset(p, 0, PieceHeaderSize());
  Piece::SetSize(p, static_cast<uint32_t>(size));
  return p;
}

// Takes ownership of a single piece. Its next link is overwritten, so a chain cannot be appended
// in one call.
void TZqBlobData::AppendPiece(TPieceHeader* piece) {
  Piece::SetOwner(piece, this);
  Piece::SetNext(piece, nullptr);
  if (!FirstPiece) {
    Piece::SetPrev(piece, nullptr);
    FirstPiece = piece;
    return;
  }
  TPieceHeader* last = FirstPiece;
  while (TPieceHeader* next = Piece::Next(last)) last = next;
  Piece::SetNext(last, piece);
  Piece::SetPrev(piece, last);
}

// Only unlinks the piece; its memory then belongs to the caller, who may free it or append it
// elsewhere.
void TZqBlobData::DeletePiece(TPieceHeader* piece) {
  if (Piece::Owner(piece) != this) RaiseInternalError("TZqBlobData.DeletePiece: piece of another owner");
  TPieceHeader* prev = Piece::Prev(piece);
  TPieceHeader* next = Piece::Next(piece);
  if (prev) Piece::SetNext(prev, next);
  if (next) Piece::SetPrev(next, prev);
  if (FirstPiece == piece) FirstPiece = next;
  Piece::SetOwner(piece, nullptr);
  Piece::SetPrev(piece, nullptr);
  Piece::SetNext(piece, nullptr);
}

void TZqBlobData::FreePiece(TPieceHeader* piece) {
  if (!piece) return;
  // Unlinking comes first so that the owner's list never points at freed memory; a detached piece
  // has no owner and is just freed.
  if (TZqBlobData* owner = Piece::Owner(piece)) owner->DeletePiece(piece);
  std::free(piece);
}

// The block may move, so both neighbours and the owner's head are pointed at the new address, and
// the caller's pointer is updated. Size 0 frees the piece and nulls that pointer; shrinking below
// the used count cuts the content.
void TZqBlobData::ReallocPiece(TPieceHeader*& piece, uint64_t size) {
  if (size == 0) {
    FreePiece(piece);
    piece = nullptr;
    return;
  }
  if (size > UINT32_MAX - static_cast<uint64_t>(PieceHeaderSize()))
    RaiseInternalError("TZqBlobData.ReallocPiece: invalid piece size");
  auto* fresh = static_cast<TPieceHeader*>(std::realloc(piece, PieceHeaderSize() + size));
  // A failed realloc leaves the old block valid, and nothing has been relinked yet, so the list
  // stays intact.
  if (!fresh) throw std::bad_alloc();
  Piece::SetSize(fresh, static_cast<uint32_t>(size));
  if (Piece::Used(fresh) > size) Piece::SetUsed(fresh, static_cast<uint32_t>(size));
  if (TPieceHeader* prev = Piece::Prev(fresh)) Piece::SetNext(prev, fresh);
  if (TPieceHeader* next = Piece::Next(fresh)) Piece::SetPrev(next, fresh);
  if (TZqBlobData* owner = Piece::Owner(fresh); owner && owner->FirstPiece == piece) owner->FirstPiece = fresh;
  piece = fresh;
}

// The destination gets the original pieces, while this object keeps a copy of the bytes packed
// into one piece. The copy is built before any link changes, so a failed allocation leaves this
// object's content whole.
void TZqBlobData::MoveTo(TZqBlobData* dest) {
  dest->Truncate(0);
  dest->IsNull = IsNull;
  if (!FirstPiece) return;
  const uint64_t size = GetSize();
  TPieceHeader* copy = nullptr;
  if (size > 0) {
    copy = AllocPiece(size);
    Read(0, size, Piece::Data(copy));
    Piece::SetUsed(copy, static_cast<uint32_t>(size));
  }
  dest->FirstPiece = FirstPiece;
  // Each piece must name its new owner, or DeletePiece would refuse it.
  for (TPieceHeader* p = FirstPiece; p; p = Piece::Next(p)) Piece::SetOwner(p, dest);
  FirstPiece = nullptr;
  if (copy) AppendPiece(copy);
}

// Repacks the content into full pieces of the given size: 25 bytes with size 10 become 10, 10 and
// 5. Size 0, or one above the total, gives a single piece.
void TZqBlobData::Compress(uint64_t size) {
  const uint64_t total = GetSize();
  if (total == 0) {
    FreeAllPieces();
    return;
  }
  if (size == 0 || size > total) size = total;
  std::vector<TPieceHeader*> fresh;
  try {
    for (uint64_t pos = 0; pos < total; pos += size) {
      const uint64_t n = std::min(size, total - pos);
      TPieceHeader* p = AllocPiece(n);
      fresh.push_back(p);
      Read(pos, n, Piece::Data(p));
      Piece::SetUsed(p, static_cast<uint32_t>(n));
    }
  } catch (...) {
    for (TPieceHeader* p : fresh) std::free(p);
    throw;
  }
  // The old pieces go only after all new ones are filled, so a failure above loses no data; both
  // copies exist in memory until here.
  FreeAllPieces();
  for (TPieceHeader* p : fresh) AppendPiece(p);
}

uint64_t TZqBlobData::GetAnsiSize() const {
  uint64_t n = 0;
  std::u16string units;
  for (TPieceHeader* p = FirstPiece; p; p = Piece::Next(p)) {
    units.resize(Piece::Used(p) / 2);
    std::memcpy(units.data(), Piece::Data(p), units.size() * 2);
    n += Utf8Encode(units).size();
  }
  return n;
}

uint64_t TZqBlobData::GetWideSize() const {
  uint64_t n = 0;
  for (TPieceHeader* p = FirstPiece; p; p = Piece::Next(p))
    n += 2 * Utf8Decode(Piece::Data(p), Piece::Used(p)).size();
  return n;
}

// ---- TBlob -----------------------------------------------------------------

TBlob::TBlob(bool isUnicode) : isUnicode_(isUnicode) { data_ = new TZqBlobData(); }

TBlob::~TBlob() {
  // Stop viewing the rollback copy first, so each data object is released
  // exactly once.
  if (savedData_) {
    data_ = savedData_;
    savedData_ = nullptr;
  }
  marker_ = 0;
  FreeShared(data_);
  FreeShared(rollback_);
  data_ = rollback_ = nullptr;
}

TBlob* TBlob::CreateBlob() { return new TBlob(isUnicode_); }

TZqBlobData* TBlob::CreateBlobData() { return new TZqBlobData(); }

void TBlob::CheckValid() const {
  if (marker_ != kValidMarker) RaiseDataError(daconsts::SInvalidBlob);
}

void TBlob::CheckCached() const {
  if (!cached_) RaiseDataError(daconsts::SBlobMustBeCached);
}

// The rollback object receives the original pieces and data_ goes on with the packed copy, staying
// the same object. rollback_ is set only after the move succeeded.
void TBlob::SaveToRollback() {
  CheckCached();
  TZqBlobData* rb = CreateBlobData();
  try {
    data_->MoveTo(rb);
  } catch (...) {
    rb->Free();
    throw;
  }
  rollback_ = rb;
}

uint64_t TBlob::GetSize() { return data_->GetSize(); }

void TBlob::SetSize(uint64_t size) { data_->SetSize(size); }

void TBlob::SetIsUnicode(bool value) {
  if (value == isUnicode_) return;
  if (IsEmpty()) {
    isUnicode_ = value;
    return;
  }
  if (isUnicode_) {
    std::u16string text = GetAsWideString();
    // The flag has to change between reading and writing back, because the text accessors choose
    // the encoding by it.
    isUnicode_ = false;
    SetAsWideString(text);
  } else {
    std::string text = GetAsString();
    isUnicode_ = true;
    SetAsString(text);
  }
}

uint64_t TBlob::GetSizeAnsi() {
  if (!isUnicode_) RaiseInternalError("TBlob.GetSizeAnsi: BLOB is not Unicode");
  return data_->GetAnsiSize();
}

uint64_t TBlob::GetSizeUnicode() {
  if (isUnicode_) RaiseInternalError("TBlob.GetSizeUnicode: BLOB is Unicode");
  return data_->GetWideSize();
}

uint64_t TBlob::Read(uint64_t position, uint64_t count, void* dest) {
  CheckValid();
  ReadHook();
  return data_->Read(position, count, dest);
}

void TBlob::Write(uint64_t position, uint64_t count, const void* source) {
  CheckValid();
  BeginChange();
  data_->Write(position, count, source);
}

void TBlob::Clear() {
  if (!IsNull()) {
    BeginChange();
    data_->Clear();
  } else if (data_->FirstPiece) {
    // The blob is null already, so only leftover empty pieces are freed; the value does not change
    // and BeginChange is not needed.
    data_->Clear();
  }
}

void TBlob::Truncate(uint64_t size) {
  BeginChange();
  data_->Truncate(size);
}

// Only the piece layout changes, not the bytes, so there is no BeginChange.
void TBlob::Compress(uint64_t size) { data_->Compress(size); }

void TBlob::LoadFromStream(MemoryStream& stream) {
  Clear();
  if (stream.Length() == 0) return;
  std::vector<uint8_t> chunk(static_cast<size_t>(std::max(1, data_->PieceSize)));
  stream.SetPosition(0);
  uint64_t pos = 0;
  for (;;) {
    const int64_t n = stream.Read(chunk.data(), 0, static_cast<int64_t>(chunk.size()));
    if (n <= 0) break;
    Write(pos, static_cast<uint64_t>(n), chunk.data());
    pos += static_cast<uint64_t>(n);
  }
}

void TBlob::SaveToStream(MemoryStream& stream) {
  stream.SetLength(0);
  stream.SetPosition(0);
  // At least one byte, because a Read with count 0 would ask for the whole content.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::max(1, data_->PieceSize)));
  uint64_t pos = 0;
  for (;;) {
    const uint64_t n = Read(pos, chunk.size(), chunk.data());
    if (n == 0) break;
    stream.Write(chunk.data(), 0, static_cast<int64_t>(n));
    pos += n;
  }
}

void TBlob::Commit() {
  FreeShared(rollback_);
  rollback_ = nullptr;
}

void TBlob::Cancel() {
  if (!rollback_) return;
  // data_ must be the current data again before it is released; otherwise the rollback copy, about
  // to take its place, would be the one released.
  if (savedData_) SetUseRollback(false);
  FreeShared(data_);
  data_ = rollback_;
  rollback_ = nullptr;
}

// Only swaps pointers, no reference counts change. A set savedData_ marks that the rollback copy
// is being viewed, which makes repeated calls harmless; without a rollback copy the current data
// stays in view.
void TBlob::SetUseRollback(bool value) {
  if (value) {
    if (!savedData_ && rollback_) {
      savedData_ = data_;
      data_ = rollback_;
    }
  } else if (savedData_) {
    data_ = savedData_;
    savedData_ = nullptr;
  }
}

void TBlob::SetData(TZqBlobData* newData) {
  if (newData == data_) return;
  if (savedData_ || !newData) RaiseInternalError("TBlob.SetData failed");
  newData->AddRef();
  FreeShared(data_);
  data_ = newData;
}

// fromRollback wins over shareData; with neither, the clone starts with empty data of its own.
TBlob* TBlob::Clone(bool fromRollback, bool shareData) {
  TBlob* blob = CreateBlob();
  try {
    if (fromRollback) {
      // The view is switched just long enough to pick up the pointer and restored unless it was
      // already on. Without a rollback copy this yields the current data.
      const bool viewing = GetUseRollback();
      SetUseRollback(true);
      TZqBlobData* shared = data_;
      if (!viewing) SetUseRollback(false);
      blob->SetData(shared);
    } else if (shareData) {
      blob->SetData(data_);
    }
  } catch (...) {
    blob->Free();
    throw;
  }
  return blob;
}

void TBlob::Assign(TBlob& source) {
  // Clearing first lets SetIsUnicode merely flip the flag instead of converting text that is about
  // to be replaced.
  Clear();
  SetIsUnicode(source.IsUnicode());
  std::vector<uint8_t> buf(65536);
  uint64_t pos = 0;
  for (;;) {
    const uint64_t n = source.Read(pos, buf.size(), buf.data());
    if (n == 0) break;
    Write(pos, n, buf.data());
    pos += n;
  }
}

bool TBlob::IsEmpty() {
  ReadHook();
  // The first piece is enough, since content is filled from the front and cut from the back.
  return !data_->FirstPiece || Piece::Used(data_->FirstPiece) == 0;
}

bool TBlob::IsNull() {
  ReadHook();
  // The flag counts only while there are no bytes: SetSize can add data without clearing it.
  return data_->IsNull && (!data_->FirstPiece || Piece::Used(data_->FirstPiece) == 0);
}

std::string TBlob::GetAsString() {
  if (isUnicode_) return Utf8Encode(GetAsWideString());
  std::string s(GetSize(), '\0');
  s.resize(Read(0, s.size(), s.data()));
  return s;
}

void TBlob::SetAsString(std::string_view text) {
  if (isUnicode_) {
    SetAsWideString(Utf8Decode(text));
    return;
  }
  Clear();
  // Runs for empty text too, so the blob ends up empty rather than null.
  Write(0, text.size(), text.data());
}

std::u16string TBlob::GetAsWideString() {
  if (!isUnicode_) return Utf8Decode(GetAsString());
  const uint64_t size = GetSize();
  // Rounds up so an odd last byte still fits: 5 bytes need 3 units, the spare byte staying zero.
  std::u16string s((size + 1) / 2, u'\0');
  Read(0, size, s.data());
  return s;
}

void TBlob::SetAsWideString(std::u16string_view text) {
  if (isUnicode_) {
    Clear();
    Write(0, 2 * text.size(), text.data());
    return;
  }
  const std::string bytes = Utf8Encode(text);
  SetAsBytes(bytes.data(), bytes.size());
}

TBytes TBlob::GetAsBytes() {
  TBytes out(GetSize());
  out.resize(Read(0, out.size(), out.data()));
  return out;
}

void TBlob::SetAsBytes(const void* bytes, size_t count) {
  Clear();
  Write(0, count, bytes);
}

// Creates the object on first use and stores it in the slot, so later calls return the same one.
// The cast is unchecked: the slot must hold null or a TVariantObject.
TVariantObject& SlotVariantObject(void* slot) {
  auto* obj = static_cast<TVariantObject*>(LoadPtrAt<TSharedObject>(slot));
  if (!obj) {
    obj = new TVariantObject();
    StoreAt<TSharedObject*>(slot, 0, obj);
  }
  return *obj;
}

}  // namespace zq
