// Secure library's error-code table: every code but seSuccess has a text,
// selected texts are exact (spelling and control characters included), and
// the resource-name lookup follows the naming rule with its one exception.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "support/JxConsts.h"

using namespace zq;

TEST(JxConsts, EveryCodeButSuccessHasText) {
  EXPECT_EQ(JxErrorMessage(seSuccess), "");
  // Starts at 1 because seSuccess has no text. The index is printed so that a code lacking its
  // text can be found.
  for (int i = 1; i < JxErrorCodeCount; ++i)
    EXPECT_FALSE(JxErrorMessage(static_cast<TJxErrorCode>(i)).empty()) << i;
  // Pins the numbering: the highest code is 301 and the count is one more, so an inserted or
  // removed code shows up here.
  EXPECT_EQ(static_cast<int>(sePropertyNotDefined), 301);
  EXPECT_EQ(JxErrorCodeCount, 302);
  // 302 is the first value past the table, and the lookup must answer it with empty text.
  EXPECT_EQ(JxErrorMessage(static_cast<TJxErrorCode>(302)), "");
  EXPECT_EQ(JxErrorCodeName(static_cast<TJxErrorCode>(999)), "");
}

TEST(JxConsts, ExactTexts) {
  struct Case {
    TJxErrorCode code;
    // Holds the number apart from the enumerator, so that renumbering a code fails even when its
    // name and text still match.
    int value;
    const char* name;
    const char* text;
  };
  // The texts are compared as stored, with placeholders unfilled. Odd spellings, the trailing
  // space in "Authentication failed " and the line breaks are part of what is expected, so they
  // must not be tidied here alone.
  const Case cases[] = {
      {seInternalError, 1, "seInternalError", "Internal Error"},
      {seInvalidInputArg, 3, "seInvalidInputArg", "Invalid input argument: %s"},
      {seInvalidObjectClass, 5, "seInvalidObjectClass", "Invalid object class: %s expected instead of %s"},
      {seAuthenticationFailed, 37, "seAuthenticationFailed", "Authentication failed "},
      {seClientE_OutOfRange, 58, "seClientE_OutOfRange", "Client kex \"e\" is out of range"},
      {seConnectionClosedWithMessage, 95, "seConnectionClosedWithMessage",
       "Connection was closed by the other side with message: \r\n%s"},
      {seHashVerificationNotCorrespond, 98, "seHashVerificationNotCorrespond",
       "The computed hash verification does not correspond to the recieved"},
      {seErrorPublicKeyLength, 112, "seErrorPublicKeyLength", "The pulic key length should be at least 1024 bits"},
      {seSesionTicketTimeExpired, 139, "seSesionTicketTimeExpired", "Sesion ticket time expired"},
      {seInvalidBigIntegerRadix, 151, "seInvalidBigIntegerRadix", "Radix must be in following range: [2..36]"},
      {seCertStorageCannotBeChanged, 209, "seCertStorageCannotBeChanged", "Ceritificate's storage cannot be changed"},
      {seUnknownAlgorithm, 216, "seUnknownAlgorithm", "Unknown algorithm %s"},
      {sewNAFError, 220, "sewNAFError", "Error on Non-Adjacent Form comptuting"},
      {seLexemNotFound, 241, "seLexemNotFound", "Lexem '%s' not found"},
      {sePositionChanged, 286, "sePositionChanged", "Position was be changed in another thread"},
      {sePropertyNotDefined, 301, "sePropertyNotDefined", "The %s property is not defined"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.code), c.value) << c.name;
    EXPECT_EQ(JxErrorCodeName(c.code), c.name);
    EXPECT_EQ(JxErrorMessage(c.code), c.text) << c.name;
  }
}

TEST(JxConsts, ResourceNames) {
  EXPECT_EQ(JxConstText("jxconsts.sinternalerror"), "Internal Error");
  // The "jxconsts." prefix may be left out.
  EXPECT_EQ(JxConstText("scliente_outofrange"), "Client kex \"e\" is out of range");
  // This is the exception to the naming rule: the text is found under a name ending in "s", and
  // the regular name on the next line gives empty text.
  EXPECT_EQ(JxConstText("jxconsts.sunknownalgorithms"), "Unknown algorithm %s");
  EXPECT_EQ(JxConstText("sunknownalgorithm"), "");
  EXPECT_EQ(JxConstText("ssuccess"), "");
  EXPECT_EQ(JxConstText("jxconsts.snotimers"), "Not enough timers available");
  // Letter case does not matter in the lookup.
  EXPECT_EQ(JxConstText("SAsyncEventProcessorNotStarted"), "Async event processor must be started");
  EXPECT_EQ(JxConstText("jxconsts.swnaferror"), "Error on Non-Adjacent Form comptuting");
  EXPECT_EQ(JxConstText("nosuchstring"), "");
  // Every code's text is reachable by its resource name.
  for (int i = 1; i < JxErrorCodeCount; ++i) {
    auto code = static_cast<TJxErrorCode>(i);
    // Its regular name finds nothing, so the comparison below would fail for it.
    if (code == seUnknownAlgorithm) continue;
    std::string name = "s";
    // Drops the leading "se" and lowers the rest after an "s": seInternalError becomes
    // "sinternalerror", and sewNAFError becomes "swnaferror".
    for (char ch : JxErrorCodeName(code).substr(2)) name += static_cast<char>(std::tolower(ch));
    EXPECT_EQ(JxConstText(name), JxErrorMessage(code)) << name;
  }
}

TEST(JxConsts, FurtherTexts) {
  EXPECT_EQ(SListIndexError, "List index out of bounds (%d)");
  // The order and types of the placeholders matter to code that fills them in: here a string comes
  // first, then two integers.
  EXPECT_EQ(SInvalidKeySize, "Length from Encryption key is invalid.\r\nKeysize for %s must be %d-%d bytes");
  EXPECT_EQ(SInternalErrorInvalidValue, "Internal error in %s.\r\nInvalid %s: %s");
  EXPECT_EQ(SObjNameNotFound, "%s \"%s\" not found");
  EXPECT_EQ(SFunctionMustBeOverriden, "The %s function must be overriden");
  EXPECT_EQ(SWritingTimedOut, "The writing timed out after %d milliseconds");
}
