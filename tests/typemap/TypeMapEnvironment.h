// Starts the data-type map once for the test binary, in the order the
// module uses: the generic unit, then the MySQL unit.
#pragma once

#include <gtest/gtest.h>

#include "typemap/MyDataTypeMap.h"
#include "typemap/ZqDataTypeMap.h"

namespace zqtest {

class TypeMapEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    zq::InitDataTypeMap();
    zq::InitMyDataTypeMap();
  }
  void TearDown() override {
    zq::FinalizeMyDataTypeMap();
    zq::FinalizeDataTypeMap();
  }
};

}  // namespace zqtest
