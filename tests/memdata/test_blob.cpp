// Shared objects and BLOBs: reference counts, pieces, overlapping writes,
// truncation, the cached rollback copy, Unicode conversion, cloning,
// compaction and the error texts.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "memdata/Blob.h"
#include "memdata/MemErrors.h"
#include "memdata/ZqSharedObject.h"
#include "support/ZqTypes.h"

using namespace zq;

namespace {

// The counter is a uint8_t, so values wrap from 255 to 0 in longer buffers. The start value tells
// two buffers apart: Seq(10, 0) gives 0 to 9, Seq(10, 100) gives 100 to 109.
std::vector<uint8_t> Seq(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// Counts by walking the links from FirstPiece to null, so an object without pieces gives 0.
int PieceCount(const TZqBlobData& d) {
  int n = 0;
  for (TPieceHeader* p = d.FirstPiece; p; p = Piece::Next(p)) ++n;
  return n;
}

// A freed object can't be asked anything, so destruction is seen through this static counter. It
// outlives every instance, hence the reset at the start of the test.
struct Counted : TSharedObject {
  static inline int destroyed = 0;
  ~Counted() override { ++destroyed; }
};

}  // namespace

TEST(SharedObject, ReferenceCount) {
  Counted::destroyed = 0;
  auto* o = new Counted();
  EXPECT_EQ(o->RefCount(), 1);
  EXPECT_EQ(o->GetHandle(), o);
  o->AddRef();
  EXPECT_EQ(o->RefCount(), 2);
  // Free gives back one reference, here 2 to 1, so o may still be read. The Release below takes
  // the last one, and after it only the static counter may be looked at.
  o->Free();
  EXPECT_EQ(Counted::destroyed, 0);
  EXPECT_EQ(o->RefCount(), 1);
  o->Release();
  EXPECT_EQ(Counted::destroyed, 1);
  FreeShared(nullptr);
}

TEST(SharedObject, VariantForm) {
  auto* blob = new TBlob();
  Variant v;
  blob->ToVariant(v);
  EXPECT_EQ(v.VType(), 0x400D);
  EXPECT_EQ(blob->RefCount(), 2);  // the Variant holds its own reference
  // The lookup adds no reference of its own: once the Variant is cleared the count is back at 1. A
  // caller that wants to keep the result must take its own reference.
  EXPECT_EQ(TSharedObject::FromVariant(v), blob);
  v.Clear();
  EXPECT_EQ(blob->RefCount(), 1);
  // A default, a null and a shared-object Variant holding nullptr all mean "no object" and give
  // nullptr. A Variant of another type, such as the integer below, is an error instead.
  EXPECT_EQ(TSharedObject::FromVariant(Variant()), nullptr);
  EXPECT_EQ(TSharedObject::FromVariant(Variant::Null()), nullptr);
  EXPECT_EQ(TSharedObject::FromVariant(Variant::SharedObject(nullptr)), nullptr);
  EXPECT_THROW(TSharedObject::FromVariant(Variant::Integer(3)), EAssertionFailed);
  // Implements the interface without being a TSharedObject, so the Variant accepts it but
  // FromVariant must refuse it. It lives on the stack, which is why Release only counts and
  // deletes nothing.
  struct Foreign : IRefCounted {
    int refs = 1;
    void AddRef() noexcept override { ++refs; }
    void Release() noexcept override { --refs; }
  } foreign;
  try {
    TSharedObject::FromVariant(Variant::SharedObject(&foreign));
    // FAIL returns from the test function, so a missing exception is reported here and not passed
    // over in silence.
    FAIL();
  } catch (const EZqError& e) {
    EXPECT_STREQ(e.what(), "Invalid SharedObject");
  }
  blob->Free();
}

TEST(ZqSharedObject, NullFlag) {
  auto* o = new TZqSharedObject();
  EXPECT_EQ(o->RefCount(), 1);
  EXPECT_TRUE(o->GetIsNull());
  o->SetAsString("x");
  EXPECT_FALSE(o->GetIsNull());
  auto* other = new TZqSharedObject();
  // Assign carries the null flag over in both directions: other is still null, so o becomes null
  // again although a value was set. The second Assign, after other is marked not null, turns it
  // back.
  o->Assign(*other);
  EXPECT_TRUE(o->GetIsNull());
  other->SetIsNull(false);
  o->Assign(*other);
  EXPECT_FALSE(o->GetIsNull());
  // The base class takes part in the null handling but has no string to return, so the getter
  // throws even though the flag says not null.
  try {
    o->GetAsString();
    FAIL();
  } catch (const EZqError& e) {
    EXPECT_STREQ(e.what(), "The TZqSharedObject.GetAsString function must be overriden");
  }
  o->Free();
  other->Free();
}

TEST(BlobData, PieceSizesFollowHeader) {
  // Three pointers and 10 bytes make 34 bytes with 8-byte pointers and 22 with 4-byte ones. The
  // default data sizes shrink by the same amount, so header and data together keep the round
  // totals checked below.
  EXPECT_EQ(PieceHeaderSize(), 3 * static_cast<int>(sizeof(void*)) + 10);
  EXPECT_EQ(kDefaultPieceSize + PieceHeaderSize(), 65536);
  EXPECT_EQ(kDefaultLargePieceSize + PieceHeaderSize(), 1114112);
  TZqBlobData d;
  EXPECT_EQ(d.PieceSize, DefaultPieceSize());
  EXPECT_EQ(d.LargePieceSize, DefaultLargePieceSize());
  EXPECT_TRUE(d.IsNull);
}

TEST(BlobData, OverlappingWritesAndReads) {
  auto* d = new TZqBlobData();
  auto a = Seq(10, 0), b = Seq(10, 100);
  d->Write(0, 10, a.data());
  // Bytes 5 to 9 of the first piece are overwritten with 100 to 104. The other five, 105 to 109,
  // go to a new piece that has room for 10, so its size and its used length differ.
  d->Write(5, 10, b.data());
  EXPECT_EQ(d->GetSize(), 15u);
  EXPECT_EQ(PieceCount(*d), 2);
  EXPECT_EQ(Piece::Size(Piece::Next(d->FirstPiece)), 10u);  // the second piece has the write's size
  std::vector<uint8_t> out(15);
  // A count of 0 reads everything from the offset to the end.
  EXPECT_EQ(d->Read(0, 0, out.data()), 15u);
  std::vector<uint8_t> want{0, 1, 2, 3, 4, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109};
  EXPECT_EQ(out, want);
  // Reads across the piece boundary, cut at the end, beyond the end.
  std::vector<uint8_t> mid(4);
  // Offsets 8 and 9 come from the first piece, 10 and 11 from the second.
  EXPECT_EQ(d->Read(8, 4, mid.data()), 4u);
  EXPECT_EQ(mid, (std::vector<uint8_t>{103, 104, 105, 106}));
  // Two bytes are left from offset 13, so the return value is 2 and the rest of mid keeps its
  // earlier content.
  EXPECT_EQ(d->Read(13, 10, mid.data()), 2u);
  EXPECT_EQ(d->Read(15, 1, mid.data()), 0u);
  // A write beyond the size lands at the end.
  const uint8_t x = 7;
  // Offset 100 is past the 15 bytes held, so the byte lands at offset 15 and the size becomes 16,
  // not 101. No gap is filled in.
  d->Write(100, 1, &x);
  EXPECT_EQ(d->GetSize(), 16u);
  EXPECT_EQ(d->Read(15, 1, mid.data()), 1u);
  EXPECT_EQ(mid[0], 7);
  d->Free();
}

TEST(BlobData, WriteIntoCutPieceNeverShiftsFollowingBytes) {
  auto* d = new TZqBlobData();
  auto a = Seq(10, 0), b = Seq(10, 50);
  d->Write(0, 10, a.data());
  d->Write(10, 10, b.data());
  // Cut the first piece as a fetch may do; its spare room is not reused
  // while data follows it.
  Piece::SetUsed(d->FirstPiece, 4);
  EXPECT_EQ(d->GetSize(), 14u);
  const uint8_t y[3] = {9, 9, 9};
  // Offset 3 is the last used byte of the first piece. One 9 goes there and the other two replace
  // 50 and 51 in the second piece. Filling the spare room of the first piece instead would push 50
  // to 59 to higher offsets.
  d->Write(3, 3, y);
  std::vector<uint8_t> out(14);
  d->Read(0, 0, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 1, 2, 9, 9, 9, 52, 53, 54, 55, 56, 57, 58, 59}));
  d->Free();
}

