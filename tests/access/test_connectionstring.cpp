// Connection strings over a fake owner: the edge cases of parsing and
// applying as one table (each failing row must leave the earlier settings
// untouched), composing, the linked builder of the Python layer, random
// compose -> parse -> compose round trips, and secrets kept out of every
// message.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "access/ZqConnectionString.h"

using namespace zq;

namespace {

// A value's position in the list is its ordinal, which is what the owner stores: "mpTCP" is 1 and
// "mpSSLHttp" is 6. Moving a name changes the numbers that the tables below expect.
const TEnumTypeInfo kProtocol{"TMyProtocol", {"mpDefault", "mpTCP", "mpPipe", "mpMemory", "mpSSL", "mpHttp", "mpSSLHttp"}};
const TEnumTypeInfo kIPVersion{"TIPVersion", {"ivIPv4", "ivIPv6", "ivIPBoth"}};
const TEnumTypeInfo kAnsiQuotes{"TAnsiQuotesMode", {"aqDefault", "aqAllow", "aqDenied"}};
const TEnumTypeInfo kHttpAuth{"THttpAuthenticationType", {"atBasic", "atBearerToken"}};
const TEnumTypeInfo kTimeKind{"TTimeKind", {"tkLocal", "tkUTC"}};

// One registration, with the fields in the order in which AddParam takes them after the group
// number. The enumeration info stays null for keys that are not enumerations.
struct Row {
  const char* name;
  std::vector<std::string> synonyms;
  int32_t id;
  uint16_t type;
  Variant def;
  const TEnumTypeInfo* enumInfo;
};

// Shorthands for defaults of the three value kinds. Enumeration keys use the integer form, since
// their value is an ordinal.
Variant S() { return Variant::String(""); }
Variant I(int32_t v) { return Variant::Integer(v); }
Variant B(bool v) { return Variant::Boolean(v); }

// The database keys, all of group 2, in registration order.
const std::vector<Row>& DatabaseRows() {
  // The order is part of the tests. Composed text follows it within a group, resets run in it, and
  // some tests reach rows by index: 3 is Use Unicode and 7 is Port. There are 44 rows, a number
  // asserted in several places, so adding or moving a row means updating those tests too.
  static const std::vector<Row> rows = {
      {"User ID", {"UserID", "UID", "User", "User Name", "UserName"}, 1, cpString, S(), nullptr},
      {"Password", {"PWD"}, 2, cpString, S(), nullptr},
      {"Connection Timeout", {"ConnectionTimeout", "Connect Timeout", "ConnectTimeout"}, 4, cpInteger, I(15), nullptr},
      {"Use Unicode", {"UseUnicode"}, 93, cpBoolean, B(false), nullptr},
      {"Character Set", {"CharacterSet", "Charset"}, 1003, cpString, S(), nullptr},
      {"Data Source", {"Host", "Server"}, 3, cpString, S(), nullptr},
      {"Database", {}, 24, cpString, S(), nullptr},
      {"Port", {}, 25, cpInteger, I(3306), nullptr},
      {"Compress", {}, 1002, cpBoolean, B(false), nullptr},
      {"Protocol", {}, 1005, cpEnumeration, I(0), &kProtocol},
      {"Embedded", {}, 1017, cpBoolean, B(false), nullptr},
      {"IP Version", {"IPVersion"}, 83, cpEnumeration, I(0), &kIPVersion},
      {"Interactive", {}, 1029, cpBoolean, B(false), nullptr},
      {"AnsiQuotesMode", {"AnsiQuotesMode"}, 1033, cpEnumeration, I(0), &kAnsiQuotes},
      {"Use SSL", {"UseSSL"}, 64, cpBoolean, B(false), nullptr},
      {"SSL CA Cert", {"SSL CACert", "SSLCA", "SSLCACert"}, 65, cpString, S(), nullptr},
      {"SSL Cert", {"SSLCert"}, 66, cpString, S(), nullptr},
      {"SSL Key", {"SSLKey"}, 67, cpString, S(), nullptr},
      {"SSL Key Password", {"SSLKeyPassword"}, 73, cpString, S(), nullptr},
      {"SSL Cipher List",
       {"SSL Cipher", "SSL Chipher List", "SSL CipherList", "SSL ChipherList", "SSLCipherList", "SSLChipherList"},
       68, cpString, S(), nullptr},
      {"Ignore Server Certificate Validity", {"SSLIgnoreServerCertificateValidity"}, 69, cpBoolean, B(true), nullptr},
      {"Ignore Server Certificate Constraints", {"SSLIgnoreServerCertificateConstraints"}, 70, cpBoolean, B(true),
       nullptr},
      {"Trust Server Certificate", {"SSLTrustServerCertificate"}, 71, cpBoolean, B(false), nullptr},
      {"Ignore Server Certificate Insecurity", {"SSLIgnoreServerCertificateInsecurity"}, 72, cpBoolean, B(false),
       nullptr},
      {"Use Http", {"UseHttp"}, 50, cpBoolean, B(false), nullptr},
      {"Http Url", {"HttpUrl"}, 51, cpString, S(), nullptr},
      {"Http User Name", {"Http Username", "HttpUsername"}, 52, cpString, S(), nullptr},
      {"Http Password", {"HttpPassword"}, 53, cpString, S(), nullptr},
      {"Http Token", {"HttpToken"}, 54, cpString, S(), nullptr},
      {"Http Authentication Type", {"HttpAuthenticationType"}, 55, cpEnumeration, I(0), &kHttpAuth},
      {"Http Trust Server Certificate", {"HttpTrustServerCertificate"}, 56, cpBoolean, B(false), nullptr},
      {"Proxy Host Name", {"Proxy Hostname", "ProxyHostname"}, 57, cpString, S(), nullptr},
      {"Proxy Port", {"ProxyPort"}, 58, cpInteger, I(0), nullptr},
      {"Proxy User Name", {"Proxy Username", "ProxyUsername"}, 59, cpString, S(), nullptr},
      {"Proxy Password", {"ProxyPassword"}, 60, cpString, S(), nullptr},
      {"Use SSH", {"UseSSH"}, 74, cpBoolean, B(false), nullptr},
      {"SSH Host Name", {"SSH Hostname", "SSHHostname"}, 75, cpString, S(), nullptr},
      {"SSH Port", {"SSHPort"}, 76, cpInteger, I(22), nullptr},
      {"SSH User Name", {"SSH Username", "SSHUsername"}, 77, cpString, S(), nullptr},
      {"SSH Password", {"SSHPassword"}, 78, cpString, S(), nullptr},
      {"SSH Client Key", {"SSH ClientKey", "SSHClientKey"}, 79, cpString, S(), nullptr},
      {"SSH Client Key Password", {"SSH ClientKeyPassword", "SSHClientKeyPassword"}, 82, cpString, S(), nullptr},
      {"SSH Server Key", {"SSH ServerKey", "SSHServerKey"}, 80, cpString, S(), nullptr},
      {"SSH Storage Path", {"SSH StoragePath", "SSHStoragePath"}, 81, cpString, S(), nullptr},
  };
  return rows;
}

// Builder with the database keys alone. Most tests create it directly, and the linked tests use it
// as the partner of the client builder.
class TTestBuilder : public TZqConnectionStringBuilder {
 protected:
  void InitParams() override {
    // The base runs first. It adds no keys of its own here, as the count of 44 asserted later
    // equals the rows of the table.
    TZqConnectionStringBuilder::InitParams();
    for (const Row& r : DatabaseRows()) AddParam(2, r.name, r.synonyms, r.id, r.type, r.def, r.enumInfo);
  }
};

// The client layer's keys: two of group 1, two of group 2.
class TTestClientBuilder : public TZqConnectionStringBuilder {
 protected:
  void InitParams() override {
    TZqConnectionStringBuilder::InitParams();
    AddParam(1, "DisablePooling", {"disable_pooling"}, 50003, cpBoolean, B(false));
    AddParam(1, "PoolId", {"pool_id"}, 50004, cpInteger, I(0));
    AddParam(2, "Autocommit", {}, 50002, cpBoolean, B(true));
    // The last argument is a prefix of the value names, not a synonym of the key. "TimeKind=UTC"
    // and "TimeKind=tkutc" both give ordinal 1, composing writes "UTC", and "tk=UTC" fails as an
    // unknown name.
    AddParam(2, "TimeKind", {}, 101, cpEnumeration, I(0), &kTimeKind, "tk");
  }
  // Lets an empty pair pass for the listed names, whatever their case. The linked table shows the
  // limits: "DSN=" is skipped, "DSN=x" is an unknown name, and "Port=" still fails as an integer
  // although PORT is listed.
  bool IgnoreEmptyParam(const std::string& name, const std::string& value) override {
    static const std::set<std::string> names = {"DSN", "HOST", "PORT", "USER", "PASSWORD", "DATABASE"};
    std::string upper = name;
    // The cast to unsigned char is needed because toupper has undefined behaviour for negative
    // values other than EOF, which a signed char can hold.
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return value.empty() && names.count(upper) > 0;
  }
};

class TTestLinkedBuilder : public TTestClientBuilder {
 protected:
  // Attaches the partner as part of construction, after the base has taken the procedures. Both
  // arguments are moved from, so nothing after the base call may use them.
  void Construct(TGetPropProc getProc, TSetPropProc setProc) override {
    TTestClientBuilder::Construct(std::move(getProc), std::move(setProc));
    SetLinkedBuilderClass(ClassOf<TTestBuilder>());
  }
};

// Holds every property; starts at the defaults of the registered rows. The
// setter refuses a port above 65535 and any value listed in `refused`
// (with a message that quotes the value).
class TFakeOwner : public IConnectionStringOwner {
 public:
  // Current values by property id. Tests also write here directly, which bypasses the checks in
  // SetParam and allows value types the parser would not produce.
  std::map<int32_t, Variant> props;
  std::set<std::string> refused;
  // Selects the exception type of a refusal, because the builder wraps a general Exception in its
  // own message but passes an EConnectionStringError on without that header.
  bool refuseAsConnectionStringError = false;

