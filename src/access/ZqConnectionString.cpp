// Connection-string registry, parser, applier and composer.
#include "access/ZqConnectionString.h"

#include "access/ZqSQLInfo.h"
#include "support/ConvertError.h"
#include "support/NumText.h"

#include <climits>
#include <mutex>
#include <typeinfo>
#include <utility>
#include "support/ProcessLocks.h"

namespace zq {

namespace {

// Message texts of this unit.
constexpr const char* kInvalidConnectParamValue = "Invalid connection parameter or value:\r\n  %s=%s";
constexpr const char* kConnectParamInternalError = "Internal error\r\nConnection parameter: %s";
constexpr const char* kParamNameMissing = "Connection parameter name missing";
constexpr const char* kParamAddedTwice = "Connection parameter can't be added twice: %s";
constexpr const char* kParamNameUnknown = "Connection parameter name is unknown: %s";
// These conversion texts name no parameter: the converters raise them as plain exceptions, and
// RaiseWrapped puts a head line with the parameter's name in front when the failure happens while
// applying or composing.
constexpr const char* kValueEmpty = "Value can't be Empty";
constexpr const char* kValueNull = "Value can't be Null";
constexpr const char* kValueUnknown = "Value can't be Unknown";
constexpr const char* kNoOrdinal = "Could not convert into ordinal value";
constexpr const char* kNoBoolean = "Could not convert into boolean value";
constexpr const char* kNoEnumeration = "Could not convert into enumeration";
constexpr const char* kUnknownParamType = "Unknown parameter type";
// A fixed mask, so a message does not even show how long the secret is.
constexpr const char* kSecretMask = "***";

// Names and synonyms whose values are secrets.
constexpr const char* kSecretNames[] = {
    "Password",         "PWD",
    "SSL Key Password", "SSLKeyPassword",
    "Http Password",    "HttpPassword",
    "Proxy Password",   "ProxyPassword",
    "SSH Password",     "SSHPassword",
    "SSH Client Key Password", "SSH ClientKeyPassword", "SSHClientKeyPassword",
    "Http Token",       "HttpToken",
};

// Bytes outside a-z, including those of multi-byte characters, pass unchanged, so the result does
// not depend on the locale.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = UpperAscii(c);
  return r;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not scanned again. Masking a value "*" as "***" would otherwise loop forever.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position, so without this check the loop would keep
  // inserting and not end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Canonical text of the lexemes of a connection string: '"' starts a
// quoted lexeme that runs to the next '"' (or to the end); ';' and '=' are
// symbols; everything else is plain text.
class TConnectionStringScanner {
 public:
  enum Kind { lxEnd, lxSemicolon, lxEqual, lxText };

  // The scanner keeps a view, not a copy: the scanned string must outlive both the scanner and the
  // lexemes it hands out.
  explicit TConnectionStringScanner(std::string_view text) : text_(text) {}

