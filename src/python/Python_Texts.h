// Docstrings of the module (defined in Python_Texts.cpp).
#pragma once

namespace zq {

// Declares the read-only text constants that the rest of the module can pass as documentation for
// its classes, description fields, exceptions and functions. The header holds no text itself: each
// name refers to one definition elsewhere, so including it in many files makes no copies. The
// wrappers' AddMethod, AddMember and AddGetSet take such a text as a string_view, which ends at
// the first zero byte, and store their own heap copy.
extern const char* const kBinaryValue;
extern const char* const kClassBinary;
extern const char* const kClassConnection;
extern const char* const kClassConnectionPool;
extern const char* const kClassCursor;
extern const char* const kClassDbtype;
extern const char* const kClassDescription;
extern const char* const kDescriptionDisplaySize;
extern const char* const kDescriptionInternalSize;
extern const char* const kDescriptionName;
extern const char* const kDescriptionNullOk;
extern const char* const kDescriptionPrecision;
extern const char* const kDescriptionScale;
extern const char* const kDescriptionTypeCode;
extern const char* const kExcDataError;
extern const char* const kExcDatabaseError;
extern const char* const kExcError;
extern const char* const kExcIntegrityError;
extern const char* const kExcInterfaceError;
extern const char* const kExcInternalError;
extern const char* const kExcNotSupportedError;
extern const char* const kExcOperationalError;
extern const char* const kExcProgrammingError;
extern const char* const kExcWarning;
// A text handed to AddMethod must not be null, because building a string_view from a null pointer
// is undefined.
extern const char* const kFuncBinary;
extern const char* const kFuncDate;
extern const char* const kFuncDateFromTicks;
extern const char* const kFuncTime;
extern const char* const kFuncTimeFromTicks;
extern const char* const kFuncTimestamp;
extern const char* const kFuncTimestampFromTicks;
extern const char* const kFuncAddtypecast;
extern const char* const kFuncAutocommit;
extern const char* const kFuncCleartypecast;
extern const char* const kFuncClose;
extern const char* const kFuncCommit;
extern const char* const kFuncConnect;
extern const char* const kFuncConnectstring;
extern const char* const kFuncCursor;
extern const char* const kFuncRollback;
extern const char* const kModuleDescription;

}  // namespace zq
