// Vectors: half-float conversions against Python's struct module, text and
// byte forms, comparison, sparse positions and the MySQL float vector.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "common/Vectors.h"
#include "memdata/MemData.h"
#include "memdata/ZqVector.h"
#include "support/ConvertError.h"

namespace zq {
namespace {

// Reads the hexadecimal columns of the table; 16-bit values are narrowed further by the caller.
uint32_t Hex32(const std::string& s) { return static_cast<uint32_t>(std::stoul(s, nullptr, 16)); }

// Copies the bytes to get the bit pattern, so that comparisons can tell 0 from -0, which compare
// equal as floats.
uint32_t FloatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// The message must match exactly. When fn returns normally the failure is recorded and the test
// goes on; exceptions not derived from Exception are not caught here.
template <typename Fn>
void ExpectMessage(Fn fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), message);
  }
}

// Unref'd vectors: every test owns its vectors through this holder.
struct VecPtr {
  // The destructor calls Release once, so each vector should have exactly one holder. Release also
  // runs when an assertion leaves the test early.
  TZqVector* v;
  explicit VecPtr(TZqVector* p) : v(p) {}
  ~VecPtr() { v->Release(); }
  TZqVector* operator->() const { return v; }
  TZqVector& operator*() const { return *v; }
};

TEST(ZqVectorHalf, AgainstPythonStruct) {
  auto rows = zqtest::LoadTable("memdata/half_float.txt");
  ASSERT_GT(rows.size(), 20000u);
  size_t f = 0, h = 0, g = 0;
  // The first column picks the check: F for float to half, H for half to float, G for
  // greater-than. Numbers are stored as hexadecimal bit patterns.
  for (const auto& r : rows) {
    if (r[0] == "F") {
      ++f;
      uint32_t in = Hex32(r[2]);
      uint16_t want = static_cast<uint16_t>(Hex32(r[3]));
      uint16_t got = FloatToHalf(in);
      // NaN payload bits may differ from Python's, so only the full exponent and a nonzero
      // mantissa are required. A zero mantissa would mean infinity. The common quiet NaN
      // 0x7FC00000 is still pinned to 0x7E00.
      if (r[1] == "nan") {
        EXPECT_EQ(got & 0xFC00, want & 0xFC00) << r[2];
        EXPECT_NE(got & 0x3FF, 0) << r[2] << " became an infinity";
        if (in == 0x7FC00000) {
          EXPECT_EQ(got, 0x7E00);
        }
      } else {
        EXPECT_EQ(got, want) << r[1] << " " << r[2];
      }
    } else if (r[0] == "H") {
      ++h;
      float x = HalfToFloat(static_cast<uint16_t>(Hex32(r[1])));
      // A star marks a NaN result, and the character after it gives the expected sign.
      if (r[2][0] == '*') {
        EXPECT_TRUE(std::isnan(x)) << r[1];
        EXPECT_EQ(std::signbit(x), r[2][1] == '-') << r[1];
      } else {
        EXPECT_EQ(FloatBits(x), Hex32(r[2])) << r[1];
      }
    } else if (r[0] == "G") {
      ++g;
      EXPECT_EQ(HalfGreater(static_cast<uint16_t>(Hex32(r[1])), static_cast<uint16_t>(Hex32(r[2]))), r[3] == "1")
          << r[1] << " > " << r[2];
    }
  }
  // Rows with another letter are skipped silently, so these counts make sure each kind of row was
  // really tested.
  EXPECT_GT(f, 10000u);
  EXPECT_GT(h, 4000u);
  EXPECT_GT(g, 3000u);
}

