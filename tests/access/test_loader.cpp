// The loader base: row and column checks of PutColumnData, preparation,
// the properties 21 and 98, columns from fields and shared values; and the
// record helper over a data set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GenTestKit.h"
#include "access/ZqLoader.h"
#include "memdata/Blob.h"

namespace zqtest {
namespace {

// Records what reaches the database side.
class TKitLoader : public TZqLoader {
 public:
  // Entries read "name@row=value" in call order, so a test can see which calls passed the checks
  // of PutColumnData; a refused call must leave no entry.
  void PutColumnValue(TZqLoaderColumn& column, int32_t row, const Variant& value) override {
    puts.push_back(column.Name + "@" + std::to_string(row) + "=" + value.ToAnsiString());
  }
  // The base asks this before it accepts a value. Tests flip the flag to stand inside or outside
  // the put-data event.
  bool IsPutDataAllowed() override { return allowed; }
  void BeforePrepare() override { ++prepared; }
  bool allowed = true;
  int prepared = 0;
  std::vector<std::string> puts;
};

TEST(Loader, PutColumnDataChecks) {
  TKitLoader loader;
  loader.TableName = "t";
  loader.AddColumn()->Name = "a";
  loader.AddColumn()->Name = "b";
  loader.Prepare();
  EXPECT_EQ(loader.prepared, 1);
  EXPECT_EQ(loader.LastRow, -1);

  // The cases run in order against one loader, so the outcome of each depends on the rows accepted
  // before it. Reordering them changes the expected errors.
  struct Case {
    int32_t column, row;
    const char* error;  // nullptr: accepted
  };
  // Before the first put only row 1 can follow, so 3 and 0 are refused. The two column cases use
  // the valid row 1, which leaves the column as the only cause. Once row 2 is accepted, row 1 is
  // behind and row 4 would skip row 3.
  const Case cases[] = {
      {0, 3, "Invalid row number"},  // neither the current nor the next row
      {0, 0, "Invalid row number"},
      {-1, 1, "Invalid column number"},
      {2, 1, "Invalid column number"},  // equal to the column count
      {0, 1, nullptr},
      {1, 1, nullptr},                  // the current row again
      {0, 2, nullptr},                  // the next row
      {1, 1, "Invalid row number"},     // a row already left
      {1, 4, "Invalid row number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.column) + "," + std::to_string(c.row));
    // The value is column * 10 + row, so each recorded put shows where it came from: column 1, row
    // 1 gives 11.
    const std::string message =
        KitMessageOf([&] { loader.PutColumnData(c.column, c.row, Variant::Integer(c.column * 10 + c.row)); });
    EXPECT_EQ(message, c.error ? std::string("Exception: ") + c.error : std::string());
  }
  EXPECT_EQ(loader.puts, (std::vector<std::string>{"a@1=1", "b@1=11", "a@2=2"}));
  // Callers count rows from 1 while LastRow counts from 0, with -1 for no row yet. Row 2 was the
  // last accepted, so it holds 1.
  EXPECT_EQ(loader.LastRow, 1);

  // Column 0 and row 2 would pass both range checks here, so the refusal can come only from the
  // flag.
  loader.allowed = false;
  EXPECT_EQ(KitMessageOf([&] { loader.PutColumnData(0, 2, Variant::Integer(0)); }),
            "Exception: The PutColumnData method must be called from the OnPutData event only");
  loader.Reset();
  EXPECT_EQ(loader.LastRow, -1);
  EXPECT_EQ(loader.LoadedRows, 0);

  // A name made up only of blanks and tabs counts as undefined.
  loader.TableName = " \t ";
  EXPECT_EQ(KitMessageOf([&] { loader.Prepare(); }), "Exception: TableName must be defined");
}

TEST(Loader, Properties) {
  TZqLoader loader;
  Variant v;
  // The defaults are read before anything is set: quoting is off and clearing is on. Each is then
  // set to its opposite, so a setter that did nothing would show.
  ASSERT_TRUE(loader.GetProp(propQuoteNames, v));
  EXPECT_FALSE(v.ToBool());
  ASSERT_TRUE(loader.GetProp(propClearValuesAfterRow, v));
  EXPECT_TRUE(v.ToBool());
  loader.SetProp(propQuoteNames, Variant::Boolean(true));
  loader.SetProp(propClearValuesAfterRow, Variant::Boolean(false));
  EXPECT_TRUE(loader.QuoteNames);
  EXPECT_FALSE(loader.ClearValuesAfterRow);
  // An unknown number is refused in both directions, and the message names the method and the
  // number.
  EXPECT_EQ(KitMessageOf([&] { loader.SetProp(22, Variant::Integer(1)); }),
            "Exception: Internal error in TZqLoader.SetProp.\r\nInvalid Prop: 22");
  EXPECT_EQ(KitMessageOf([&] { loader.GetProp(5, v); }),
            "Exception: Internal error in TZqLoader.GetProp.\r\nInvalid Prop: 5");
}

TEST(Loader, ColumnsFromFieldsAndSharedValues) {
  TZqLoader loader;
  TFieldDesc num(&TDataClassInfo::Base());
  num.Name = "n";
  num.SetDataType(dtFMTBCD);
  num.Length = 12;
  num.Scale = 3;
  num.FieldNo = 2;
  TFieldDesc text(&TDataClassInfo::Base());
  text.Name = "s";
  text.SetDataType(dtString);
  text.Length = 20;
  text.Size = 21;
  text.FieldNo = 1;
  TZqLoaderColumn* a = loader.AddColumn();
  loader.CreateColumnFromField(*a, num);
  // Index counts from 0 and comes from the field's number, not from the order of adding: FieldNo 2
  // gives 1, although this is the loader's first column.
  EXPECT_EQ(a->Index, 1);
  EXPECT_EQ(a->DataType, dtFMTBCD);
  // For this numeric type the field's Length of 12 becomes the precision, and Size stays 0. For
  // the text field below, Length 20 becomes Size, the storage size 21 becomes DataSize, and
  // Precision stays 0.
  EXPECT_EQ(a->Precision, 12);
  EXPECT_EQ(a->Scale, 3);
  EXPECT_EQ(a->Size, 0);
  TZqLoaderColumn* b = loader.AddColumn();
  loader.CreateColumnFromField(*b, text);
  EXPECT_EQ(b->Size, 20);
  EXPECT_EQ(b->DataSize, 21);
  EXPECT_EQ(b->Precision, 0);

  // The count goes from 1 for the creator to 2 with the variant and 3 with the loader's reference.
  // ReleaseSharedValue, Clear and Release then give back one each.
  TBlob* blob = new TBlob();
  Variant held = Variant::SharedObject(blob);  // one reference of its own
  loader.AddRefSharedValue(held);
  EXPECT_TRUE(loader.HasSharedValues);
  EXPECT_EQ(blob->RefCount(), 3);
  loader.ReleaseSharedValue(held);
  EXPECT_EQ(blob->RefCount(), 2);
  loader.AddRefSharedValue(Variant::Integer(3));  // not a shared object: nothing
  held.Clear();
  blob->Release();
}

TEST(DataHelper, AppendsAndReadsRowsByFieldNumber) {
  TMemData data;
  // The fields are built by hand here, so InternalInitFields has to run after the last Add and
  // before Open.
  data.AutoInitFields = false;
  for (auto [name, type, length] : {std::tuple{"n", dtInt32, 0}, std::tuple{"s", dtString, 10},
                                    std::tuple{"m", dtMemo, 0}}) {
    auto* f = new TFieldDesc(&TDataClassInfo::Base());
    f->Name = f->ActualName = name;
    f->SetDataType(type);
    f->Length = static_cast<uint16_t>(length);
    f->Size = data.GetFieldDataSize(type, length);
    data.FieldDescs->Add(f);
    // Taken after Add, the count is the field's number from 1, which is what the helper's get and
    // set calls expect.
    f->FieldNo = static_cast<uint16_t>(data.FieldDescs->Count());
  }
  data.InternalInitFields();
  data.Open();
  {
    TDataHelper writer(&data);
    writer.AllocBuffer();
    for (int i = 1; i <= 3; ++i) {
      writer.InitRecord();
      writer.SetFieldValue(1, Variant::Integer(i));
      writer.SetFieldValue(2, Variant::String("row" + std::to_string(i)));
      // Each row's memo has its own length, 1000, 2000 or 3000, so a value mixed up between rows
      // would show in the sizes read back.
      writer.SetFieldValue(3, Variant::String(std::string(i * 1000, 'x')));
      writer.AppendRecord();
    }
    writer.InitRecord();  // a row never appended: its values are released
    writer.SetFieldValue(3, Variant::String("dropped"));
  }
  // Only appended records count; the fourth, merely initialised, does not.
  EXPECT_EQ(data.GetRecordCount(), 3);
  TDataHelper reader(&data);
  reader.AllocBuffer();
  // NextRecord moves on before it reads, so from the beginning its first call yields the first
  // row.
  data.SetToBegin();
  std::vector<std::string> seen;
  while (reader.NextRecord()) {
    Variant n, s, m;
    reader.GetFieldValue(1, n);
    reader.GetFieldValue(2, s);
    reader.GetFieldValue(3, m);
    seen.push_back(std::to_string(n.ToInt32()) + s.ToAnsiString() + ":" + std::to_string(m.ToAnsiString().size()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1row1:1000", "2row2:2000", "3row3:3000"}));
  Variant none;
  EXPECT_NE(KitMessageOf([&] { reader.GetFieldValue(4, none); }), "");  // no field 4
  data.Close();
}

}  // namespace
}  // namespace zqtest
