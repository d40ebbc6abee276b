// The arguments of addtypecast: the rules one call adds (by database type
// code or column name, with the data type and size), and its errors with
// their exact classes and messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PythonTestUtil.h"
#include "memdata/MemData.h"
#include "python/Python_Description.h"
#include "python/Python_Types.h"
#include "typemap/MyDataTypeMap.h"

namespace zq {
namespace {

// Records the rules instead of storing them.
class RecordingDbObject : public TPythonDbObject {
 public:
  struct Rule {
    int dbType;
    std::string column;
    int dataType;
    int size;
    bool operator==(const Rule&) const = default;
  };
  void AddTypeCast(int dbType, int dataType, int size) override {
    if (failOn == dbType) throw EZqError(1234, "cannot add the rule");
    rules.push_back({dbType, "", dataType, size});
  }
  void AddColumnTypeCast(const std::string& column, int dataType, int size) override {
    rules.push_back({0, column, dataType, size});
  }
  void ClearTypeCast() override { rules.clear(); }

  std::vector<Rule> rules;
  int failOn = -1;
};

using Rule = RecordingDbObject::Rule;

// Calls the parser with the tuple an expression gives: the rules added and
// the Python error, if any.
std::pair<std::vector<Rule>, std::pair<std::string, std::string>> Parse(const std::string& args,
                                                                        int failOn = -1) {
  RecordingDbObject object;
  object.failOn = failOn;
  TPyRef tuple = Eval(args);
  EXPECT_TRUE(tuple && PyTuple_Check(tuple.Get())) << args;
  TPyRef result(object.ParseTypeCastArgs(tuple.Get()));
  std::pair<std::string, std::string> error;
  if (!result) {
    error = TakeError();
  } else {
    EXPECT_EQ(result.Get(), Py_None);
  }
  return {object.rules, error};
}

TEST(PythonTypeCast, RulesAdded) {
  const std::pair<std::string, std::pair<std::string, std::string>> none;
  const struct {
    const char* args;
    std::vector<Rule> rules;
  } cases[] = {
      {"(216, str)", {{216, "", dtString, -1}}},
      {"(216, 20)", {{216, "", dtString, 20}}},
      {"(216 + 65536, int)", {{216, "", dtInt64, -1}}},
      {"('price', float)", {{0, "price", dtFloat, -1}}},
      {"('when', datetime.time)", {{0, "when", dtTimeStampTime, -1}}},
      {"('d', decimal.Decimal)", {{0, "d", dtFMTBCD, -1}}},
      {"('b', mysql.binary)", {{0, "b", dtBlob, -1}}},
      {"(mysql.DATETIME, str)",
       {{218, "", dtString, -1}, {215, "", dtString, -1}, {216, "", dtString, -1}, {217, "", dtString, -1}}},
      {"({'a': int, 'b': 10},)", {{0, "a", dtInt64, -1}, {0, "b", dtString, 10}}},
      {"({'a': bytes}, 'ignored')", {{0, "a", dtBytes, -1}}},
      {"([220, 'x'], bool)", {{220, "", dtBool, -1}, {0, "x", dtBool, -1}}},
  };
  for (const auto& c : cases) {
    auto [rules, error] = Parse(c.args);
    EXPECT_EQ(error, none.second) << c.args;
    EXPECT_EQ(rules, c.rules) << c.args;
  }

  // A description stands for its column's type code, inside a sequence.
  TPyRef column = Eval("description()");
  reinterpret_cast<TPyDescriptionRec*>(column.Get())->TypeCode = 216;
  TPyRef args(Py_BuildValue("((O),O)", column.Get(), reinterpret_cast<PyObject*>(&PyUnicode_Type)));
  RecordingDbObject object;
  TPyRef result(object.ParseTypeCastArgs(args.Get()));
  ASSERT_TRUE(result);
  EXPECT_EQ(object.rules, (std::vector<Rule>{{216, "", dtString, -1}}));
}

TEST(PythonTypeCast, Errors) {
  const struct {
    const char* args;
    const char* className;
    const char* message;
    size_t rulesBefore;
  } cases[] = {
      {"()", "ProgrammingError", "incorrect number of arguments", 0},
      {"(1, 2, 3)", "ProgrammingError", "incorrect number of arguments", 0},
      {"(216,)", "ProgrammingError", "invalid python type", 0},
      {"(216, None)", "ProgrammingError", "invalid python type", 0},
      {"(216, object)", "ProgrammingError", "invalid python type", 0},
      {"(216, 1.5)", "ProgrammingError", "invalid python type", 0},
      {"({'a': object},)", "ProgrammingError", "invalid python type", 0},
      {"(999, str)", "ProgrammingError", "invalid database type", 0},
      {"(1.5, str)", "ProgrammingError", "incorrect argument type", 0},
      {"(None, str)", "ProgrammingError", "incorrect argument type", 0},
      {"(int, str)", "ProgrammingError", "incorrect argument type", 0},
      {"(description(), str)", "ProgrammingError", "incorrect argument type", 0},
      {"((description(),), str)", "ProgrammingError", "invalid database type", 0},
      // Rules added before a failure stay.
      {"((216, 'x', 1.5), str)", "ProgrammingError", "incorrect argument type", 2},
      {"({'a': int, 'b': None},)", "ProgrammingError", "invalid python type", 1},
  };
  for (const auto& c : cases) {
    auto [rules, error] = Parse(c.args);
    EXPECT_EQ(error, std::make_pair(std::string(c.className), std::string(c.message))) << c.args;
    EXPECT_EQ(rules.size(), c.rulesBefore) << c.args;
  }
  // A failure of the owner is raised as OperationalError (the MySQL
  // module's variant), with the error number.
  auto [rules, error] = Parse("([215, 216], str)", 216);
  EXPECT_EQ(rules.size(), 1u);
  EXPECT_EQ(error, std::make_pair(std::string("MyOperationalError"), std::string("cannot add the rule")));
}

// The rules a type cast stores in map rules, and the database types they
// refuse.
TEST(PythonTypeCast, MapRules) {
  TMyMapRules rules;
  AddTypeCastRule(rules, 216, dtString, 20);
  AddColumnTypeCastRule(rules, "price", dtFloat, -1);
  ASSERT_EQ(rules.Count(), 2);
  const TZqMapRule& byType = *rules[0];
  EXPECT_EQ(byType.FieldName, "");
  EXPECT_EQ(byType.DBType, 216);
  EXPECT_EQ(byType.FieldType, dtString);
  EXPECT_EQ(byType.FieldLength, 20);
  EXPECT_EQ(byType.FieldScale, -1);
  EXPECT_TRUE(byType.IgnoreErrors);
  EXPECT_EQ(byType.DBLengthMin, -1);
  EXPECT_EQ(byType.DBScaleMax, -1);
  EXPECT_EQ(rules.FindRuleByDBType(216, 10, 0), &byType);
  const TZqMapRule& byName = *rules[1];
  EXPECT_EQ(byName.FieldName, "price");
  EXPECT_EQ(byName.DBType, 0);
  EXPECT_EQ(byName.FieldType, dtFloat);
  EXPECT_EQ(rules.FindRuleByFieldName("PRICE", 0, -1, -1), &byName);
  // A code the registry does not know is refused by the rules themselves.
  EXPECT_THROW(AddTypeCastRule(rules, 999, dtString, -1), EInvalidDBTypeMapping);
  EXPECT_EQ(rules.Count(), 2);
}

}  // namespace
}  // namespace zq