TEST(ZqVectorHalf, NamedValues) {
  // 65504 is the largest finite half, and 65520 lies halfway to 65536 and rounds to infinity.
  // 1.99951171875 lies halfway between 0x3FFF and 0x4000 and goes to the even one. 6e-8 is nearest
  // to the smallest subnormal, 2^-24, while 1e-9 becomes a zero that keeps its sign.
  struct Case {
    float in;
    uint16_t out;
  } cases[] = {{1.0f, 0x3C00}, {65504.0f, 0x7BFF}, {65520.0f, 0x7C00},    {1e6f, 0x7C00},
               {1.99951171875f, 0x4000}, {6e-8f, 0x0001}, {1e-9f, 0x0000}, {-1e-9f, 0x8000}};
  for (const auto& c : cases) EXPECT_EQ(FloatToHalf(c.in), c.out) << c.in;
  EXPECT_EQ(HalfToFloat(0x0001), std::ldexp(1.0f, -24));
  // Neither zero is greater than the other, whatever their sign bits.
  EXPECT_FALSE(HalfGreater(0x0000, 0x8000));
  EXPECT_FALSE(HalfGreater(0x8000, 0x0000));
}

TEST(ZqVector, TextForms) {
  VecPtr my(new TMyFloatVector(3));
  my->SetElementAsString(0, "1.5");
  my->SetElementAsString(1, "-2");
  my->SetElementAsString(2, "0.25");
  // The MySQL vector prints five fraction digits, where the base class below prints none.
  EXPECT_EQ(my->GetAsString(), "[1.50000,-2.00000,0.25000]");
  EXPECT_FALSE(my->GetIsNull());

  VecPtr base(new TZqVector(dtFloat32Vector, 0));
  base->SetAsString("[1.5,-2,0.25]");
  EXPECT_EQ(base->GetAsString(), "[2,-2,0]");  // halves away from zero, no fraction digits

  // Text outside the brackets and blanks inside them are ignored. Integers outside the range keep
  // their low bits: 128 becomes -128 and -129 becomes 127 as Int8, 256 becomes 0 as UInt8, and 2
  // becomes 0 as a bit. In the Float64 case 2.5 prints as 3 and -0.4 as 0 without a sign.
  struct Case {
    uint16_t type;
    const char* in;
    const char* out;
    int dims;
  } cases[] = {
      {dtFloat32Vector, "[ 1 , 2 ,3 ]", "[1,2,3]", 3},
      {dtFloat32Vector, "[]", "[]", 0},
      {dtFloat32Vector, "[ ]", "[]", 0},
      {dtFloat64Vector, "x[2.5,-0.4]y", "[3,0]", 2},
      {dtFloat16Vector, "[65504,0.1]", "[65504,0]", 2},
      {dtInt8Vector, "[1,-1,127,128,-129]", "[1,-1,127,-128,127]", 5},
      {dtUInt8Vector, "[1,-1,255,256]", "[1,255,255,0]", 4},
      {dtBitVector, "[1,0,1,1,0,0,0,2]", "[1,0,1,1,0,0,0,0]", 8},
      {dtSparseFloat32Vector, "[3,1,2]", "[3,1,2]", 3},
  };
  for (const auto& c : cases) {
    VecPtr v(new TZqVector(c.type, 0));
    v->SetAsString(c.in);
    EXPECT_EQ(v->GetAsString(), c.out) << c.in;
    EXPECT_EQ(v->Dimensions(), c.dims) << c.in;
  }
  // Round trip of the text form for a MySQL vector.
  VecPtr again(new TMyFloatVector());
  // The round trip is exact because five fraction digits are enough for 1.5, -2 and 0.25.
  again->SetAsString(my->GetAsString());
  EXPECT_EQ(again->Compare(*my), 0);
  EXPECT_EQ(again->GetAsString(), my->GetAsString());
}

TEST(ZqVector, BadTexts) {
  VecPtr v(new TZqVector(dtFloat32Vector, 0));
  ExpectMessage([&] { v->SetAsString("1,2"); }, "Invalid vector string");
  ExpectMessage([&] { v->SetAsString("[1,2"); }, "Invalid vector string");
  EXPECT_THROW(v->SetAsString("[1,]"), EConvertError);
  // Room for both elements exists before the second one is parsed, so the count is 2 and the
  // unread element shows as 0.
  EXPECT_EQ(v->Dimensions(), 2);
  EXPECT_EQ(v->GetAsString(), "[1,0]");  // the element parsed before the failure stays
  EXPECT_THROW(v->SetAsString("[1,x]"), EConvertError);
  VecPtr i8(new TZqVector(dtInt8Vector, 0));
  // Integer vectors reject text with a fraction instead of rounding it.
  EXPECT_THROW(i8->SetAsString("[1.5]"), EConvertError);
  VecPtr sp(new TZqVector(dtSparseFloat32Vector, 0));
  EXPECT_THROW(sp->SetAsString("[1,x]"), EConvertError);
  EXPECT_EQ(sp->Count(), 1);  // the failed element added no value
  // The position list must stay as long as the value list, so a failed element may not leave a
  // position behind.
  EXPECT_EQ(sp->Indexes().size(), 1u);
}

