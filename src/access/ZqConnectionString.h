// Connection strings: text of name=value pairs separated by ';' turned into
// calls of an owner's property setter, and composed back from the owner's
// property getter.
//
// A builder holds a registry of parameters (canonical name, synonyms,
// property id, value type, default, group code). Parsing applies the pairs
// group by group (4 down to 0), each pair to the parameter whose name or
// synonym it spells (ASCII case ignored); a linked builder shares the
// owner's getter and setter and takes the pairs its partner did not.
// Composing writes every value that differs from its default.
//
// Invariants:
// - The builder keeps no copy of the values: the owner's properties are the
//   state; the composed text is derived from them on demand.
// - SetConnectionString either applies the whole text or restores the
//   settings that the previous composed text carried, then re-raises.
// - InitParams registers the same parameters for every builder of a class
//   (it depends on nothing but the class): it runs once per class and
//   process, and later builders of the class share its table.
// - A secret parameter's value (passwords, tokens; see IsSecretName) never
//   appears in a message; the composed text carries it exactly, because the
//   rollback re-applies that text and the pool keys on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/SysUtils.h"
#include "support/Variant.h"
#include "support/ZqTypes.h"

namespace zq {

// Value types of a registered parameter.
enum : uint16_t {
  cpInteger = 3,
  cpBoolean = 11,
  cpString = 256,
  cpEnumeration = 511,
};

// An enumeration whose value names a parameter of type 511 accepts; the
// ordinal of a value is its position.
struct TEnumTypeInfo {
  std::string Name;
  std::vector<std::string> Values;

  // Ordinal of the value named name (ASCII case ignored), -1 when none.
  int IndexOf(std::string_view name) const;
};

// Every message of this unit about the connection-string text itself.
class EConnectionStringError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EConnectionStringError"; }
};

// One registered parameter.
class TConnectionStringParam {
 public:
  uint8_t Code = 0;  // group code, applied and composed from 4 down to 0
  std::string Name;
  std::string UpperName;
  std::vector<std::string> Synonyms;
  std::vector<std::string> UpperSynonyms;
  int32_t PropId = 0;
  uint16_t DataType = cpString;
  Variant DefaultValue;
  Variant AltValues = Variant::Null();  // further values taken as default
  const TEnumTypeInfo* EnumTypeInfo = nullptr;
  std::string EnumPrefix;
  // The value is a secret: messages show "***" in its place.
  bool Secret = false;

  // True when upperName (already upper-cased) is the name or a synonym.
  bool Matches(std::string_view upperName) const;
};

// True for the canonical names and synonyms of the parameters whose values
// are secrets (passwords and tokens), ASCII case ignored.
bool IsSecretName(std::string_view name);

// The owner's property access, as the data-access connection and the Python
// connection offer it.
class IConnectionStringOwner {
 public:
  virtual void GetParam(int32_t propId, Variant& value) = 0;
  virtual void SetParam(int32_t propId, const Variant& value) = 0;

 protected:
  ~IConnectionStringOwner() = default;
};

class TConnectionStringBuilder;

using TGetPropProc = std::function<void(int32_t propId, Variant& value)>;
using TSetPropProc = std::function<void(int32_t propId, const Variant& value)>;
using TGetDefaultProc = std::function<void(int32_t propId, Variant& value)>;
using TTextConvertProc = std::function<void(int32_t propId, const std::string& text, std::string& newText)>;
// A builder class: creates a builder of that class over the given getter and
// setter, registered and ready.
using TConnectionStringBuilderClass =
    std::unique_ptr<TConnectionStringBuilder> (*)(TGetPropProc getProc, TSetPropProc setProc);

class TConnectionStringBuilder {
 public:
  // A builder is made through Create<T>, which registers the parameters
  // (InitParams) once the object is complete.
  template <class T>
  static std::unique_ptr<T> Create(TGetPropProc getProc, TSetPropProc setProc, TGetDefaultProc getDefaultProc = {}) {
    std::unique_ptr<T> b(new T());
    TConnectionStringBuilder* base = b.get();
    base->GetDefaultProc = std::move(getDefaultProc);
    base->Construct(std::move(getProc), std::move(setProc));
    return b;
  }
  // Over an owner that outlives the builder.
  template <class T>
  static std::unique_ptr<T> Create(IConnectionStringOwner& owner) {
    return Create<T>([&owner](int32_t id, Variant& v) { owner.GetParam(id, v); },
                     [&owner](int32_t id, const Variant& v) { owner.SetParam(id, v); });
  }
  // The class reference of T, for SetLinkedBuilderClass.
  template <class T>
  static TConnectionStringBuilderClass ClassOf() {
    return [](TGetPropProc g, TSetPropProc s) -> std::unique_ptr<TConnectionStringBuilder> {
      return Create<T>(std::move(g), std::move(s));
    };
  }

  TConnectionStringBuilder(const TConnectionStringBuilder&) = delete;
  TConnectionStringBuilder& operator=(const TConnectionStringBuilder&) = delete;
  virtual ~TConnectionStringBuilder();

  // Optional hooks; SetLinkedBuilderClass copies them into the linked builder.
  TGetDefaultProc GetDefaultProc;
  TTextConvertProc TextToValueProc;
  TTextConvertProc ValueToTextProc;

