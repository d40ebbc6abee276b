// Parameter descriptors: scalar and array values, null states, BLOB
// objects and their references, index checks, the list look-up by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/ZqAccess.h"
#include "access/ZqParams.h"

namespace zq {
namespace {

// Exercises the parameter descriptor in its two forms, a single value or an array of elements,
// through the same item accessors, where index 0 also reaches the single value. The tests move one
// descriptor through changes of value, null state, type and size, then check what survives each
// step. BLOB tests count references, because a descriptor and its value can each hold one on the
// same object. The last tests cover copying, name look-up and a value asked of a connection, for
// which a stub connection stands in.
constexpr uint16_t kString = 1;
constexpr uint16_t kBlob = 31;
constexpr uint16_t kMemo = 32;
constexpr uint16_t kWideMemo = 33;

// Turns the outcome of a call into text, so one EXPECT_EQ checks both that ERangeError was raised
// and what it says. A call that raises nothing yields the placeholder, which cannot equal the
// expected message. Exceptions of other types pass through and fail the test.
template <class F>
std::string RangeMessage(F&& f) {
  try {
    f();
  } catch (const ERangeError& e) {
    return e.Message();
  }
  return "(no range error)";
}

TEST(ParamDesc, NewDescriptorIsScalarAndNull) {
  TParamDesc p;
  EXPECT_TRUE(p.GetNull());
  EXPECT_EQ(p.GetArraySize(), 1);
  EXPECT_EQ(p.GetDataType(), 0);
  EXPECT_EQ(p.GetParamType(), pdUnknown);
  EXPECT_TRUE(p.GetFlag1());
  EXPECT_TRUE(p.GetValue().IsEmpty());
  // Element 0 is the scalar value.
  p.SetValue(Variant::Integer(5));
  EXPECT_EQ(p.GetItemPtr(0)->ToInt32(), 5);
  EXPECT_FALSE(p.GetNull());
  EXPECT_FALSE(p.GetItemNull(0));
}

TEST(ParamDesc, ScalarNullStates) {
  // Unassigned and Null variants count as null; zero, the empty string and false are real values.
  // Each case runs on two fresh descriptors, since SetValue and SetItemValue(0) must agree on a
  // scalar.
  struct Case {
    Variant value;
    bool null;
  };
  for (const Case& c : std::vector<Case>{{Variant(), true},
                                          {Variant::Null(), true},
                                          {Variant::Integer(0), false},
                                          {Variant::String(""), false},
                                          {Variant::Boolean(false), false}}) {
    TParamDesc p;
    p.SetValue(c.value);
    EXPECT_EQ(p.GetNull(), c.null) << c.value.TypeName();
    TParamDesc q;
    q.SetItemValue(0, c.value);
    EXPECT_EQ(q.GetNull(), c.null) << c.value.TypeName();
  }
  TParamDesc p;
  p.SetValue(Variant::String("x"));
  p.SetNull(true);
  EXPECT_TRUE(p.GetValue().IsNull());
  // Clearing the null state does not bring "x" back: the value becomes Empty. GetNull is then
  // false, although assigning an Empty variant gives true, so the null state cannot be worked out
  // from the value alone.
  p.SetNull(false);
  EXPECT_TRUE(p.GetValue().IsEmpty());
  EXPECT_FALSE(p.GetNull());
  p.SetItemNull(0, false);  // only True acts
  EXPECT_FALSE(p.GetNull());
  p.SetItemNull(0, true);
  EXPECT_TRUE(p.GetNull());
}

TEST(ParamDesc, IndexChecks) {
  TParamDesc p;
  EXPECT_EQ(RangeMessage([&] { p.SetItemValue(1, Variant::Integer(1)); }), "Array index out of range");
  EXPECT_EQ(RangeMessage([&] { p.GetItemPtr(-1); }), "Array index out of range");
  // With three elements the valid indexes are 0 to 2, so 3 is the first one refused, for reading
  // and writing alike.
  p.SetArraySize(3);
  EXPECT_EQ(RangeMessage([&] { p.SetItemValue(3, Variant::Integer(1)); }), "Array index out of range");
  EXPECT_EQ(RangeMessage([&] { p.GetItemValue(3); }), "Array index out of range");
  EXPECT_EQ(RangeMessage([&] { p.GetItemNull(-1); }), "Array index out of range");
  // Passing no object does not get round the index check.
  EXPECT_EQ(RangeMessage([&] { p.SetItemObject(7, nullptr); }), "Array index out of range");
  EXPECT_NO_THROW(p.SetItemValue(0, Variant::Integer(1)));
  EXPECT_NO_THROW(p.SetItemValue(2, Variant::Integer(3)));
}

TEST(ParamDesc, ArrayValues) {
  TParamDesc p;
  p.SetDataType(kString);
  p.SetArraySize(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(p.GetItemNull(i));
  p.SetItemValue(0, Variant::String("a"));
  p.SetItemValue(1, Variant::Null());
  p.SetItemValue(2, Variant::String("c"));
  EXPECT_FALSE(p.GetItemNull(0));
  EXPECT_TRUE(p.GetItemNull(1));
  EXPECT_EQ(p.GetItemValue(2).ToAnsiString(), "c");
  p.SetItemNull(2, true);
  EXPECT_TRUE(p.GetItemNull(2));
  EXPECT_TRUE(p.GetItemValue(2).IsNull());
  // In array form GetValue hands back all the elements as one variant array.
  Variant all = p.GetValue();
  ASSERT_EQ(all.VType(), varVariantArray);
  EXPECT_EQ(all.Array()->Count(), 3);

  // Changing the data type or the size discards the values, keeps the form.
  p.SetDataType(kString + 1);
  EXPECT_EQ(p.GetArraySize(), 3);
  EXPECT_TRUE(p.GetItemValue(0).IsEmpty());
  // The type change has just emptied the elements, so one is filled again; otherwise the check
  // after SetSize would pass without proving anything.
  p.SetItemValue(1, Variant::Integer(9));
  p.SetSize(20);
  EXPECT_TRUE(p.GetItemValue(1).IsEmpty());
  EXPECT_EQ(p.GetSize(), 20);

  // Back to a scalar.
  p.SetItemValue(1, Variant::Integer(9));
  p.SetArraySize(1);
  EXPECT_TRUE(p.GetValue().IsEmpty());
  EXPECT_EQ(RangeMessage([&] { p.GetItemValue(1); }), "Array index out of range");
}

TEST(ParamDesc, SetValueWithAnArray) {
  TParamDesc p;
  std::vector<Variant> items;
  for (int i = 0; i < 5; ++i) items.push_back(Variant::Integer(i * 10));
  // An array variant switches the descriptor to array form and sets its size: five items 0, 10,
  // 20, 30, 40 give size 5 and 40 at index 4.
  p.SetValue(Variant::VariantArray(items));
  EXPECT_EQ(p.GetArraySize(), 5);
  EXPECT_FALSE(p.GetNull());
  EXPECT_EQ(p.GetItemValue(4).ToInt32(), 40);
  // Fewer than two elements: the scalar form.
  p.SetValueArr({Variant::Integer(7)});
  EXPECT_EQ(p.GetArraySize(), 1);
  EXPECT_EQ(p.GetValue().ToInt32(), 7);
  EXPECT_FALSE(p.GetNull());
  // An empty list also ends in scalar form, but null, whereas a one-item list keeps its item as
  // the value.
  p.SetValueArr({});
  EXPECT_EQ(p.GetArraySize(), 1);
  EXPECT_TRUE(p.GetNull());
}

TEST(ParamDesc, ScalarBlobObject) {
  EXPECT_TRUE(TParamDesc::IsObjectDataType(kBlob));
  EXPECT_TRUE(TParamDesc::IsObjectDataType(kMemo));
  EXPECT_TRUE(TParamDesc::IsObjectDataType(kWideMemo));
  // The object types are not one unbroken range: 31 to 33 and 35 qualify, 34 does not.
  EXPECT_TRUE(TParamDesc::IsObjectDataType(35));
  EXPECT_FALSE(TParamDesc::IsObjectDataType(34));
  EXPECT_FALSE(TParamDesc::IsObjectDataType(kString));

  TParamDesc p;
  p.SetDataType(kWideMemo);
  p.CreateObject();
  TSharedObject* obj = p.GetObjectRef();
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(p.GetObject(), obj);
  EXPECT_EQ(p.GetItemObject(0), obj);
  EXPECT_EQ(obj->RefCount(), 2);  // ObjectRef and the value
  auto* blob = dynamic_cast<TBlob*>(obj);
  ASSERT_NE(blob, nullptr);
  EXPECT_TRUE(blob->IsUnicode());
  p.CreateObject();  // already there
  EXPECT_EQ(p.GetObjectRef(), obj);

  blob->SetAsString("text");
  // SetNull(True) keeps the BLOB reference in the value.
  p.SetNull(true);
  EXPECT_TRUE(p.GetNull());
  EXPECT_EQ(p.GetObject(), obj);
  // Clear empties the BLOB.
  p.Clear();
  EXPECT_TRUE(blob->IsNull());
  EXPECT_EQ(p.GetObjectRef(), obj);

  // Another data type drops ObjectRef's reference; the value keeps its own.
  obj->AddRef();
  p.SetDataType(kString);
  EXPECT_EQ(p.GetObjectRef(), nullptr);
  EXPECT_EQ(obj->RefCount(), 2);
  p.SetValue(Variant::Integer(1));
  EXPECT_EQ(obj->RefCount(), 1);
  obj->Free();
}

TEST(ParamDesc, ArrayBlobObjects) {
  TParamDesc p;
  p.SetDataType(kBlob);
  p.SetArraySize(3);
  // A new BLOB starts with one reference, the test's; storing it in the element adds the second.
  // The objects CreateObject makes for elements 0 and 2 are held by their elements alone, hence 1.
  auto* mine = new TBlob(false);
  p.SetItemObject(1, mine);
  EXPECT_EQ(mine->RefCount(), 2);
  p.CreateObject();  // fills the elements without an object
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(p.GetItemObject(i), nullptr);
    EXPECT_EQ(p.GetItemObject(i)->RefCount(), i == 1 ? 2 : 1);
    EXPECT_FALSE(dynamic_cast<TBlob*>(p.GetItemObject(i))->IsUnicode());
  }
  EXPECT_EQ(p.GetItemObject(1), mine);
  // An element is null while its BLOB is.
  EXPECT_TRUE(p.GetItemNull(0));
  mine->SetAsBytes(TBytes{1, 2, 3});
  EXPECT_FALSE(p.GetItemNull(1));
  // SetItemNull empties the element's BLOB, keeps the object.
  p.SetItemNull(1, true);
  EXPECT_TRUE(p.GetItemNull(1));
  EXPECT_EQ(p.GetItemObject(1), mine);
  // Replacing an element's object releases the old one.
  auto* other = new TBlob(false);
  p.SetItemObject(1, other);
  // Gives up the test's reference, leaving the array element to keep this BLOB alive.
  other->Free();
  EXPECT_EQ(mine->RefCount(), 1);
  p.SetItemObject(0, nullptr);
  EXPECT_EQ(p.GetItemObject(0), nullptr);
  EXPECT_TRUE(p.GetItemNull(0));
  // FreeObject empties every element holding an object.
  p.FreeObject();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.GetItemObject(i), nullptr);
  // The array let go of this BLOB when it was replaced, so this releases the last reference.
  mine->Free();
}

TEST(ParamDesc, AssignCopiesTheDescriptionOnly) {
  TParamDesc a;
  a.SetName("id");
  a.SetDataType(kString);
  a.SetSubDataType(2);
  a.SetParamType(pdInputOutput);
  a.SetSize(30);
  a.SetValue(Variant::String("v"));
  // A new descriptor has this flag true, so false shows that it was copied and not left at its
  // default.
  a.SetFlag1(false);
  a.SetConvertEOL(true);
  a.SetFlag3(true);
  TParamDesc b;
  b.Assign(a);
  EXPECT_EQ(b.GetName(), "id");
  EXPECT_EQ(b.GetDataType(), kString);
  EXPECT_EQ(b.GetSubDataType(), 2);
  EXPECT_EQ(b.GetParamType(), pdInputOutput);
  EXPECT_EQ(b.GetSize(), 30);
  // The null state is copied although the value is not: b reports not null while its value is
  // Empty.
  EXPECT_FALSE(b.GetNull());
  EXPECT_FALSE(b.GetFlag1());
  EXPECT_TRUE(b.GetConvertEOL());
  EXPECT_TRUE(b.GetFlag3());
  EXPECT_TRUE(b.GetValue().IsEmpty());
}

TEST(ParamDescs, IndexOfNameIgnoresCase) {
  TParamDescs list;
  for (const char* n : {"Id", "name", "Größe"}) {
    auto* p = new TParamDesc();
    p->SetName(n);
    list.Add(p);
  }
  EXPECT_EQ(list.IndexOfName("ID"), 0);
  EXPECT_EQ(list.IndexOfName("NAME"), 1);
  // Case folding reaches beyond ASCII, so Ö matches ö, but it works letter by letter: ß never
  // equals SS, whichever side is upper case.
  EXPECT_EQ(list.IndexOfName("GRÖSSE"), -1);
  EXPECT_EQ(list.IndexOfName("gröSSe"), -1);
  EXPECT_EQ(list.IndexOfName("GRÖßE"), 2);
  EXPECT_EQ(list.IndexOfName("missing"), -1);
  EXPECT_EQ(list.FindParam("id"), list.GetItems(0));
}

TEST(DAParamInfo, AssignCopiesEveryField) {
  TParamDesc param;
  AnsiStringBuilder sb(16);
  TDAParamInfo a;
  a.Old = true;
  a.ParamName = "OLD_id";
  a.ParamType = pdInput;
  a.ParamRef = &param;
  a.SQLText = &sb;
  a.StartPos = 10;
  a.EndPos = 11;
  TDAParamsInfo list;
  TDAParamInfo* b = list.AddItem();
  // The pointers are copied as they are, so both records refer to the same descriptor and the same
  // text builder.
  b->Assign(a);
  EXPECT_TRUE(b->Old);
  EXPECT_EQ(b->ParamName, "OLD_id");
  EXPECT_EQ(b->ParamType, pdInput);
  EXPECT_EQ(b->ParamRef, &param);
  EXPECT_EQ(b->SQLText, &sb);
  EXPECT_EQ(b->StartPos, 10);
  EXPECT_EQ(b->EndPos, 11);
  EXPECT_EQ(list.GetItems(0), b);
}

// Stub connection that opens no link. It answers the one property under test when answer is zero
// or more, and leaves every other request to the base class.
class TValue26Connection : public TZqConnection {
 public:
  // Disconnect has to be called here: once the base destructor runs, a virtual call no longer
  // reaches this override.
  ~TValue26Connection() override { Disconnect(); }
  TZqCommandClass GetCommandClass() override { return nullptr; }
  TZqRecordSetClass GetRecordSetClass() override { return nullptr; }
  TZqTransactionClass GetTransactionClass() override { return &NewObjectOf<TZqTransaction, TZqTransaction>; }
  TZqLoaderClass GetLoaderClass() override { return nullptr; }
  TZqMetaDataClass GetMetaDataClass() override { return nullptr; }
  void Disconnect() override { LinkClosed(); }
  void Ping() override {}
  void AssignConnect(TZqConnection*) override {}
  void CheckIsValid() override {}
  std::string GetServerVersion() override { return {}; }
  std::string GetServerVersionFull() override { return {}; }
  std::string GetClientVersion() override { return {}; }
  bool GetProp(int32_t id, Variant& value) override {
    if (id == propConnectionValue26 && answer >= 0) {
      value = Variant::Integer(answer);
      return true;
    }
    return TZqConnection::GetProp(id, value);
  }
  int answer = -1;
};

TEST(ParamDesc, ConnectionValue26) {
  auto c = TZqConnection::Create<TValue26Connection>();
  // With answer at -1 the request falls through to the base class and the result is 0. The second
  // call on the same connection returns 4, so the value is asked for afresh and not remembered.
  EXPECT_EQ(TParamDesc::GetConnectionValue26(*c), 0);
  c->answer = 4;
  EXPECT_EQ(TParamDesc::GetConnectionValue26(*c), 4);
}

}  // namespace
}  // namespace zq