TEST(BlobData, TruncateClearSetSize) {
  auto* d = new TZqBlobData();
  auto a = Seq(10);
  d->Write(0, 10, a.data());
  d->Truncate(3);
  EXPECT_EQ(d->GetSize(), 3u);
  EXPECT_EQ(PieceCount(*d), 1);  // the piece is kept
  d->SetSize(8);                 // grows by a zero-filled piece
  std::vector<uint8_t> out(8);
  d->Read(0, 0, out.data());
  // Offsets 3 to 7 must read as zero, not as the values 3 to 7 that stood there before the cut.
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 1, 2, 0, 0, 0, 0, 0}));
  d->SetSize(2);
  EXPECT_EQ(d->GetSize(), 2u);
  // Truncating to 0 drops the pieces but leaves the value not null, while Clear below drops them
  // and makes it null. The write in between gives Clear something to remove.
  d->Truncate(0);
  EXPECT_EQ(d->FirstPiece, nullptr);
  EXPECT_FALSE(d->IsNull);
  d->Write(0, 2, a.data());
  d->Clear();
  EXPECT_EQ(d->FirstPiece, nullptr);
  EXPECT_TRUE(d->IsNull);
  d->Free();
}

TEST(BlobData, LargeWritesUseLargePieces) {
  auto* d = new TZqBlobData();
  // 1000 bytes more than one large piece holds, so the write has to be split and the first piece
  // is filled to exactly LargePieceSize.
  std::vector<uint8_t> big(static_cast<size_t>(d->LargePieceSize) + 1000, 0x5A);
  d->Write(0, big.size(), big.data());
  EXPECT_EQ(d->GetSize(), big.size());
  EXPECT_EQ(Piece::Size(d->FirstPiece), static_cast<uint32_t>(d->LargePieceSize));
  // Compress(0) joins all content into a single piece. A positive argument cuts it into pieces of
  // that size, and the expected count rounds up for a shorter last piece: 2500 bytes would give
  // (2500 + 999) / 1000 = 3.
  d->Compress(0);
  EXPECT_EQ(PieceCount(*d), 1);
  d->Compress(1000);
  EXPECT_EQ(PieceCount(*d), static_cast<int>((big.size() + 999) / 1000));
  std::vector<uint8_t> out(big.size());
  d->Read(0, 0, out.data());
  EXPECT_EQ(out, big);
  d->Free();
}

