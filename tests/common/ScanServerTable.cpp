/*
 * Scans all texts first, prepares the rewritten ones in a single batch, then compares scan and
 * server answer by index, so prepare must keep the order.
 */
#include "common/ScanServerTable.h"

#include <gtest/gtest.h>

namespace zqtest {

bool ReturnsRows(int statementType) { return statementType == 2 || statementType == 3 || statementType == 13; }

void CheckScansAgainstServer(const std::vector<ScanServerCase>& cases, const ScanFn& scan, const PrepareFn& prepare) {
  std::vector<ScanOutcome> outcomes;
  std::vector<std::string> sqls;
  for (const ScanServerCase& c : cases) {
    outcomes.push_back(scan(c.text));
    sqls.push_back(outcomes.back().sql);
  }
  const std::vector<ServerPrepare> answers = prepare(sqls);
  // On a mismatch this returns from the function, so the loop cannot index past the answers.
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const ScanServerCase& c = cases[i];
    SCOPED_TRACE(std::string(c.text) + "\n  sent as: " + outcomes[i].sql);
    EXPECT_EQ(outcomes[i].type, c.type);
    EXPECT_TRUE(answers[i].ok) << answers[i].error;
    // The counts mean nothing for a refused text.
    if (!answers[i].ok) continue;
    EXPECT_EQ(answers[i].params, outcomes[i].params);
    EXPECT_EQ(answers[i].fields > 0, ReturnsRows(c.type)) << answers[i].fields;
  }
}

}  // namespace zqtest