  // The four properties after the loop belong to the client builder and must repeat the defaults
  // it registers, otherwise an untouched owner would compose to a non-empty text.
  TFakeOwner() {
    for (const Row& r : DatabaseRows()) props[r.id] = r.def;
    props[50002] = B(true);
    props[50003] = B(false);
    props[50004] = I(0);
    props[101] = I(0);
  }
  void GetParam(int32_t propId, Variant& value) override {
    auto it = props.find(propId);
    if (it == props.end()) throw Exception(Format("Unknown property %d", {propId}));
    value = it->second;
  }
  void SetParam(int32_t propId, const Variant& value) override {
    if (!props.count(propId)) throw Exception(Format("Unknown property %d", {propId}));
    // This check stands in for an owner that rejects a well-formed value: 65535 is accepted, while
    // 70000 parses as an integer and fails only here.
    if (propId == 25 && value.ToInt32() > 65535) throw Exception(Format("Invalid port: %d", {value.ToInt32()}));
    // Refusal compares the text form, so one entry in the set applies to whichever property
    // receives that text.
    std::string text = VarToStr(value);
    if (refused.count(text)) {
      std::string message = "Value " + text + " refused";
      if (refuseAsConnectionStringError) throw EConnectionStringError(message);
      throw Exception(message);
    }
    // Reached only after every check has passed, so a refused value leaves the previous one in
    // place.
    props[propId] = value;
  }
  // Turns the values into text so that two states can be compared as plain maps. Booleans read
  // "True" or "False" and enumerations read as their ordinal, so Protocol=mpTCP appears as "1".
  std::map<int32_t, std::string> Snapshot() const {
    std::map<int32_t, std::string> r;
    for (const auto& [id, v] : props) r[id] = VarToStr(v);
    return r;
  }
};

// Runs the call and returns its error text. Only EConnectionStringError yields the bare message;
// another Exception gets its class name in brackets, so comparing with a bare message checks the
// type as well. Without an exception the result is "no exception", which makes a missing error
// show up as a mismatch.
std::string ConnStrMessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EConnectionStringError& e) {
    return e.Message();
  } catch (const Exception& e) {
    return std::string("[") + e.ClassName() + "] " + e.Message();
  }
  return "no exception";
}