TEST(BlobData, TheOnlyPieceIsHandedOverWhole) {
  auto* d = new TZqBlobData();
  EXPECT_EQ(d->DetachOnlyPiece(), nullptr);  // empty: nothing to hand over
  const std::string text(5000, 'q');
  d->Write(0, text.size(), text.data());
  // Detaching moves the piece out without a copy: it has no owner any more, the object is left
  // empty and null, and the caller must free the piece with FreeDetachedPiece.
  TPieceHeader* p = d->DetachOnlyPiece();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Piece::Owner(p), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Piece::Data(p)), Piece::Used(p)), text);
  EXPECT_EQ(d->FirstPiece, nullptr);
  EXPECT_EQ(d->GetSize(), 0u);
  EXPECT_TRUE(d->IsNull);
  TZqBlobData::FreeDetachedPiece(p);
  // Content in two pieces stays where it is.
  d->Compress(0);
  d->Write(0, text.size(), text.data());
  // 5000 bytes are cut into 4096 and 904, so there is no single piece to hand over. The refusal
  // must leave the content in place.
  d->Compress(4096);
  EXPECT_EQ(d->DetachOnlyPiece(), nullptr);
  EXPECT_EQ(d->GetSize(), text.size());
  d->Free();
}

TEST(BlobData, PieceOwnership) {
  auto* d = new TZqBlobData();
  auto* other = new TZqBlobData();
  // A newly allocated piece belongs to nobody until AppendPiece links it in and sets the owner.
  TPieceHeader* p = d->AllocPiece(4);
  EXPECT_EQ(Piece::Owner(p), nullptr);
  d->AppendPiece(p);
  EXPECT_EQ(Piece::Owner(p), d);
  // Only the owner may delete a piece. The refused call must leave p linked in d, because the
  // steps below go on using it.
  EXPECT_THROW(other->DeletePiece(p), EAssertionFailed);
  EXPECT_THROW(d->AllocPiece(0), EAssertionFailed);
  // Resizing may move the memory, so the list head has to agree with p afterwards; a head left on
  // the old address would dangle.
  d->ReallocPiece(p, 16);
  EXPECT_EQ(d->FirstPiece, p);
  EXPECT_EQ(Piece::Size(p), 16u);
  d->FreePiece(p);
  EXPECT_EQ(d->FirstPiece, nullptr);
  d->Free();
  other->Free();
}