TEST(ZqVector, TypesAndDimensions) {
  // The generic types cannot be constructed, although the class information further down still
  // knows dtVector and dtSparseVector.
  ExpectMessage([] { TZqVector v(dtVector, 0); }, "Unsupported vector type");
  ExpectMessage([] { TZqVector v(dtSparseVector, 0); }, "Unsupported vector type");
  ExpectMessage([] { TZqVector v(99, 0); }, "Unsupported vector type");
  // The MySQL class has a lower limit than the base class, and 16383 itself is accepted below.
  ExpectMessage([] { TMyFloatVector v(16384); },
                "Invalid vector dimensions. The value must be in range 0 - 16383.");
  ExpectMessage([] { TZqVector v(dtFloat32Vector, 65536); },
                "Invalid vector dimensions. The value must be in range 0 - 65535.");
  ExpectMessage([] { TZqVector v(dtFloat32Vector, -1); },
                "Invalid vector dimensions. The value must be in range 0 - 65535.");
  // Bits are stored eight to a byte, so 12 would leave a byte half used.
  ExpectMessage([] { TZqVector v(dtBitVector, 12); }, "Dimension mismatch. The value must be a multiple of 8.");
  VecPtr big(new TMyFloatVector(16383));
  EXPECT_EQ(big->Count(), 16383);
  // A vector with no dimensions counts as null.
  VecPtr zero(new TMyFloatVector(0));
  EXPECT_TRUE(zero->GetIsNull());
  EXPECT_EQ(zero->VectorType(), dtFloat32Vector);
  EXPECT_EQ(zero->Precision(), 5);
  EXPECT_STREQ(zero->ClassName(), "TMyFloatVector");

  const TZqVectorClass& c = TZqVectorClass::Base();
  EXPECT_EQ(c.GetElementTypeName(dtFloat16Vector), "Float16");
  // A sparse type reports the same element name as its dense form, and unknown type numbers give
  // an empty name.
  EXPECT_EQ(c.GetElementTypeName(dtSparseUInt8Vector), "UInt8");
  EXPECT_EQ(c.GetElementTypeName(dtBitVector), "Bit");
  EXPECT_EQ(c.GetElementTypeName(dtVector), "Variant");
  EXPECT_EQ(c.GetElementTypeName(41), "");
  EXPECT_EQ(c.GetElementTypeName(55), "");
  EXPECT_TRUE(c.IsSparseType(dtSparseVector));
  EXPECT_FALSE(c.IsSparseType(dtBitVector));
}

