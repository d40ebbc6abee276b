// The Python keys of connection strings: which property each key (and
// synonym) sets, the values each accepts, the empty pairs that are dropped,
// and the order a composed string lists them in.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "access/ZqAccess.h"
#include "python/Python_ConnectionString.h"

#if __has_include("mysql/MyConnectionString.h")
// Only the header's presence is tested; nothing from it is included here. The macro decides
// whether MySQLKeysLinked checks the linked builder or skips.
#define ZQ_HAVE_MY_CONNECTION_STRING 1
#endif

namespace zq {
namespace {

// The properties a builder writes, kept by id; the owner's defaults at
// first.
struct Props {
  std::map<int32_t, Variant> values{{propAutocommit, Variant::Boolean(true)},
                                    {propDisablePooling, Variant::Boolean(false)},
                                    {propPoolId, Variant::Integer(0)},
                                    {propTimeKind, Variant::Integer(0)}};
  template <class T>
  std::unique_ptr<T> Builder() {
    // Both accessors capture this, so a Props must outlive the builders made from it and stay at
    // its address. Builders made from one Props share its values.
    return TConnectionStringBuilder::Create<T>(
        [this](int32_t id, Variant& v) {
          // An id without an entry reads as an empty string, and find keeps the read from adding
          // one.
          auto it = values.find(id);
          v = it != values.end() ? it->second : Variant::String("");
        },
        [this](int32_t id, const Variant& v) { values[id] = v; });
  }
};

// The builder is a temporary gone after its statement, so the result is what its setter left in
// the map, or the default if nothing was written.
std::string Applied(const std::string& text, int32_t id) {
  Props props;
  props.Builder<TPythonConnectionStringBuilder>()->SetConnectionString(text);
  return props.values[id].ToAnsiString();
}

// Returns the message of the refusal. The "<accepted>" marker makes a missing exception fail the
// comparisons and the message search alike.
std::string Refused(const std::string& text) {
  Props props;
  try {
    props.Builder<TPythonConnectionStringBuilder>()->SetConnectionString(text);
  } catch (const Exception& e) {
    return e.what();
  }
  return "<accepted>";
}

TEST(PythonConnectionString, KeysAndSynonyms) {
  const struct {
    const char* text;
    int32_t id;
    // The property's text, not the key's: TimeKind=UTC is stored as the number 1 and so compares
    // as "1".
    const char* value;
  } cases[] = {
      {"PoolId=3", propPoolId, "3"},
      {"pool_id=3", propPoolId, "3"},
      {"DisablePooling=True", propDisablePooling, "True"},
      {"disable_pooling=true", propDisablePooling, "True"},
      {"Autocommit=False", propAutocommit, "False"},
      {"TimeKind=UTC", propTimeKind, "1"},
      {"TimeKind=tkUTC", propTimeKind, "1"},
      {"timekind=local", propTimeKind, "0"},
      {"DSN=;Autocommit=False", propAutocommit, "False"},
      {"Host=;Port=;User=;Password=;Database=;PoolId=1", propPoolId, "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Applied(c.text, c.id), c.value) << c.text;
  }
  EXPECT_EQ(Refused("tk=UTC"), "Connection parameter name is unknown: tk");
  // With a value DSN is refused, while the empty "DSN=" in the table above is dropped.
  EXPECT_EQ(Refused("DSN=x"), "Connection parameter name is unknown: DSN");
  // Dropping covers certain names only: Server is refused even when its value is empty.
  EXPECT_EQ(Refused("Server="), "Connection parameter name is unknown: Server");
  EXPECT_NE(Refused("Autocommit=maybe"), "<accepted>");
  EXPECT_NE(Refused("TimeKind=Mars").find("Invalid value for TimeKind: Mars"), std::string::npos);
  EXPECT_NE(Refused("PoolId=x"), "<accepted>");
}

TEST(PythonConnectionString, Registration) {
  Props props;
  auto builder = props.Builder<TPythonConnectionStringBuilder>();
  const auto& params = builder->Params();
  ASSERT_EQ(params.Count(), 4);
  EXPECT_EQ(params[0]->Name, "DisablePooling");
  EXPECT_EQ(params[1]->Name, "PoolId");
  EXPECT_EQ(params[2]->Name, "Autocommit");
  EXPECT_EQ(params[3]->Name, "TimeKind");
  EXPECT_EQ(params[0]->Code, 1);
  EXPECT_EQ(params[3]->Code, 2);

  // A connection that cannot switch autocommit has no such key.
  struct NoAutocommit : TPythonConnectionStringBuilder {
    // A base class constructor would not reach this override, so the check below holds only if the
    // keys are registered after construction.
    bool SupportsAutocommit() const override { return false; }
  };
  auto fixed = props.Builder<NoAutocommit>();
  EXPECT_EQ(fixed->FindParam("Autocommit"), nullptr);
  EXPECT_EQ(fixed->Params().Count(), 3);
}

TEST(PythonConnectionString, Composing) {
  Props props;
  auto builder = props.Builder<TPythonConnectionStringBuilder>();
  // Values equal to the defaults are left out, so an untouched Props gives an empty string. The
  // next string changes all four, which makes every key appear.
  EXPECT_EQ(builder->GetConnectionString(), "");
  builder->SetConnectionString("PoolId=3;DisablePooling=True;Autocommit=False;TimeKind=UTC");
  // Group 2 before group 1, each in registration order; enumerations
  // without their prefix.
  EXPECT_EQ(builder->GetConnectionString(), "Autocommit=False;TimeKind=UTC;DisablePooling=True;PoolId=3");
}

TEST(PythonConnectionString, MySQLKeysLinked) {
  Props props;
  auto builder = props.Builder<TPythonMySQLConnectionStringBuilder>();
  EXPECT_NE(builder->FindParam("pool_id"), nullptr);
#ifdef ZQ_HAVE_MY_CONNECTION_STRING
  ASSERT_NE(builder->LinkedBuilder(), nullptr);
  // One string feeds both builders: pool_id is a Python key, Host a MySQL one. Both values land in
  // the same map, where propDataSource had no entry before.
  builder->SetConnectionString("Host=h;pool_id=3");
  EXPECT_EQ(props.values[propPoolId].ToInt32(), 3);
  EXPECT_EQ(props.values[propDataSource].ToAnsiString(), "h");
#else
  GTEST_SKIP() << "the MySQL keys are not part of this build";
#endif
}

}  // namespace
}  // namespace zq