std::map<int32_t, std::string> DefaultsSnapshot() { return TFakeOwner().Snapshot(); }

}  // namespace

// Each row starts from "Database=before;Port=4000". A row with an error
// must raise exactly that message and leave the settings as they were; a
// row without one must leave exactly its listed properties off their
// defaults (all properties are reset before a new text is applied).
TEST(ConnectionString, EdgeCases) {
  // An empty error means that the text must be accepted, and then `changed` lists property ids
  // with their expected text. In failing rows `changed` is not looked at.
  struct Case {
    std::string text;
    std::string error;
    std::map<int32_t, std::string> changed;
  };
  // Common head of a rejected value. The key follows under its registered name, not as typed, and
  // the cause stands on the next line: "UseSSL=yes" is reported as "Use SSL=yes".
  const std::string bad = "Invalid connection parameter or value:\r\n  ";
  // Duplicates are judged by name, ignoring case and outer blanks: "Host=a;HOST=b" fails, yet
  // "Host=a;Server=b" is accepted and the later synonym wins. A name without '=' takes the next
  // segment as its value, so "Compress;Port=3307" gives Compress the text "Port=3307". An
  // unmatched quote takes in the rest of the text. Quoted text is trimmed after unquoting, so
  // outer blanks are lost. An unknown enumeration name such as "tcp" raises nothing and leaves the
  // default.
  const std::vector<Case> cases = {
      {"Port=3307;port=3308", "Connection parameter can't be added twice: port", {}},
      {"Host=a;HOST=b", "Connection parameter can't be added twice: HOST", {}},
      {"user id=a; User ID =b", "Connection parameter can't be added twice: User ID", {}},
      {"Port=3307;Host=a;Server=b", "", {{25, "3307"}, {3, "b"}}},
      {"  User ID  =  bob", "", {{1, "bob"}}},
      {"Password=a  b", "", {{2, "a  b"}}},
      {"Password=\"x;y\";Port=1", "", {{2, "x;y"}, {25, "1"}}},
      {"Password=\"a\"\"b\"", "", {{2, "a\"b"}}},
      {"Password=\"  a b  \"", "", {{2, "a b"}}},
      {"Password=\"unterminated;Port=1", "", {{2, "\"unterminated;Port=1"}}},
      {"=x", "Connection parameter name missing", {}},
      {"Port=1; =x", "Connection parameter name missing", {}},
      {";;Port=1;;", "", {{25, "1"}}},
      {"Compress;Port=3307", bad + "Compress=Port=3307\r\n'Port=3307' is not a valid boolean value", {}},
      {"Compress", bad + "Compress=\r\n'' is not a valid boolean value", {}},
      {"User=b=c", "", {{1, "b=c"}}},
      {"a=b=c", "Connection parameter name is unknown: a", {}},
      {"Password=", "", {}},
      {"Protocol=", "", {}},
      {"Port=", bad + "Port=\r\n'' is not a valid integer value", {}},
      {"Compress=", bad + "Compress=\r\n'' is not a valid boolean value", {}},
      {"Protocol=mpTCP", "", {{1005, "1"}}},
      {"Protocol=MPSSLHTTP", "", {{1005, "6"}}},
      {"Protocol=tcp", "", {}},
      {"UseSSL=yes", bad + "Use SSL=yes\r\n'yes' is not a valid boolean value", {}},
      {"UseSSL=1", "", {{64, "True"}}},
      {"UseSSL=0;Compress=TRUE", "", {{1002, "True"}}},
      {"Ignore Server Certificate Validity=false", "", {{69, "False"}}},
      {"Port=x", bad + "Port=x\r\n'x' is not a valid integer value", {}},
      {"Port=70000", bad + "Port=70000\r\nInvalid port: 70000", {}},
      {"Port=99999999999", bad + "Port=99999999999\r\n'99999999999' is not a valid integer value", {}},
      {"PORT=3310;ssl cacert=/ca.pem;CONNECT TIMEOUT=30", "", {{25, "3310"}, {65, "/ca.pem"}, {4, "30"}}},
      {"Foo=1", "Connection parameter name is unknown: Foo", {}},
      {"Port=1;Foo=1;Bar=2", "Connection parameter name is unknown: Foo", {}},
      {"\"User ID\"=x", "Connection parameter name is unknown: \"User ID\"", {}},
      {"", "", {}},
      {"Database=before;Port=4000", "", {{24, "before"}, {25, "4000"}}},
  };
  const std::map<int32_t, std::string> defaults = DefaultsSnapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    // A fresh owner and builder for each row keep one row's result from reaching the next.
    TFakeOwner owner;
    auto builder = TConnectionStringBuilder::Create<TTestBuilder>(owner);
    // Gives two properties values off their defaults, so that both a missing restore after an
    // error and a missing reset after a success become visible.
    builder->SetConnectionString("Database=before;Port=4000");
    const auto before = owner.Snapshot();
    if (!c.error.empty()) {
      EXPECT_EQ(ConnStrMessageOf([&] { builder->SetConnectionString(c.text); }), c.error);
      EXPECT_EQ(owner.Snapshot(), before);
      // Checks the builder's view as well as the owner's: the earlier settings must still compose
      // to the text they came from.
      EXPECT_EQ(builder->GetConnectionString(), "Database=before;Port=4000");
      continue;
    }
    builder->SetConnectionString(c.text);
    auto expected = defaults;
    // The expectation starts from the defaults, not from `before`. For "User=b=c" only property 1
    // differs, so Database and Port must have gone back to their defaults.
    for (const auto& [id, v] : c.changed) expected[id] = v;
    EXPECT_EQ(owner.Snapshot(), expected);
  }
}