  const TZqObjectList<TConnectionStringParam>& Params() const { return *params_; }
  TConnectionStringBuilder* LinkedBuilder() const { return linkedBuilder_.get(); }
  TConnectionStringBuilderClass LinkedBuilderClass() const { return linkedBuilderClass_; }

  // Registers a parameter; one with the same PropId is replaced in place.
  TConnectionStringParam* AddParam(uint8_t code, std::string name, std::vector<std::string> synonyms, int32_t propId,
                                   uint16_t dataType, const Variant& defaultValue,
                                   const TEnumTypeInfo* enumTypeInfo = nullptr, std::string enumPrefix = {});
  // The registered parameter for a name or synonym (ASCII case ignored), in
  // this builder only; nullptr when none.
  TConnectionStringParam* FindParam(std::string_view name) const;

  // Every parameter whose value differs from its default, this builder's
  // groups 4..0 first, then the linked builder's.
  std::string GetConnectionString();
  // Applies text; on failure restores the previous settings and re-raises.
  void SetConnectionString(const std::string& text);

  virtual void ResetToDefaults();
  virtual void SetLinkedBuilderClass(TConnectionStringBuilderClass builderClass);
  virtual void FreeLinkedBuilder();

  // The ordered name/value pairs of text (ASCII-case duplicates refused).
  static std::unique_ptr<TStrValueStringList> Parse(const std::string& text);
  // Text between outer double quotes, trimmed, with doubled quotes made one.
  static std::string Unquote(const std::string& text, bool& quoted);

 protected:
  TConnectionStringBuilder() = default;

  // Two-phase construction: registers, then requires the getter and setter.
  // A builder that links another overrides it, calls it first and then
  // SetLinkedBuilderClass.
  virtual void Construct(TGetPropProc getProc, TSetPropProc setProc);

  virtual void InitParams() = 0;
  virtual bool IsParamIgnored(int32_t propId);
  virtual void GetParamValue(const TConnectionStringParam& param, Variant& value);
  virtual void SetParamValue(const TConnectionStringParam& param, const Variant& value);
  virtual void ValueToText(const TConnectionStringParam& param, const Variant& value, std::string& text);
  virtual void TextToValue(const TConnectionStringParam& param, const std::string& text, Variant& value);
  virtual void ParseAndApply(const std::string& text);
  virtual void GetDefaultValue(const TConnectionStringParam& param, Variant& value);
  virtual bool IsQuoted(const std::string& text);
  // The characters that force quoting of a composed value.
  virtual std::string GetQuotedChars();
  virtual void ApplyParamText(const TConnectionStringParam& param, const std::string& text);
  virtual bool IgnoreEmptyParam(const std::string& name, const std::string& value);
  virtual void RemoveIgnoredParams(TStrValueStringList& list);
  virtual void AppendParam(std::string& result, const TConnectionStringParam& param, bool withValue);
  // True when messages must not show the parameter's value.
  virtual bool IsSecretParam(const TConnectionStringParam& param);

  // The text of value in a message about param: "***" for a secret; a
  // value that spells "<secret name>=..." keeps only the name.
  std::string MaskedValue(const TConnectionStringParam& param, const std::string& text);
  // message with every occurrence of a secret value replaced by "***".
  std::string MaskMessage(const TConnectionStringParam& param, const std::string& value, std::string message);
  // Inside a handler: re-raises the exception being handled as an
  // EConnectionStringError. One of that class passes (masked); any other
  // becomes head, "\r\n" and its masked message. Memory exhaustion and
  // foreign exceptions pass unchanged.
  [[noreturn]] void RaiseWrapped(const TConnectionStringParam& param, const std::string& text,
                                 const std::string& head);

  TGetPropProc GetPropProc;
  TSetPropProc SetPropProc;

 private:
  void ApplyList(TStrValueStringList& list);
  void Compose(std::string& result);
  std::string QuoteValue(const std::string& text);
  bool IsSecretPairText(std::string_view text);

  // The registered parameters. A builder class registers the same ones
  // every time, so the first builder of a class registers them and every
  // later one shares that table; AddParam on a shared table copies it first.
  std::shared_ptr<TZqObjectList<TConnectionStringParam>> params_ =
      std::make_shared<TZqObjectList<TConnectionStringParam>>();
  bool paramsShared_ = false;
  TConnectionStringBuilderClass linkedBuilderClass_ = nullptr;
  std::unique_ptr<TConnectionStringBuilder> linkedBuilder_;
};

// Registers nothing; the database builders derive from it and call its
// InitParams first.
class TZqConnectionStringBuilder : public TConnectionStringBuilder {
 protected:
  void InitParams() override {}
};

// Value <-> text of one parameter by its type, without the builder's hooks.
// Conversion failures raise the general exception.
std::string ParamValueToText(const TConnectionStringParam& param, const Variant& value);
Variant ParamTextToValue(const TConnectionStringParam& param, const std::string& text);
// For builders that refuse a misspelt enumeration value rather than take it
// as the default: raises "Invalid value for %s: %s" when a non-empty text
// names no value of the parameter's enumeration (an empty one gives the
// default).
void CheckEnumerationText(const TConnectionStringParam& param, const std::string& text);

}  // namespace zq