TEST(ZqVector, ByteForms) {
  VecPtr v(new TZqVector(dtFloat32Vector, 0));
  // Two little-endian floats: 0x3F800000 is 1 and 0xC0000000 is -2. The first six bytes alone are
  // refused because they are not a multiple of four.
  const uint8_t six[8] = {0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0};
  ExpectMessage([&] { v->SetData(six, 6); }, "Invalid bytes number");
  v->SetData(six, 8);
  EXPECT_EQ(v->Count(), 2);
  EXPECT_EQ(v->GetAsString(), "[1,-2]");
  size_t size = 0;
  const uint8_t* data = v->GetData(size);
  ASSERT_EQ(size, 8u);
  EXPECT_EQ(std::memcmp(data, six, 8), 0);
  // Empty data clears the vector, after which GetData returns a null pointer and sets size to 0.
  v->SetData(nullptr, 0);
  EXPECT_EQ(v->Count(), 0);
  EXPECT_EQ(v->GetData(size), nullptr);
  EXPECT_EQ(size, 0u);

  // Every element type: bytes in, text out, text in, the same bytes out.
  struct Case {
    uint16_t type;
    const char* hex;
    const char* text;
  } cases[] = {
      {dtFloat16Vector, "003C00C0FF7B", "[1,-2,65504]"},
      {dtFloat64Vector, "0000000000000040", "[2]"},
      {dtInt8Vector, "01FF80", "[1,-1,-128]"},
      {dtUInt8Vector, "01FF80", "[1,255,128]"},
      {dtBitVector, "0502", "[1,0,1,0,0,0,0,0,0,1,0,0,0,0,0,0]"},
  };
  for (const auto& c : cases) {
    zq::TBytes bytes = zqtest::FromHex(c.hex);
    VecPtr a(new TZqVector(c.type, 0));
    a->SetData(bytes.data(), bytes.size());
    EXPECT_EQ(a->GetAsString(), c.text) << c.hex;
    VecPtr b(new TZqVector(c.type, 0));
    // Parsing the text must rebuild the input bytes, which works because every value in the table
    // is a whole number.
    b->SetAsString(c.text);
    const uint8_t* d = b->GetData(size);
    EXPECT_EQ(zqtest::ToHex(d, size), zqtest::ToHex(bytes)) << c.text;
  }
  VecPtr bits(new TZqVector(dtBitVector, 0));
  const uint8_t two[2] = {0x00, 0x02};
  bits->SetData(two, 2);
  EXPECT_EQ(bits->Count(), 16);
  // Element 9 is bit 1 of the second byte, since 9 = 8 + 1, and 0x02 sets just that bit.
  EXPECT_EQ(bits->Values().GetAsString(9), "1");
  EXPECT_EQ(bits->Values().GetAsString(8), "0");
}

TEST(ZqVector, VariantAccess) {
  VecPtr h(new TZqVector(dtFloat16Vector, 1));
  // A half is read and written through Variant as its raw 16 bits, not as a number: 0x13C00 keeps
  // the low word 0x3C00.
  h->Values().SetAsVariant(0, Variant::Integer(0x13C00));
  Variant v = h->Values().GetAsVariant(0);
  EXPECT_EQ(v.VType(), varWord);
  EXPECT_EQ(v.RawInt(), 0x3C00);
  VecPtr s(new TZqVector(dtFloat32Vector, 1));
  s->Values().SetAsVariant(0, Variant::Double(0.5));
  EXPECT_EQ(s->Values().GetAsVariant(0).VType(), varSingle);
  EXPECT_EQ(s->Values().GetAsVariant(0).RawDouble(), 0.5);
  VecPtr i8(new TZqVector(dtInt8Vector, 1));
  // The low byte of 0x1FF is 0xFF, which is -1 as a signed byte.
  i8->Values().SetAsVariant(0, Variant::Integer(0x1FF));
  EXPECT_EQ(i8->Values().GetAsVariant(0).VType(), varShortInt);
  EXPECT_EQ(i8->Values().GetAsVariant(0).RawInt(), -1);
  VecPtr b(new TZqVector(dtBitVector, 8));
  b->Values().SetAsVariant(3, Variant::Integer(1));
  EXPECT_EQ(b->Values().GetAsVariant(3).VType(), varByte);
  EXPECT_EQ(b->GetAsString(), "[0,0,0,1,0,0,0,0]");
  // Writing past the end grows the store.
  s->Values().SetAsVariant(4, Variant::Double(1));
  // The highest index written is 4, so the count becomes 5.
  EXPECT_EQ(s->Count(), 5);
}