TEST(Blob, CachedCancelAndCommit) {
  auto* blob = new TBlob();
  blob->SetAsString("old");
  // Switched on after the first value, so "old" is the state that Cancel goes back to. The next
  // change sets it aside as the rollback copy.
  blob->SetCached();
  blob->SetAsString("new value");
  EXPECT_TRUE(blob->HasRollback());
  EXPECT_EQ(blob->GetAsString(), "new value");
  // Only the view changes here: reads come from the rollback copy while the new value is kept, and
  // switching back shows it again.
  blob->SetUseRollback(true);
  EXPECT_EQ(blob->GetAsString(), "old");
  blob->SetUseRollback(false);
  blob->Cancel();
  EXPECT_FALSE(blob->HasRollback());
  EXPECT_EQ(blob->GetAsString(), "old");

  const uint8_t more[2] = {'!', '!'};
  // Offset 3 is the end of "old", so this appends. Commit then drops the rollback copy and makes
  // "old!!" the new base, which the following Cancel can't undo.
  blob->Write(3, 2, more);
  blob->Commit();
  blob->Cancel();  // nothing left to cancel
  EXPECT_EQ(blob->GetAsString(), "old!!");

  blob->Truncate(1);  // opens a change again
  EXPECT_TRUE(blob->HasRollback());
  blob->Cancel();
  EXPECT_EQ(blob->GetAsString(), "old!!");
  blob->Free();
}

TEST(Blob, RollbackNeedsCachedMode) {
  auto* blob = new TBlob();
  try {
    // The blob was never set to cached mode, so it has no place for a rollback copy and the call
    // is refused.
    blob->SaveToRollback();
    FAIL();
  } catch (const EZqError& e) {
    EXPECT_STREQ(e.what(), "Blob must be in cached mode");
  }
  blob->Free();
}

TEST(Blob, NullEmptyAndClear) {
  auto* blob = new TBlob();
  EXPECT_TRUE(blob->IsNull());
  EXPECT_TRUE(blob->IsEmpty());
  // Null and empty are separate states: writing an empty string ends null, and only Clear brings
  // it back.
  blob->SetAsString("");
  EXPECT_FALSE(blob->IsNull());  // written, though empty
  EXPECT_TRUE(blob->IsEmpty());
  blob->SetAsString("abc");
  blob->Clear();
  EXPECT_TRUE(blob->IsNull());
  blob->Free();
}

