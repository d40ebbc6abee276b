// The record set's field-encryption hook: the listed fields get the
// encryptor's operations and their stored values come back decrypted as the
// rows are fetched (text, wide text, byte and BLOB columns); values written
// before encryption stay as they are; fields of other types and a damaged
// value are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GenTestKit.h"
#include "crypto/ZqEncryption.h"

namespace zqtest {
namespace {

Variant Stored(TZqValueEncryptor& e, const std::string& plain, uint16_t dataType) {
  uint32_t size = static_cast<uint32_t>(plain.size());
  Variant v;
  EncryptFieldValue(e, plain.data(), dataType, size, v);
  return v;
}

struct HookFixture {
  HookFixture() {
    e.CipherKind = TZqValueEncryptor::caAES128;
    e.Key = TBytes(16, 0x2B);
    rs = TZqRecordSet::Create<TRowsRecordSet>();
    rs->specs = {{"id", dtInt32, 0, true}, {"secret", dtString, 400}, {"raw", dtVarBytes, 200}, {"note", dtString, 40}};
    rs->SetSQL("SELECT id, secret, raw, note FROM t");
    rs->SetProp(propFetchAll, Variant::Boolean(true));
    rs->Encryptor = &e;
    rs->SetProp(propEncryptedFields, Variant::String("secret; raw"));
  }
  // The text of each field of each record, "null" for NULL.
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    rs->SetToBegin();
    for (int i = 0; i < rs->RecordCount; ++i) {
      rs->GetNextRecord(nullptr);
      uint8_t* rec = Item::Record(rs->GetCurrentItem());
      std::string line;
      for (int f = 0; f < rs->FieldDescs->Count(); ++f) {
        Variant v;
        rs->GetFieldAsVariant(rs->FieldDescs->Items(f), rec, v);
        std::string text = v.IsEmptyOrNull() ? "null" : v.IsArray() ? std::string(v.Array()->Bytes.begin(), v.Array()->Bytes.end()) : v.ToAnsiString();
        line += (f ? "|" : "") + text;
      }
      out.push_back(line);
    }
    return out;
  }
  TZqValueEncryptor e;
  std::unique_ptr<TRowsRecordSet> rs;
};

TEST(FieldEncryptionHook, FetchedValuesAreDecrypted) {
  HookFixture fx;
  fx.rs->rows = {
      {Variant::Integer(1), Stored(fx.e, "card 4111", dtString), Stored(fx.e, "raw bytes", dtBytes), Variant::String("a")},
      {Variant::Integer(2), Variant::String("written before encryption"), Variant::Null(), Variant::String("b")},
      {Variant::Integer(3), Stored(fx.e, "", dtString), Stored(fx.e, std::string(100, 'x'), dtBytes), Variant::Null()},
  };
  fx.rs->Open();
  const auto* secret = fx.rs->FindField("secret")->AsZqFieldDesc();
  EXPECT_EQ(secret->EncryptedPosition, 0);
  EXPECT_EQ(fx.rs->FindField("raw")->AsZqFieldDesc()->EncryptedPosition, 1);
  EXPECT_EQ(fx.rs->FindField("note")->AsZqFieldDesc()->EncryptedPosition, -1);
  ASSERT_TRUE(secret->EncryptMethod);
  const auto rows = fx.Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "1|card 4111|raw bytes|a");
  EXPECT_EQ(rows[1], "2|written before encryption|null|b");
  EXPECT_EQ(rows[2], "3||" + std::string(100, 'x') + "|null");
}

TEST(FieldEncryptionHook, RefusalsAndDamagedValues) {
  {
    HookFixture fx;
    fx.rs->SetProp(propEncryptedFields, Variant::String("id"));
    EXPECT_EQ(KitMessageOf([&] { fx.rs->Open(); }), "Exception: Data type can't be encrypted: 0");
  }
  {
    HookFixture fx;
    Variant bad = Stored(fx.e, "damaged", dtString);
    std::string hex = bad.ToAnsiString();
    hex[70] = hex[70] == 'A' ? 'B' : 'A';  // inside the encrypted value
    fx.rs->rows = {{Variant::Integer(1), Variant::String(hex), Variant::Null(), Variant::Null()}};
    const std::string message = KitMessageOf([&] { fx.rs->Open(); });
    EXPECT_NE(message.find("Encrypted data is corrupt"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace zqtest

namespace zqtest {
namespace {

// A parameter with the encrypt operation holds and sends the encrypted form
// of what is stored into it, by its data type; arrays element by element.
TEST(FieldEncryptionHook, ParameterValuesAreEncrypted) {
  TZqValueEncryptor e;
  e.CipherKind = TZqValueEncryptor::caBlowfish;
  e.Key = TBytes(16, 0x44);
  auto decrypt = [&](Variant v, uint16_t type) {
    std::string s = v.IsArray() ? std::string(v.Array()->Bytes.begin(), v.Array()->Bytes.end()) : v.ToAnsiString();
    uint32_t size = static_cast<uint32_t>(s.size());
    uint8_t status = 9;
    DecryptFieldValue(e, s.data(), type, size, status);
    EXPECT_EQ(status, 0);
    return s.substr(0, size);
  };
  TParamDesc text;
  text.SetDataType(dtString);
  text.EncryptMethod = TZqEncryptorUtils::GetEncryptMethod(&e);
  text.SetValue(Variant::String("top secret"));
  EXPECT_EQ(decrypt(text.GetValue(), dtString), "top secret");
  text.SetValue(Variant::Null());
  EXPECT_TRUE(text.GetNull());
  TParamDesc bytes;
  bytes.SetDataType(dtVarBytes);
  bytes.EncryptMethod = TZqEncryptorUtils::GetEncryptMethod(&e);
  bytes.SetValue(Variant::VariantArray({Variant::ByteArray(TBytes{1, 2, 3}), Variant::ByteArray(TBytes{4})}));
  ASSERT_EQ(bytes.GetArraySize(), 2);
  EXPECT_EQ(decrypt(bytes.GetItemValue(0), dtBytes), std::string("\x01\x02\x03"));
  EXPECT_EQ(decrypt(bytes.GetItemValue(1), dtBytes), std::string("\x04"));
  TParamDesc number;
  number.SetDataType(dtInt32);
  number.EncryptMethod = TZqEncryptorUtils::GetEncryptMethod(&e);
  EXPECT_EQ(KitMessageOf([&] { number.SetValue(Variant::Integer(5)); }),
            "Exception: Data type can't be encrypted: " + std::to_string(dtInt32));
}

}  // namespace
}  // namespace zqtest