TEST(ZqVector, Compare) {
  // A shorter vector sorts first whatever its values, so [5,5] is below [1,1,1]. Float32 values
  // that differ by 1E-8 count as equal. Bits are not compared one by one from the left: the bytes
  // are 2 and 1, so the first is greater.
  struct Case {
    uint16_t type;
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {dtFloat32Vector, "[5,5]", "[1,1,1]", -1},
      {dtFloat32Vector, "[0]", "[1E-8]", 0},
      {dtFloat32Vector, "[1,2]", "[1,3]", -1},
      {dtFloat64Vector, "[1,3]", "[1,2]", 1},
      {dtFloat16Vector, "[-1]", "[1]", -1},
      {dtFloat16Vector, "[0]", "[-0]", 0},
      {dtInt8Vector, "[-1]", "[1]", -1},
      {dtUInt8Vector, "[255]", "[1]", 1},
      {dtBitVector, "[0,1,0,0,0,0,0,0]", "[1,0,0,0,0,0,0,0]", 1},
      {dtSparseFloat32Vector, "[1,2]", "[1,2]", 0},
  };
  for (const auto& c : cases) {
    VecPtr a(new TZqVector(c.type, 0)), b(new TZqVector(c.type, 0));
    a->SetAsString(c.a);
    b->SetAsString(c.b);
    EXPECT_EQ(a->Compare(*b), c.want) << c.a << " " << c.b;
    // Swapping the two sides must flip the sign, and equal stays 0.
    EXPECT_EQ(b->Compare(*a), -c.want) << c.b << " " << c.a;
  }
  VecPtr base(new TZqVector(dtFloat32Vector, 1));
  VecPtr my(new TMyFloatVector(1));
  // Between classes the order matters: the base accepts a MySQL vector, but a MySQL vector refuses
  // the base.
  EXPECT_EQ(base->Compare(*my), 0);
  ExpectMessage([&] { my->Compare(*base); }, "Invalid compare type");
}

TEST(ZqVector, SparsePositions) {
  VecPtr v(new TZqVector(dtSparseFloat32Vector, 10));
  // For a sparse vector Count gives the stored values, not the ten dimensions asked for.
  EXPECT_EQ(v->Count(), 0);
  v->SetElementAsString(7, "70");
  v->SetElementAsString(5, "50");
  v->SetElementAsString(9, "90");
  v->SetElementAsString(5, "55");  // an existing position is overwritten
  // Positions are kept in ascending order whatever the order of writing, and the values move with
  // them.
  EXPECT_EQ(v->Indexes(), (std::vector<uint32_t>{5, 7, 9}));
  EXPECT_EQ(v->GetAsString(), "[55,70,90]");
  v->SetIsNull(true);
  EXPECT_TRUE(v->GetIsNull());
  EXPECT_TRUE(v->Indexes().empty());
}

TEST(ZqVector, Assign) {
  VecPtr my(new TMyFloatVector(1));
  VecPtr base(new TZqVector(dtFloat32Vector, 0));
  // The accepted direction is the reverse of Compare: a base vector can be assigned to a MySQL
  // vector, but not the other way round.
  ExpectMessage([&] { base->Assign(*my); }, "Invalid assign type");
  base->SetAsString("[1,2]");
  my->Assign(*base);
  EXPECT_EQ(my->GetAsString(), "[1.00000,2.00000]");

  VecPtr d(new TZqVector(dtFloat64Vector, 0));
  d->Assign(*base);  // the same eight bytes read as one double
  EXPECT_EQ(d->Count(), 1);
  size_t s1, s2;
  EXPECT_EQ(std::memcmp(d->GetData(s1), base->GetData(s2), 8), 0);
  // Three floats are twelve bytes, which do not divide into eight-byte doubles.
  base->SetAsString("[1,2,3]");
  ExpectMessage([&] { d->Assign(*base); }, "Invalid bytes number");

  VecPtr empty(new TZqVector(dtFloat32Vector, 0));
  // Assigning an empty vector empties the target.
  base->Assign(*empty);
  EXPECT_EQ(base->Count(), 0);
  EXPECT_EQ(empty->Count(), 0);

  VecPtr sp(new TZqVector(dtSparseFloat32Vector, 0)), sp2(new TZqVector(dtSparseFloat32Vector, 0));
  // Position 4 is written before position 2, so the text [2,1] shows that the copy has its values
  // in position order.
  sp->SetElementAsString(4, "1");
  sp->SetElementAsString(2, "2");
  sp2->Assign(*sp);
  EXPECT_EQ(sp2->Indexes(), sp->Indexes());
  EXPECT_EQ(sp2->GetAsString(), "[2,1]");

  // A shared object that is not a vector is refused as a source; only the exception type is
  // checked.
  TZqSharedObject plain;
  EXPECT_THROW(base->Assign(plain), Exception);
}

}  // namespace
}  // namespace zq