TEST(ConnectionString, ParseListsPairsInTextOrder) {
  // Blanks around names and values are dropped, and quotes protect ';' and '=' inside a value.
  // Four segments make three pairs, because "c" has no '=' and uses up the segment after it.
  auto list = TConnectionStringBuilder::Parse(" a = 1 ;b=\"x;=y\"; c ; d=\"\" ");
  ASSERT_EQ(list->GetCount(), 3);
  EXPECT_EQ(list->GetKey(0), "a");
  EXPECT_EQ(list->GetValueFromIndex(0), "1");
  EXPECT_EQ(list->GetKey(1), "b");
  EXPECT_EQ(list->GetValueFromIndex(1), "x;=y");
  // A name without '=' takes the next segment as its value.
  EXPECT_EQ(list->GetKey(2), "c");
  // The swallowed segment keeps its quotes: the value as a whole begins with 'd', so it does not
  // count as quoted.
  EXPECT_EQ(list->GetValueFromIndex(2), "d=\"\"");

  struct U {
    std::string in, out;
    bool quoted;
  };
  // Unquoting needs a quote at both ends and at least two characters, so a single quote comes back
  // unchanged. In the third entry the outer quotes go, each doubled inner quote becomes one, and
  // the blanks at the ends are trimmed.
  for (const U& u : std::vector<U>{{"\"\"", "", true},
                                   {"\"", "\"", false},
                                   {"\" a\"\"\"\"b \"", "a\"\"b", true},
                                   {"x\"", "x\"", false},
                                   {"\"x", "\"x", false}}) {
    // Declared without a value, so Unquote has to set it on both outcomes for the comparison below
    // to be valid.
    bool quoted;
    EXPECT_EQ(TConnectionStringBuilder::Unquote(u.in, quoted), u.out) << u.in;
    EXPECT_EQ(quoted, u.quoted) << u.in;
  }
}

TEST(ConnectionString, Composing) {
  struct Case {
    std::string text, composed;
  };
  // Composing leaves out values equal to their default, uses registered key names and enumeration
  // spellings, and follows registration order instead of text order. A value with ';', '=' or '"'
  // is put in quotes with inner quotes doubled. "UseSSL=1;Ignore Server Certificate Validity=True"
  // gives just "Use SSL=True", since the second value is its default.
  const std::vector<Case> cases = {
      {"Port=3306", ""},
      {"Port=3307;UID=u;PWD=p", "User ID=u;Password=p;Port=3307"},
      {"Password=\"a;b\"", "Password=\"a;b\""},
      {"Password=\"say \"\"hi\"\"\"", "Password=\"say \"\"hi\"\"\""},
      {"User=a=b", "User ID=\"a=b\""},
      {"protocol=mpssl;ipversion=IVIPV6", "Protocol=mpSSL;IP Version=ivIPv6"},
      {"UseSSL=1;Ignore Server Certificate Validity=True", "Use SSL=True"},
      {"SSLIgnoreServerCertificateConstraints=0", "Ignore Server Certificate Constraints=False"},
      {"Host=h;Database=d", "Data Source=h;Database=d"},
  };
  for (const Case& c : cases) {
    TFakeOwner owner;
    auto builder = TConnectionStringBuilder::Create<TTestBuilder>(owner);
    builder->SetConnectionString(c.text);
    EXPECT_EQ(builder->GetConnectionString(), c.composed) << c.text;
    // The composed text is a fixed point.
    TFakeOwner other;
    auto second = TConnectionStringBuilder::Create<TTestBuilder>(other);
    second->SetConnectionString(c.composed);
    // Compares the stored settings, so the composed text must carry everything that differs from
    // the defaults, including the case where it is empty.
    EXPECT_EQ(other.Snapshot(), owner.Snapshot()) << c.text;
  }
}