  // One call yields one lexeme, and neighbouring text lexemes are left for the caller to join. The
  // input a"b;c"d comes out as a, then "b;c" with its quotes, then d; the ';' inside the quotes is
  // not reported as a symbol.
  Kind Next(std::string_view& lexeme) {
    if (pos_ >= text_.size()) {
      lexeme = {};
      return lxEnd;
    }
    size_t start = pos_;
    char c = text_[pos_];
    if (c == ';' || c == '=') {
      ++pos_;
      lexeme = text_.substr(start, 1);
      return c == ';' ? lxSemicolon : lxEqual;
    }
    if (c == '"') {
      // A doubled quote needs no special case: "a""b" is read as the two lexemes "a" and "b",
      // quotes included, and joining them gives back the original text for Unquote to reduce.
      size_t close = text_.find('"', pos_ + 1);
      pos_ = close == std::string_view::npos ? text_.size() : close + 1;
    } else {
      while (pos_ < text_.size() && text_[pos_] != ';' && text_[pos_] != '=' && text_[pos_] != '"') ++pos_;
    }
    lexeme = text_.substr(start, pos_ - start);
    return lxText;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

// --- enumerations and parameters -------------------------------------------

int TEnumTypeInfo::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < Values.size(); ++i)
    if (SameTextAscii(Values[i], name)) return static_cast<int>(i);
  return -1;
}

bool TConnectionStringParam::Matches(std::string_view upperName) const {
  if (UpperName == upperName) return true;
  for (const std::string& s : UpperSynonyms)
    if (s == upperName) return true;
  return false;
}

bool IsSecretName(std::string_view name) {
  std::string trimmed = TrimBlanks(name);
  for (const char* s : kSecretNames)
    if (SameTextAscii(trimmed, s)) return true;
  return false;
}

// Goes by the parameter's type, not the variant's. For the integer, boolean and enumeration types
// a string passes through as it is, without a check that it spells such a value; ParamTextToValue
// does the converting when the text is read back.
std::string ParamValueToText(const TConnectionStringParam& param, const Variant& value) {
  if (value.IsEmpty()) throw Exception(kValueEmpty);
  if (value.IsNull()) throw Exception(kValueNull);
  // The mask drops the flag bits, so the interface types are also recognised when a flag is
  // combined with them.
  uint16_t base = value.VType() & varTypeMask;
  if (base == varUnknown || base == varDispatch) throw Exception(kValueUnknown);
  switch (param.DataType) {
    case cpInteger:
      if (value.IsStringType()) return value.ToAnsiString();
      // Must come before the general integer case: read as signed, a value above
      // 9223372036854775807 would come out negative.
      if (value.VType() == varQWord) return UIntToStr(value.RawQWord());
      if (value.IsIntegerType()) return IntToStr(value.RawInt());
      // A Boolean counts as -1 / 0, as variant numbers do.
      if (value.VType() == varBoolean) return value.RawInt() ? "-1" : "0";
      throw Exception(kNoOrdinal);
    case cpBoolean:
      if (value.IsStringType()) return value.ToAnsiString();
      if (value.VType() == varBoolean) return BoolToStr(value.RawInt() != 0);
      throw Exception(kNoBoolean);
    case cpString:
      return VarToStr(value);
    case cpEnumeration: {
      if (value.IsStringType()) return value.ToAnsiString();
      if (!value.IsIntegerType() || !param.EnumTypeInfo) throw Exception(kNoEnumeration);
      size_t count = param.EnumTypeInfo->Values.size();
      // An unsigned 64-bit value is compared unsigned. For the others the sign is tested before
      // the cast, because -1 cast to unsigned would become a huge number instead of being
      // recognised as negative.
      bool inRange = value.VType() == varQWord ? value.RawQWord() < count
                                               : value.RawInt() >= 0 && static_cast<uint64_t>(value.RawInt()) < count;
      if (!inRange) throw Exception(kNoEnumeration);
      std::string name = param.EnumTypeInfo->Values[static_cast<size_t>(value.RawInt())];
      // The prefix is cut off for the text form: with prefix "pr", a value named "prTCP" is
      // written as "TCP". ParamTextToValue puts the prefix back when it looks the text up.
      if (!param.EnumPrefix.empty() && name.compare(0, param.EnumPrefix.size(), param.EnumPrefix) == 0)
        name.erase(0, param.EnumPrefix.size());
      return name;
    }
    default:
      throw Exception(kUnknownParamType);
  }
}

Variant ParamTextToValue(const TConnectionStringParam& param, const std::string& text) {
  switch (param.DataType) {
    case cpInteger: {
      return Variant::Integer(StrToInt(text));
    }
    case cpBoolean: {
      return Variant::Boolean(StrToBool(text));
    }
    case cpString:
      return Variant::String(text);
    case cpEnumeration: {
      int index = -1;
      if (param.EnumTypeInfo) {
        // The full name is tried first and the prefixed one second, so with prefix "pr" both
        // "prTCP" and "TCP" give the same ordinal.
        index = param.EnumTypeInfo->IndexOf(text);
        if (index < 0 && !param.EnumPrefix.empty()) index = param.EnumTypeInfo->IndexOf(param.EnumPrefix + text);
      }
      // Text that names no value does not raise here; it gives the registered default, without
      // asking GetDefaultProc. A builder that wants an error has to call CheckEnumerationText
      // itself.
      if (index < 0) return param.DefaultValue;
      return Variant::Integer(index);
    }
    default:
      throw Exception(kUnknownParamType);
  }
}

// Accepts the same two spellings as ParamTextToValue, with and without the prefix; the two lookups
// must stay in step, or a text could pass here and still turn into the default there.
void CheckEnumerationText(const TConnectionStringParam& param, const std::string& text) {
  if (param.DataType != cpEnumeration || !param.EnumTypeInfo || text.empty()) return;
  if (param.EnumTypeInfo->IndexOf(text) >= 0) return;
  if (!param.EnumPrefix.empty() && param.EnumTypeInfo->IndexOf(param.EnumPrefix + text) >= 0) return;
  throw Exception(Format("Invalid value for %s: %s", {param.Name, text}));
}

// --- TConnectionStringBuilder ----------------------------------------------

TConnectionStringBuilder::~TConnectionStringBuilder() { FreeLinkedBuilder(); }

namespace {

// The parameter table of each builder class, registered by its first
// builder; kept to the end of the process.
using TParamTable = std::shared_ptr<TZqObjectList<TConnectionStringParam>>;
// Allocated once and not deleted, so the mutex stays usable for code that runs during the
// destruction of static objects.
std::mutex& ParamTablesLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
// Keyed by the builder's dynamic type. Access goes under ParamTablesLock.
std::vector<std::pair<const std::type_info*, TParamTable>>& ParamTables() {
  static auto* tables = new std::vector<std::pair<const std::type_info*, TParamTable>>;
  return *tables;
}
const TProcessLockEntry kParamTablesLockEntry(ParamTablesLock(), TProcessLockRank::ConnectionStringParams);
ZQ_MAKE_AT_LOAD(kParamTablesMade, ParamTables());

}  // namespace

// Relies on typeid(*this) naming the final class, which holds because Create calls this on a
// finished object; called from a base constructor it would name the base and pick the wrong table.
void TConnectionStringBuilder::Construct(TGetPropProc getProc, TSetPropProc setProc) {
  // Registering takes a few hundred allocations per builder, and every
  // connection makes builders: a class registers once.
  const std::type_info& type = typeid(*this);
  TParamTable shared;
  {
    std::lock_guard<std::mutex> guard(ParamTablesLock());
    // The type_info objects are compared by value, not by address, since one type may have more
    // than one such object in a process.
    for (const auto& [t, table] : ParamTables())
      if (*t == type) shared = table;
  }
  if (shared) {
    params_ = std::move(shared);
    paramsShared_ = true;
  } else {
    // Runs without the lock held: std::mutex is not recursive, so an InitParams that constructed
    // another builder would deadlock. The AddParam calls fill this builder's own fresh table,
    // which is still unshared at this point.
    InitParams();
    std::lock_guard<std::mutex> guard(ParamTablesLock());
    // From here the table belongs to the whole class. Setting paramsShared_ on this builder too
    // makes a later AddParam copy the table rather than change it under the other builders.
    ParamTables().emplace_back(&type, params_);
    paramsShared_ = true;
  }
  if (!getProc || !setProc)
    throw EAssertionFailed(Format("Assertion failure (%s, line %d)", {"ZqConnectionString.cpp", __LINE__}));
  GetPropProc = std::move(getProc);
  SetPropProc = std::move(setProc);
}

// Upper-cased names are stored once here so that lookups need not convert them again. The returned
// pointer refers to an object owned by the parameter table and must not be deleted by the caller.
TConnectionStringParam* TConnectionStringBuilder::AddParam(uint8_t code, std::string name,
                                                           std::vector<std::string> synonyms, int32_t propId,
                                                           uint16_t dataType, const Variant& defaultValue,
                                                           const TEnumTypeInfo* enumTypeInfo, std::string enumPrefix) {
  auto param = std::make_unique<TConnectionStringParam>();
  param->Code = code;
  param->UpperName = UpperCase(name);
  param->Secret = IsSecretName(name);
  for (const std::string& s : synonyms) {
    param->UpperSynonyms.push_back(UpperCase(s));
    // One secret synonym is enough to make the parameter secret, whichever spelling the connection
    // string later uses.
    param->Secret = param->Secret || IsSecretName(s);
  }
  param->Name = std::move(name);
  param->Synonyms = std::move(synonyms);
  param->PropId = propId;
  param->DataType = dataType;
  param->DefaultValue = defaultValue;
  param->EnumTypeInfo = enumTypeInfo;
  param->EnumPrefix = std::move(enumPrefix);
  TConnectionStringParam* raw = param.get();
  // Copy on write: each parameter is duplicated, so changes to the new table do not reach other
  // builders. Pointers obtained earlier from FindParam still refer to the shared table, not to
  // this copy.
  if (paramsShared_) {
    // Registered after construction: this builder gets a table of its own.
    auto own = std::make_shared<TZqObjectList<TConnectionStringParam>>();
    for (const TConnectionStringParam* p : *params_) own->Add(std::make_unique<TConnectionStringParam>(*p));
    params_ = std::move(own);
    paramsShared_ = false;
  }
  // PropId is the identity of a parameter. Replacing in place lets a derived class redefine an
  // inherited parameter while keeping its position, which decides the order within its group in
  // the composed text.
  for (int i = 0; i < params_->Count(); ++i)
    if ((*params_)[i]->PropId == propId) {
      params_->SetItem(i, std::move(param));
      return raw;
    }
  params_->Add(std::move(param));
  return raw;
}

// When two parameters share a name or synonym, the one registered first is returned, whatever its
// group code.
TConnectionStringParam* TConnectionStringBuilder::FindParam(std::string_view name) const {
  std::string upper = UpperCase(TrimBlanks(name));
  for (TConnectionStringParam* p : *params_)
    if (p->Matches(upper)) return p;
  return nullptr;
}

// Hook for derived classes. An ignored parameter is still recognised: ApplyList consumes its pair
// without setting the property, and resetting and composing skip it.
bool TConnectionStringBuilder::IsParamIgnored(int32_t) { return false; }

void TConnectionStringBuilder::GetParamValue(const TConnectionStringParam& param, Variant& value) {
  GetPropProc(param.PropId, value);
}

void TConnectionStringBuilder::SetParamValue(const TConnectionStringParam& param, const Variant& value) {
  SetPropProc(param.PropId, value);
}

// The typed conversion comes first and the hook then rewrites its text. The hook has to fill its
// output even when it changes nothing, because converted starts empty and replaces the text in any
// case.
void TConnectionStringBuilder::ValueToText(const TConnectionStringParam& param, const Variant& value,
                                           std::string& text) {
  text = ParamValueToText(param, value);
  if (ValueToTextProc) {
    std::string converted;
    ValueToTextProc(param.PropId, text, converted);
    text = std::move(converted);
  }
}

// Mirror image of ValueToText: the hook sees the raw text first, and the typed conversion works on
// what the hook returned.
void TConnectionStringBuilder::TextToValue(const TConnectionStringParam& param, const std::string& text,
                                           Variant& value) {
  if (TextToValueProc) {
    std::string converted;
    TextToValueProc(param.PropId, text, converted);
    value = ParamTextToValue(param, converted);
  } else {
    value = ParamTextToValue(param, text);
  }
}

// The hook receives the registered default already in value, so it can replace it or leave it
// alone. Resetting and composing both take their defaults from here, which keeps them in
// agreement.
void TConnectionStringBuilder::GetDefaultValue(const TConnectionStringParam& param, Variant& value) {
  value = param.DefaultValue;
  if (GetDefaultProc) GetDefaultProc(param.PropId, value);
}

// The length test keeps a single '"' from counting as both the opening and the closing quote.
bool TConnectionStringBuilder::IsQuoted(const std::string& text) {
  return text.size() >= 2 && text.front() == '"' && text.back() == '"';
}

std::string TConnectionStringBuilder::GetQuotedChars() { return "\";="; }

bool TConnectionStringBuilder::IsSecretParam(const TConnectionStringParam& param) { return param.Secret; }

// Looks for a name before the first '=', as in "PWD=x". The fixed list of secret names is asked
// first, then this builder and those linked behind it; the first builder that knows the name
// decides.
bool TConnectionStringBuilder::IsSecretPairText(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view name = text.substr(0, eq);
  if (IsSecretName(name)) return true;
  for (TConnectionStringBuilder* b = this; b; b = b->linkedBuilder_.get())
    if (TConnectionStringParam* p = b->FindParam(name)) return b->IsSecretParam(*p);
  return false;
}

std::string TConnectionStringBuilder::MaskedValue(const TConnectionStringParam& param, const std::string& text) {
  if (IsSecretParam(param)) return kSecretMask;
  // A pair swallowed as the value of the name before it ("Compress;PWD=x").
  if (IsSecretPairText(text)) return text.substr(0, text.find('=') + 1) + kSecretMask;
  return text;
}

// Needed because a converter or the owner's setter may quote the offending value in its own error
// text. For a value that needs no masking the message is returned unchanged.
std::string TConnectionStringBuilder::MaskMessage(const TConnectionStringParam& param, const std::string& value,
                                                  std::string message) {
  if (value.empty()) return message;
  std::string masked = MaskedValue(param, value);
  if (masked != value) {
    ReplaceAll(message, value, masked);
    // The trimmed form may be quoted as well.
    std::string trimmed = TrimBlanks(value);
    if (!trimmed.empty() && trimmed != value) ReplaceAll(message, trimmed, MaskedValue(param, trimmed));
  }
  return message;
}

// Call it from inside a catch block: the bare throw needs an exception in flight, and without one
// the program terminates.
void TConnectionStringBuilder::RaiseWrapped(const TConnectionStringParam& param, const std::string& text,
                                            const std::string& head) {
  try {
    throw;
  } catch (const EConnectionStringError& e) {
    std::string message = MaskMessage(param, text, e.Message());
    // Rethrows the original object when nothing had to be masked, so a class derived from
    // EConnectionStringError keeps its type.
    if (message == e.Message()) throw;
    throw EConnectionStringError(std::move(message));
  } catch (const std::bad_alloc&) {
    // This handler must stand before the one for std::exception, from which bad_alloc derives;
    // otherwise memory exhaustion would be wrapped and allocate yet more text.
    throw;
  } catch (const std::exception& e) {
    throw EConnectionStringError(head + "\r\n" + MaskMessage(param, text, e.what()));
  }
}

// Conversion and the owner's setter share one try block, so a failure in either is reported with
// the pair that caused it: "Port=abc" in full, but "Password=***" for a secret.
void TConnectionStringBuilder::ApplyParamText(const TConnectionStringParam& param, const std::string& text) {
  try {
    Variant value;
    TextToValue(param, text, value);
    SetParamValue(param, value);
  } catch (...) {
    RaiseWrapped(param, text, Format(kInvalidConnectParamValue, {param.Name, MaskedValue(param, text)}));
  }
}

// Hook for derived classes: a true result drops a pair that no builder recognised, instead of
// letting ParseAndApply raise for it.
bool TConnectionStringBuilder::IgnoreEmptyParam(const std::string&, const std::string&) { return false; }

void TConnectionStringBuilder::RemoveIgnoredParams(TStrValueStringList& list) {
  // Runs backwards because Delete shifts the later entries down; a forward loop would skip the one
  // after each deletion.
  for (int i = list.GetCount() - 1; i >= 0; --i)
    if (IgnoreEmptyParam(list.GetKey(i), list.GetValueFromIndex(i))) list.Delete(i);
}

// Static because Parse is, so it repeats the quote test rather than calling the virtual IsQuoted.
// The outer quotes go first, then the blanks, then the doubling: " a""b " in quotes becomes a"b.
std::string TConnectionStringBuilder::Unquote(const std::string& text, bool& quoted) {
  quoted = text.size() >= 2 && text.front() == '"' && text.back() == '"';
  if (!quoted) return text;
  std::string inner = TrimBlanks(std::string_view(text).substr(1, text.size() - 2));
  ReplaceAll(inner, "\"\"", "\"");
  return inner;
}

// Each round of the loop reads one name and its value. Server="a;b";Port=1 gives Server with a;b
// and Port with 1, since the quoted ';' arrives as part of a text lexeme.
std::unique_ptr<TStrValueStringList> TConnectionStringBuilder::Parse(const std::string& text) {
  auto list = std::make_unique<TStrValueStringList>();
  // Held in a local variable because the scanner and its lexemes only point into it.
  std::string trimmed = TrimBlanks(text);
  TConnectionStringScanner scanner(trimmed);
  TConnectionStringScanner::Kind kind;
  std::string_view lexeme;
  for (;;) {
    std::string name;
    while ((kind = scanner.Next(lexeme)) == TConnectionStringScanner::lxText) name.append(lexeme);
    name = TrimBlanks(name);
    // "=x" is an error, whereas the empty segments in "a=1;;b=2" are skipped just below.
    if (kind == TConnectionStringScanner::lxEqual && name.empty()) throw EConnectionStringError(kParamNameMissing);
    if (name.empty()) {
      if (kind == TConnectionStringScanner::lxEnd) break;
      continue;
    }
    // The value runs to the next ';'; a '=' belongs to it. A name that
    // ended without '=' takes the text after its ';' as its value.
    std::string value;
    // A name that ends the text, such as a final "Compress", gets an empty value. In
    // "Compress;PWD=x" the ';' ended the name, so PWD=x becomes the value of Compress.
    if (kind != TConnectionStringScanner::lxEnd) {
      while ((kind = scanner.Next(lexeme)) != TConnectionStringScanner::lxEnd &&
             kind != TConnectionStringScanner::lxSemicolon)
        value.append(lexeme);
    }
    bool quoted;
    value = Unquote(TrimBlanks(value), quoted);
    // Compares spellings, not parameters: "Password=a;PWD=b" passes. If both name the same
    // parameter, ApplyList sets it twice and the later pair wins.
    if (list->IndexOf(name) >= 0) throw EConnectionStringError(Format(kParamAddedTwice, {name}));
    list->Add(std::move(name), std::move(value));
    if (kind == TConnectionStringScanner::lxEnd) break;
  }
  return list;
}

// Consumes the pairs this builder knows and leaves the rest in the list for the linked builder or
// the final check. The outer loop runs over group codes, so group 4 is set before group 3 wherever
// the pairs stand in the text; within a group the order of the text holds.
void TConnectionStringBuilder::ApplyList(TStrValueStringList& list) {
  for (int code = 4; code >= 0; --code) {
    int i = 0;
    while (i < list.GetCount()) {
      std::string upper = UpperCase(list.GetKey(i));
      const TConnectionStringParam* found = nullptr;
      for (TConnectionStringParam* p : *params_)
        if (p->Code == code && p->Matches(upper)) {
          found = p;
          break;
        }
      if (!found) {
        ++i;
        continue;
      }
      std::string value = list.GetValueFromIndex(i);
      // The value was copied out beforehand. After the deletion the next pair sits at index i,
      // which is why i does not advance here.
      list.Delete(i);
      if (!IsParamIgnored(found->PropId)) ApplyParamText(*found, value);
    }
  }
}

// The order matters: this builder picks first, the linked one gets what is left, and both may then
// discard leftovers. A remaining pair raises only after the known ones were set, so undoing them
// is up to SetConnectionString.
void TConnectionStringBuilder::ParseAndApply(const std::string& text) {
  std::unique_ptr<TStrValueStringList> list = Parse(text);
  ApplyList(*list);
  if (linkedBuilder_) linkedBuilder_->ApplyList(*list);
  RemoveIgnoredParams(*list);
  if (linkedBuilder_) linkedBuilder_->RemoveIgnoredParams(*list);
  if (list->GetCount() > 0) throw EConnectionStringError(Format(kParamNameUnknown, {list->GetKey(0)}));
}

void TConnectionStringBuilder::ResetToDefaults() {
  for (TConnectionStringParam* p : *params_) {
    Variant value;
    GetDefaultValue(*p, value);
    // A Null default means there is none to go back to, and the property keeps its current value.
    if (!IsParamIgnored(p->PropId) && !value.IsNull()) SetParamValue(*p, value);
  }
}

std::string TConnectionStringBuilder::QuoteValue(const std::string& text) {
  // A quoted value goes out as it is only when the parser reads it back as
  // one value: every double quote inside it doubled. Otherwise a lone inner
  // quote would open a quoted run that swallows the pairs after it.
  if (IsQuoted(text)) {
    bool doubled = true;
    // Looks at the characters between the outer quotes. "a""b" passes and goes out unchanged;
    // "a"b" has a lone inner quote and is wrapped again below as """a""b""", which the parser
    // reads back as one value.
    for (size_t i = 1; i + 1 < text.size() && doubled; ++i)
      if (text[i] == '"') {
        // The bound keeps the closing quote from being taken as the partner of an inner one, so
        // "a"" does not count as doubled.
        doubled = i + 2 < text.size() && text[i + 1] == '"';
        ++i;
      }
    if (doubled) return text;
  }
  if (text.find_first_of(GetQuotedChars()) == std::string::npos) return text;
  std::string r = "\"";
  for (char c : text) {
    if (c == '"') r += '"';
    r += c;
  }
  r += '"';
  return r;
}

void TConnectionStringBuilder::AppendParam(std::string& result, const TConnectionStringParam& param,
                                           bool withValue) {
  // Declared outside the try block so that the handler can mask it if a later step fails.
  std::string text;
  try {
    Variant value;
    GetParamValue(param, value);
    if (value.IsNull()) return;
    // For a type other than string an empty text stands for no value, so nothing is written. An
    // empty string parameter goes on and, if its default differs, is written as "Name=".
    if (param.DataType != cpString && value.IsStringType() && value.RawString().empty()) return;
    ValueToText(param, value, text);

    // Default and value are compared as text, after the same conversion and hooks, so an integer
    // 80 and a string "80" count as equal. With a Null default there is nothing to compare and the
    // value is written.
    Variant def;
    GetDefaultValue(param, def);
    bool add = true;
    if (!def.IsNull()) {
      std::string defText;
      ValueToText(param, def, defText);
      if (text == defText) {
        add = false;
      } else if (param.AltValues.IsNull()) {
        add = true;
      } else if (param.AltValues.IsArray()) {
        // A match with one of the alternative values suppresses the parameter just as a match with
        // the default does.
        for (const Variant& alt : param.AltValues.Array()->Items) {
          std::string altText;
          ValueToText(param, alt, altText);
          if (text == altText) {
            add = false;
            break;
          }
        }
      } else {
        std::string altText;
        ValueToText(param, param.AltValues, altText);
        add = text != altText;
      }
    }
    if (!add) return;
  } catch (...) {
    RaiseWrapped(param, text, Format(kConnectParamInternalError, {param.Name}));
  }
  if (!result.empty()) result += ';';
  result += param.Name;
  // Without its value, a segment names the parameter alone.
  if (withValue) {
    result += '=';
    result += QuoteValue(text);
  }
}

// Uses the group order of ApplyList, so re-applying the composed text sets the properties in the
// sequence in which they were written; within a group, registration order decides.
void TConnectionStringBuilder::Compose(std::string& result) {
  for (int code = 4; code >= 0; --code)
    for (TConnectionStringParam* p : *params_)
      if (p->Code == code && !IsParamIgnored(p->PropId)) AppendParam(result, *p, true);
}

std::string TConnectionStringBuilder::GetConnectionString() {
  std::string result;
  Compose(result);
  if (linkedBuilder_) linkedBuilder_->Compose(result);
  return result;
}

void TConnectionStringBuilder::SetConnectionString(const std::string& text) {
  // Taken before anything changes, because it serves both as the shortcut test and as the text for
  // the rollback. An equal text returns without touching a property.
  std::string old = GetConnectionString();
  if (text == old) return;
  try {
    // Resetting comes before parsing because composed text leaves defaults out: a parameter
    // missing from the new text has to return to its default, not keep its old value. This builder
    // resets last, so its default stands where both builders register the same property.
    if (linkedBuilder_) linkedBuilder_->ResetToDefaults();
    ResetToDefaults();
    ParseAndApply(text);
  } catch (...) {
    // Restoring does not roll back in turn: a failure here propagates at
    // once instead of bouncing between the two texts.
    if (linkedBuilder_) linkedBuilder_->ResetToDefaults();
    ResetToDefaults();
    ParseAndApply(old);
    throw;
  }
}

// Call it after the getter and setter are in place: the new builder receives copies of them, and
// its own Construct raises if they are empty. A null class just removes the current link.
void TConnectionStringBuilder::SetLinkedBuilderClass(TConnectionStringBuilderClass builderClass) {
  FreeLinkedBuilder();
  linkedBuilderClass_ = builderClass;
  if (!builderClass) return;
  linkedBuilder_ = builderClass(GetPropProc, SetPropProc);
  // The hooks are copied at this moment; assigning a hook on this builder later does not reach the
  // linked one.
  linkedBuilder_->GetDefaultProc = GetDefaultProc;
  linkedBuilder_->TextToValueProc = TextToValueProc;
  linkedBuilder_->ValueToTextProc = ValueToTextProc;
}

// Drops the builder but leaves linkedBuilderClass_ as it was.
void TConnectionStringBuilder::FreeLinkedBuilder() { linkedBuilder_.reset(); }

}  // namespace zq
