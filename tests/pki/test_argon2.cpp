// Argon2 against the RFC 9106 test vectors and the argon2 command (Debian
// package argon2), the parameter checks in their order, the rounding of the
// memory size and the ceilings applied before anything is allocated.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "common/Vectors.h"
#include "pki/JxArgon2.h"
#include "support/CLRClasses.h"

using namespace zq;
using namespace zqtest;

namespace {

std::unique_ptr<TArgon2> Make(const std::string& variant, int32_t length) {
  if (variant == "d") return std::make_unique<TArgon2d>(length);
  if (variant == "i") return std::make_unique<TArgon2i>(length);
  return std::make_unique<TArgon2id>(length);
}

std::string MessageOf(TArgon2& a) {
  try {
    TBytes out;
    a.Hash("password", out);
  } catch (const InvalidOperationException& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(Argon2, Rfc9106Vectors) {
  const json v = LoadVectors("kdf/rfc9106_argon2.json");
  for (const auto& c : v.at("cases")) {
    auto a = Make(c.at("variant"), c.at("length"));
    a->Salt = BytesField(c, "salt");
    a->SetSecret(BytesField(c, "secret"));
    a->SetAssociatedData(BytesField(c, "ad"));
    a->MemorySize = c.at("memory_kib");
    a->Iterations = c.at("iterations");
    a->DegreeOfParallelism = c.at("lanes");
    TBytes tag;
    a->HashBytes(BytesField(c, "password"), tag);
    EXPECT_EQ(ToHex(tag), c.at("tag").get<std::string>()) << "Argon2" << c.at("variant");
  }
}

// Without secret and associated data, as the key files use it: the tags of
// the argon2 command for every variant, several lanes, odd memory sizes
// (rounded down) and output lengths on both sides of 64 bytes.
TEST(Argon2, ArgonCommandTags) {
  const json v = LoadVectors("kdf/argon2_cli.json");
  for (const auto& c : v.at("argon2_cli")) {
    auto a = Make(c.at("variant"), c.at("length"));
    a->Salt = BytesField(c, "salt");
    a->MemorySize = c.at("memory_kib");
    a->Iterations = c.at("iterations");
    a->DegreeOfParallelism = c.at("lanes");
    const TBytes pw = BytesField(c, "password");
    TBytes tag;
    a->Hash(std::string(pw.begin(), pw.end()), tag);
    EXPECT_EQ(ToHex(tag), c.at("tag").get<std::string>())
        << "Argon2" << c.at("variant") << " m=" << c.at("memory_kib") << " p=" << c.at("lanes");
  }
}

TEST(Argon2, ParameterChecksAndRounding) {
  struct Case {
    int32_t length, iterations, memory, lanes;
    const char* message;
  };
  const Case cases[] = {
      {1025, 0, 0, 0, "Current implementation of Argon2 only supports generating up to 1024 bytes"},
      {32, 0, 0, 0, "Cannot perform an Argon2 Hash with out at least 1 iteration"},
      {32, 1, 3, 0, "Argon2 requires a minimum of 4kB of memory (MemorySize >= 4)"},
      {32, 1, 8, 0, "Argon2 requires at least 1 thread (DegreeOfParallelism)"},
      {32, 1, 7, 2, "Memory should be enough to provide at least 4 blocks per DegreeOfParallelism"},
  };
  for (const Case& c : cases) {
    TArgon2id a(c.length);
    a.Iterations = c.iterations;
    a.MemorySize = c.memory;
    a.DegreeOfParallelism = c.lanes;
    EXPECT_EQ(MessageOf(a), c.message);
  }
  TArgon2i a(32);
  a.Salt = TBytes(16, 1);
  a.Iterations = 1;
  a.MemorySize = 10;
  a.DegreeOfParallelism = 2;
  EXPECT_EQ(MessageOf(a), "");
  EXPECT_EQ(a.MemorySize, 8);  // two lanes of four blocks
}

// Parameters beyond the ceilings are refused before any memory is taken
// (a 2^31 KiB request would otherwise try to allocate 2 TiB).
TEST(Argon2, LimitsRefusedBeforeAllocation) {
  struct Case {
    int32_t iterations, memory, lanes;
  };
  const Case cases[] = {
      {1, TArgon2Limits::MaxMemorySizeKiB + 4, 1},
      {1, INT32_MAX, 1},
      {TArgon2Limits::MaxIterations + 1, 64, 1},
      {1, 1024, TArgon2Limits::MaxDegreeOfParallelism + 1},
  };
  for (const Case& c : cases) {
    TArgon2d a(32);
    a.Iterations = c.iterations;
    a.MemorySize = c.memory;
    a.DegreeOfParallelism = c.lanes;
    EXPECT_NE(MessageOf(a).find("beyond the limits"), std::string::npos) << c.memory;
  }
}