TEST(ConnectionString, OwnerValuesOfOtherTypes) {
  TFakeOwner owner;
  auto builder = TConnectionStringBuilder::Create<TTestBuilder>(owner);
  owner.props[25] = Variant::String("3400");        // text on an integer key
  owner.props[1002] = Variant::String("");          // empty text off a text key: skipped
  owner.props[1005] = Variant::QWord(2);            // ordinal of another width
  owner.props[4] = Variant::Word(20);
  owner.props[24] = Variant::Integer(7);            // integer on a text key
  owner.props[1] = Variant::Null();                 // Null adds nothing
  // The keys come out in registration order although they were assigned in another. Ordinal 2
  // becomes "mpPipe", and the numeric text "3400" and the Word 20 are both accepted for integer
  // keys.
  EXPECT_EQ(builder->GetConnectionString(), "Connection Timeout=20;Database=7;Port=3400;Protocol=mpPipe");

  struct Bad {
    int32_t id;
    Variant value;
    std::string message;
  };
  const std::string head = "Internal error\r\nConnection parameter: ";
  // Values that cannot be written for their key. The boolean key rejects the integer 1, although
  // the text "1" is accepted when parsing. Ordinal 7 is one past the last protocol name. An Empty
  // variant is an error, unlike Null, which is left out without complaint.
  for (const Bad& b : std::vector<Bad>{
           {25, Variant::Double(1.5), head + "Port\r\nCould not convert into ordinal value"},
           {1002, Variant::Integer(1), head + "Compress\r\nCould not convert into boolean value"},
           {1005, Variant::Integer(7), head + "Protocol\r\nCould not convert into enumeration"},
           {1005, Variant::Boolean(true), head + "Protocol\r\nCould not convert into enumeration"},
           {24, Variant(), head + "Database\r\nValue can't be Empty"},
           {24, Variant::SharedObject(nullptr), head + "Database\r\nValue can't be Unknown"},
       }) {
    TFakeOwner o;
    auto bld = TConnectionStringBuilder::Create<TTestBuilder>(o);
    // Assigned after the builder exists, because composing asks the owner for its values at the
    // time of the call.
    o.props[b.id] = b.value;
    EXPECT_EQ(ConnStrMessageOf([&] { bld->GetConnectionString(); }), b.message);
  }
}

TEST(ConnectionString, ParametersAreRegisteredOncePerClass) {
  TFakeOwner owner;
  auto a = TConnectionStringBuilder::Create<TTestBuilder>(owner);
  auto b = TConnectionStringBuilder::Create<TTestBuilder>(owner);
  // Compares addresses, not contents: two builders of one class must share a single parameter
  // table.
  EXPECT_EQ(&a->Params(), &b->Params());
  // A registration after construction gives its builder a table of its own.
  class TLate : public TTestBuilder {
   public:
    // Makes registration callable from outside, so that a key can be added once construction is
    // over.
    void Late() { AddParam(3, "Extra", {"Xtra"}, 999, cpInteger, I(1)); }
  };
  auto c = TConnectionStringBuilder::Create<TLate>(owner);
  auto d = TConnectionStringBuilder::Create<TLate>(owner);
  c->Late();
  EXPECT_EQ(c->Params().Count(), 45);
  // The second builder still sees 44 keys, so the late key went into a separate table and not into
  // the shared one.
  EXPECT_EQ(d->Params().Count(), 44);
  EXPECT_NE(c->FindParam("xtra"), nullptr);
  EXPECT_EQ(d->FindParam("xtra"), nullptr);
  // The base class has its own table as well, which a registration in a derived builder must not
  // reach.
  EXPECT_EQ(TConnectionStringBuilder::Create<TTestBuilder>(owner)->Params().Count(), 44);
}

TEST(ConnectionString, RegistrationAndHooks) {
  TFakeOwner owner;
  auto builder = TConnectionStringBuilder::Create<TTestBuilder>(owner);
  EXPECT_EQ(builder->Params().Count(), 44);
  // A second registration of an id replaces the first at its place.
  class TReplacing : public TTestBuilder {
   protected:
    void InitParams() override {
      TTestBuilder::InitParams();
      // Reuses id 25 with another group, name, synonym and default. The base call has to come
      // first, or there would be no earlier entry to replace.
      AddParam(3, "Port Number", {"PortNo"}, 25, cpInteger, I(1));
    }
  };
  auto replaced = TConnectionStringBuilder::Create<TReplacing>(owner);
  ASSERT_EQ(replaced->Params().Count(), 44);
  // Index 7 is where Port was registered. The count stays at 44, so the new entry took that place
  // instead of being appended.
  EXPECT_EQ(replaced->Params()[7]->Name, "Port Number");
  EXPECT_EQ(replaced->FindParam("port"), nullptr);
  // Lookup ignores case and outer blanks and also finds synonyms. The replaced name no longer
  // resolves.
  EXPECT_EQ(replaced->FindParam(" portno "), replaced->Params()[7]);
  // Group 3 comes before group 2 when composing.
  replaced->SetConnectionString("User=u;PortNo=5");
  EXPECT_EQ(replaced->GetConnectionString(), "Port Number=5;User ID=u");

  // Both procedures are required.
  EXPECT_EQ(ConnStrMessageOf([] {
              // The assertion text contains a source line that may change, so only its beginning
              // is compared: rfind with position 0 can match nowhere but at the start.
              TConnectionStringBuilder::Create<TTestBuilder>(nullptr, [](int32_t, const Variant&) {});
            }).rfind("[EAssertionFailed] Assertion failure (ZqConnectionString.cpp, line ", 0),
            0u);

  // The optional hooks: defaults replaced, texts rewritten both ways.
  TFakeOwner o2;
  // The third procedure receives each default by reference and may overwrite it. Here Port gets
  // 4406 in place of 3306, and the other defaults pass through untouched.
  auto hooked = TConnectionStringBuilder::Create<TTestBuilder>(
      [&](int32_t id, Variant& v) { o2.GetParam(id, v); }, [&](int32_t id, const Variant& v) { o2.SetParam(id, v); },
      [](int32_t id, Variant& v) {
        if (id == 25) v = I(4406);
      });
  // The hook is called for other keys too, so it must assign `out` on every path; text it does not
  // rewrite is passed on as it is.
  hooked->TextToValueProc = [](int32_t id, const std::string& text, std::string& out) {
    out = (id == 24 && text == "@") ? "main" : text;
  };
  hooked->ValueToTextProc = [](int32_t id, const std::string& text, std::string& out) {
    out = (id == 24 && text == "main") ? "@" : text;
  };
  hooked->SetConnectionString("Database=@");
  EXPECT_EQ(o2.props[24].ToAnsiString(), "main");
  EXPECT_EQ(o2.props[25].ToInt32(), 4406);  // reset to the replaced default
  // Port is missing from the text although the owner holds 4406, because that is now its default.
  // Once the owner holds the registered 3306, the next check expects it to be written.
  EXPECT_EQ(hooked->GetConnectionString(), "Database=@");
  o2.props[25] = I(3306);
  EXPECT_EQ(hooked->GetConnectionString(), "Database=@;Port=3306");
}