TEST(Blob, UnicodeConversion) {
  auto* blob = new TBlob();
  blob->SetAsString("AB");
  blob->SetIsUnicode(true);
  // Setting the flag converts the stored content: two one-byte characters become two 2-byte UTF-16
  // units. Either getter works in both modes and converts when the stored form differs.
  EXPECT_EQ(blob->GetSize(), 4u);
  EXPECT_EQ(blob->GetAsWideString(), u"AB");
  EXPECT_EQ(blob->GetAsString(), "AB");
  blob->SetAsWideString(u"\u00e9t\u00e9");
  EXPECT_EQ(blob->GetSize(), 6u);
  EXPECT_EQ(blob->GetSizeAnsi(), 5u);  // two 2-byte UTF-8 characters and one ASCII
  // The size in the other form can be asked for, but asking for the form already stored is an
  // assertion failure. The same holds the other way round after the switch back.
  EXPECT_THROW(blob->GetSizeUnicode(), EAssertionFailed);
  blob->SetIsUnicode(false);
  EXPECT_EQ(blob->GetAsString(), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(blob->GetSizeUnicode(), 6u);
  EXPECT_THROW(blob->GetSizeAnsi(), EAssertionFailed);
  blob->Free();
}

TEST(Blob, CloneAssignAndBytes) {
  auto* blob = new TCompressedBlob();
  blob->SetAsBytes(TBytes{1, 2, 3});
  // With the second argument true the clone shares the data object; with false it starts empty
  // with its own. The clone keeps the class of its source, even through a TBlob pointer.
  TBlob* shared = blob->Clone(false, true);
  EXPECT_STREQ(shared->ClassName(), "TCompressedBlob");
  EXPECT_EQ(shared->Data(), blob->Data());
  EXPECT_EQ(shared->GetAsBytes(), (TBytes{1, 2, 3}));
  TBlob* empty = blob->Clone(false, false);
  EXPECT_TRUE(empty->IsEmpty());
  // Assign copies the content into separate data, so the two blobs can change independently.
  empty->Assign(*blob);
  EXPECT_EQ(empty->GetAsBytes(), (TBytes{1, 2, 3}));
  EXPECT_NE(empty->Data(), blob->Data());

  blob->SetCached();
  blob->SetAsBytes(TBytes{9});
  // Passing true takes the content from before the cached change, {1, 2, 3}, while the source goes
  // on showing {9}.
  TBlob* old = blob->Clone(true);
  EXPECT_EQ(old->GetAsBytes(), (TBytes{1, 2, 3}));
  EXPECT_EQ(blob->GetAsBytes(), (TBytes{9}));

  std::vector<uint8_t> big(200000);
  std::iota(big.begin(), big.end(), 0);
  MemoryStream in;
  in.Write(big.data(), 0, static_cast<int64_t>(big.size()));
  empty->LoadFromStream(in);
  // 200000 bytes fill three pieces of a little under 65536 bytes and part of a fourth.
  EXPECT_EQ(PieceCount(*empty->Data()), 4);  // PieceSize chunks
  MemoryStream out;
  // Saving must replace what the stream held. Were the old text kept, length or content would
  // differ from big.
  out.Write("stale", 0, 5);
  empty->SaveToStream(out);
  ASSERT_EQ(out.Length(), static_cast<int64_t>(big.size()));
  EXPECT_EQ(0, std::memcmp(out.GetBuffer().data(), big.data(), big.size()));
  MemoryStream none;
  empty->LoadFromStream(none);
  EXPECT_TRUE(empty->IsEmpty());
  for (TBlob* b : {static_cast<TBlob*>(blob), shared, empty, old}) b->Free();
}

TEST(Blob, DestroyWhileViewingRollbackReleasesEachDataOnce) {
  auto* blob = new TBlob();
  blob->SetCached();
  blob->SetAsString("a");
  blob->SetAsString("b");
  ASSERT_TRUE(blob->HasRollback());
  // Extra references keep both data objects alive whatever the blob does,
  // so their counts tell how often it released each: once.
  TZqBlobData* current = blob->Data();
  TZqBlobData* rollback = blob->Rollback();
  current->AddRef();
  rollback->AddRef();
  rollback->AddRef();
  // Data() now returns the rollback object. A destructor releasing Data() and Rollback() blindly
  // would take rollback from 3 to 1 and leave current at 2, so the counts below would catch it.
  blob->SetUseRollback(true);
  ASSERT_EQ(blob->Data(), rollback);
  blob->Free();
  EXPECT_EQ(current->RefCount(), 1);
  EXPECT_EQ(rollback->RefCount(), 2);
  // Gives back the test's own references, one on current and two on rollback.
  current->Free();
  rollback->Free();
  rollback->Free();
}