TEST(ConnectionString, AltValuesAndIgnoredParams) {
  class TAlt : public TTestBuilder {
   protected:
    void InitParams() override {
      TTestBuilder::InitParams();
      // Alternative values are left out when composing, just like the default. They may be an
      // array, as here for Port, or a single value, as below for Use Unicode. Both indexes rely on
      // the base registration having run.
      Params()[7]->AltValues = Variant::VariantArray({I(3307), I(3308)});
      Params()[3]->AltValues = B(true);
    }
    bool IsParamIgnored(int32_t propId) override { return propId == 1017; }
  };
  TFakeOwner owner;
  auto builder = TConnectionStringBuilder::Create<TAlt>(owner);
  builder->SetConnectionString("Port=3308;Use Unicode=True;Embedded=True");
  // An ignored parameter's pair is consumed and dropped.
  EXPECT_EQ(owner.props[1017].ToBool(), false);
  EXPECT_EQ(owner.props[25].ToInt32(), 3308);
  // Port holds 3308 and Use Unicode holds True. Neither is the registered default, but both are
  // alternatives, so nothing is written.
  EXPECT_EQ(builder->GetConnectionString(), "");
  owner.props[25] = I(3309);
  owner.props[1017] = B(true);
  // 3309 is neither the default nor an alternative, so it appears. Embedded is now True and still
  // absent, so ignoring applies to composing as well as to parsing.
  EXPECT_EQ(builder->GetConnectionString(), "Port=3309");
}

TEST(ConnectionString, EmptyTextResetsOnlyWhenSomethingIsSet) {
  TFakeOwner owner;
  int sets = 0;
  auto builder = TConnectionStringBuilder::Create<TTestBuilder>(
      [&](int32_t id, Variant& v) { owner.GetParam(id, v); },
      [&](int32_t id, const Variant& v) {
        ++sets;
        owner.SetParam(id, v);
      });
  builder->SetConnectionString("");
  // A fresh owner already composes to the empty text, so applying that text must not call the
  // setter at all.
  EXPECT_EQ(sets, 0);
  builder->SetConnectionString("Port=1");
  sets = 0;
  builder->SetConnectionString("Port=1");  // equal to the composed text
  EXPECT_EQ(sets, 0);
  builder->SetConnectionString("");
  // One reset for each of the 44 keys and no pairs to apply afterwards.
  EXPECT_EQ(sets, 44);
  EXPECT_EQ(owner.Snapshot(), DefaultsSnapshot());
}

TEST(ConnectionString, LinkedBuilder) {
  struct Case {
    std::string text, error, composed;
  };
  // Names are looked up in both builders. When composing, this builder's keys come first and the
  // linked ones follow. Within this builder group 2 precedes group 1, so Autocommit comes before
  // DisablePooling and PoolId whatever the order of the text. In rows with an error the composed
  // column is not used.
  const std::vector<Case> cases = {
      {"TimeKind=UTC", "", "TimeKind=UTC"},
      {"TimeKind=tkutc", "", "TimeKind=UTC"},
      {"TimeKind=nonsense", "", ""},
      {"tk=UTC", "Connection parameter name is unknown: tk", ""},
      {"DSN=;host=h", "", "Data Source=h"},
      {"DSN=;Port=;User=", "Invalid connection parameter or value:\r\n  Port=\r\n'' is not a valid integer value", ""},
      {"DSN=x;host=h", "Connection parameter name is unknown: DSN", ""},
      {"Port=3307;pool_id=3;Autocommit=False;disable_pooling=1",
       "", "Autocommit=False;DisablePooling=True;PoolId=3;Port=3307"},
      {"Autocommit=maybe", "Invalid connection parameter or value:\r\n  Autocommit=maybe\r\n"
                           "'maybe' is not a valid boolean value", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TFakeOwner owner;
    auto builder = TConnectionStringBuilder::Create<TTestLinkedBuilder>(owner);
    ASSERT_NE(builder->LinkedBuilder(), nullptr);
    // Database belongs to the linked builder, so the comparison after an error also proves that
    // the partner's settings are restored.
    builder->SetConnectionString("Database=before");
    auto before = owner.Snapshot();
    if (!c.error.empty()) {
      EXPECT_EQ(ConnStrMessageOf([&] { builder->SetConnectionString(c.text); }), c.error);
      EXPECT_EQ(owner.Snapshot(), before);
    } else {
      builder->SetConnectionString(c.text);
      EXPECT_EQ(builder->GetConnectionString(), c.composed);
    }
  }
  // The linked builder takes the hooks of its partner; freeing it drops
  // its keys.
  TFakeOwner owner;
  auto builder = TConnectionStringBuilder::Create<TTestLinkedBuilder>(owner);
  // Set before the linked class is chosen again. Port is a key of the linked builder, so the "!"
  // in its text shows that the hook reached the new partner.
  builder->ValueToTextProc = [](int32_t, const std::string& t, std::string& out) { out = t + "!"; };
  builder->SetLinkedBuilderClass(TConnectionStringBuilder::ClassOf<TTestBuilder>());
  owner.props[25] = I(1);
  EXPECT_EQ(builder->GetConnectionString(), "Port=1!");
  builder->FreeLinkedBuilder();
  EXPECT_EQ(builder->LinkedBuilder(), nullptr);
  EXPECT_EQ(ConnStrMessageOf([&] { builder->SetConnectionString("Port=2"); }),
            "Connection parameter name is unknown: Port");
}

// A restore that fails as well lets its own error through, without a
// second round of restoring.
TEST(ConnectionString, FailingRestorePropagates) {
  TFakeOwner owner;
  auto builder = TConnectionStringBuilder::Create<TTestBuilder>(owner);
  builder->SetConnectionString("Database=old");
  // Must come after the first text has been applied, which would otherwise be refused itself.
  // "Port=x" then fails, the restore writes "old" again, and that refusal is reported in place of
  // the port error.
  owner.refused.insert("old");
  EXPECT_EQ(ConnStrMessageOf([&] { builder->SetConnectionString("Port=x"); }),
            "Invalid connection parameter or value:\r\n  Database=old\r\nValue old refused");
}

// Values made of letters, blanks, ';', '=' and '"' survive compose -> parse
// -> compose. Values with outer blanks, or with a double quote at both
// ends, are trimmed or unquoted by the parser and are left out.
TEST(ConnectionString, RandomRoundTrips) {
  // A fixed seed gives the same values in every run. The numbers are reduced with '%' because the
  // standard fixes the output of mt19937 but not that of its distributions.
  std::mt19937 rng(20261214);
  // Blanks, ';', '=' and quotes each appear twice, so 8 of the 12 characters are ones that the
  // parser or the quoting treats specially.
  const std::string alphabet = "ab Z9;=\"\" ;=";
  // Ids of text keys only, since arbitrary text would be rejected for the other kinds.
  const std::vector<int32_t> textIds = {1, 2, 24, 65, 68, 78, 81};
  for (int round = 0; round < 400; ++round) {
    TFakeOwner owner;
    auto builder = TConnectionStringBuilder::Create<TTestBuilder>(owner);
    std::map<int32_t, std::string> values;
    for (int32_t id : textIds) {
      std::string v;
      do {
        v.clear();
        // Lengths run from 1 to 12. The lower bound matters because front() and back() in the loop
        // condition are undefined for an empty string.
        size_t len = 1 + rng() % 12;
        for (size_t i = 0; i < len; ++i) v += alphabet[rng() % alphabet.size()];
      } while (v.front() == ' ' || v.back() == ' ' || (v.size() >= 2 && v.front() == '"' && v.back() == '"'));
      values[id] = v;
      // Stored in the owner directly, so the first step under test is composing and not parsing.
      owner.props[id] = Variant::String(v);
    }
    // Gives 0 to 65535, the range of remainders that the owner's port check accepts. The default
    // 3306 may occur and is then left out of the text.
    owner.props[25] = I(static_cast<int32_t>(rng() % 65536));
    const std::string composed = builder->GetConnectionString();

    TFakeOwner other;
    auto parser = TConnectionStringBuilder::Create<TTestBuilder>(other);
    parser->SetConnectionString(composed);
    // Compared key by key before the whole snapshot, so that a failure points at the value that
    // was lost.
    for (int32_t id : textIds) ASSERT_EQ(other.props[id].ToAnsiString(), values[id]) << composed;
    ASSERT_EQ(other.Snapshot(), owner.Snapshot()) << composed;
    ASSERT_EQ(parser->GetConnectionString(), composed);
  }
}

// Every secret key and synonym: messages show "***" in place of the value,
// also in the message appended after the first line, while the composed
// text keeps the value exactly.
TEST(ConnectionString, SecretsAreMaskedInMessages) {
  // `name` is the spelling used in the text, and `canonical` is the registered name that messages
  // and composed text show for it.
  struct Secret {
    const char* name;
    const char* canonical;
    int32_t id;
  };
  const std::vector<Secret> secrets = {
      {"Password", "Password", 2},
      {"PWD", "Password", 2},
      {"SSL Key Password", "SSL Key Password", 73},
      {"SSLKeyPassword", "SSL Key Password", 73},
      {"Http Password", "Http Password", 53},
      {"HttpPassword", "Http Password", 53},
      {"Proxy Password", "Proxy Password", 60},
      {"ProxyPassword", "Proxy Password", 60},
      {"SSH Password", "SSH Password", 78},
      {"SSHPassword", "SSH Password", 78},
      {"SSH Client Key Password", "SSH Client Key Password", 82},
      {"SSH ClientKeyPassword", "SSH Client Key Password", 82},
      {"sshclientkeypassword", "SSH Client Key Password", 82},
      {"Http Token", "Http Token", 54},
      {"HttpToken", "Http Token", 54},
  };
  // Contains ';' and '=', so it has to be quoted in the text, while the owner receives and refuses
  // the bare form. Masking must therefore work on the unquoted value too.
  const std::string secret = "s3;cr=t";
  const std::string quoted = "\"s3;cr=t\"";
  for (const Secret& s : secrets) {
    SCOPED_TRACE(s.name);
    const std::string head = "Invalid connection parameter or value:\r\n  ";
    // Covers both ways an error leaves the builder. A general Exception gets the header with the
    // key name, an EConnectionStringError keeps its own text, and the value must be masked in
    // both.
    for (bool asConnectionStringError : {false, true}) {
      TFakeOwner owner;
      owner.refused.insert(secret);
      owner.refuseAsConnectionStringError = asConnectionStringError;
      auto builder = TConnectionStringBuilder::Create<TTestBuilder>(owner);
      std::string message =
          ConnStrMessageOf([&] { builder->SetConnectionString(std::string(s.name) + "=" + quoted + ";Port=1"); });
      EXPECT_EQ(message, asConnectionStringError ? "Value *** refused"
                                                 : head + s.canonical + "=***\r\nValue *** refused");
    }
    {
      // The pair swallowed as the value of the name before it.
      TFakeOwner owner;
      auto builder = TConnectionStringBuilder::Create<TTestBuilder>(owner);
      // Compress has no '=', so the whole secret pair becomes its value. The message keeps the
      // name as typed and masks what follows '=', both in the pair and in the quoted cause.
      std::string text = std::string("Compress;") + s.name + "=hunter2";
      EXPECT_EQ(ConnStrMessageOf([&] { builder->SetConnectionString(text); }),
                head + "Compress=" + s.name + "=***\r\n'" + s.name + "=***' is not a valid boolean value");
    }
    {
      // A failure while composing.
      TFakeOwner owner;
      auto builder = TConnectionStringBuilder::Create<TTestBuilder>(owner);
      builder->SetConnectionString(std::string(s.name) + "=" + quoted);
      EXPECT_EQ(owner.props[s.id].ToAnsiString(), secret);
      // Composed text has to be usable again, so it carries the real value in quotes. Masking is
      // for messages alone.
      EXPECT_NE(builder->GetConnectionString().find(std::string(s.canonical) + "=" + quoted), std::string::npos);
      // Throws for the secret key only and puts the value into its message, so composing has to
      // mask the text of an exception raised inside a hook.
      builder->ValueToTextProc = [&](int32_t id, const std::string& text, std::string& out) {
        if (id == s.id) throw Exception("cannot write " + text);
        out = text;
      };
      EXPECT_EQ(ConnStrMessageOf([&] { builder->GetConnectionString(); }),
                std::string("Internal error\r\nConnection parameter: ") + s.canonical + "\r\ncannot write ***");
    }
  }
  // A non-secret key keeps its value in the message.
  TFakeOwner owner;
  owner.refused.insert("db1");
  auto builder = TConnectionStringBuilder::Create<TTestBuilder>(owner);
  EXPECT_EQ(ConnStrMessageOf([&] { builder->SetConnectionString("Database=db1"); }),
            "Invalid connection parameter or value:\r\n  Database=db1\r\nValue db1 refused");
  // The whole name has to match: a secret name with a character added is not secret. Case and
  // outer blanks do not matter, as the next check shows.
  EXPECT_FALSE(IsSecretName("Password2"));
  EXPECT_TRUE(IsSecretName(" pwd "));
}

// Higher groups first, text order within a group, this builder before the
// linked one; a reset comes before (linked builder first).
TEST(ConnectionString, ApplyOrder) {
  TFakeOwner owner;
  std::vector<int32_t> log;
  // Off while the builder is created, so that the log holds just the calls made by
  // SetConnectionString.
  bool logging = false;
  auto builder = TConnectionStringBuilder::Create<TTestLinkedBuilder>(
      [&](int32_t id, Variant& v) { owner.GetParam(id, v); },
      [&](int32_t id, const Variant& v) {
        if (logging) log.push_back(id);
        owner.SetParam(id, v);
      });
  logging = true;
  builder->SetConnectionString("Port=3307;pool_id=3;TimeKind=UTC;Host=a;Autocommit=False;Server=b");
  // 44 resets of the linked builder, 4 of this one, and 6 pairs from the text.
  ASSERT_EQ(log.size(), 44u + 4u + 6u);
  EXPECT_EQ(log[0], 1);       // the linked builder's reset
  EXPECT_EQ(log[44], 50003);  // then this builder's, in registration order
  // TimeKind and Autocommit are in group 2 and go first, in text order, and PoolId of group 1
  // follows. Then come the linked keys: Port, and property 3 twice, as Host and Server are both
  // applied and the later one remains.
  EXPECT_EQ(std::vector<int32_t>(log.begin() + 48, log.end()), (std::vector<int32_t>{101, 50002, 50004, 25, 3, 3}));
  EXPECT_EQ(owner.props[3].ToAnsiString(), "b");
}

// A value in double quotes is written as it is only when its inner quotes
// are doubled; one with a lone inner quote is quoted again, so the pairs
// after it are not swallowed.
TEST(ConnectionString, QuotedValuesDoNotSwallowLaterPairs) {
  struct Case {
    std::string value, composed, readBack;
  };
  // "a;b" in quotes is already well formed, so it is written unchanged and reads back without its
  // quotes. For "a"b" the inner quote stands alone, so the whole value is quoted with each quote
  // doubled and reads back exactly. The value of three quotes has one lone inner quote; it doubles
  // to six and gains two outer ones, making eight.
  for (const Case& c : std::vector<Case>{
           {"\"a\"b\"", "Password=\"\"\"a\"\"b\"\"\";Port=3307", "\"a\"b\""},
           {"\"a;b\"", "Password=\"a;b\";Port=3307", "a;b"},
           {"\"a\"\"b\"", "Password=\"a\"\"b\";Port=3307", "a\"b"},
           {"\"\"\"", "Password=\"\"\"\"\"\"\"\";Port=3307", "\"\"\""},
       }) {
    SCOPED_TRACE(c.value);
    TFakeOwner owner;
    auto builder = TConnectionStringBuilder::Create<TTestBuilder>(owner);
    // Set on the owner directly, because the parser would already strip outer quotes from such a
    // value.
    owner.props[2] = Variant::String(c.value);
    owner.props[25] = I(3307);
    EXPECT_EQ(builder->GetConnectionString(), c.composed);
    TFakeOwner other;
    auto parser = TConnectionStringBuilder::Create<TTestBuilder>(other);
    parser->SetConnectionString(c.composed);
    EXPECT_EQ(other.props[2].ToAnsiString(), c.readBack);
    // Port follows Password in the composed text, so its value survives only if the password ended
    // where it should.
    EXPECT_EQ(other.props[25].ToInt32(), 3307);
  }
}
