// The vocabulary of MySQL connection strings: the keys the MySQL connection
// accepts, with their synonyms, value types, defaults and property ids.
//
// TCustomMyConnectionStringBuilder registers the five keys every MySQL
// connection has (user, password, time-out, Unicode, character set);
// TMyConnectionStringBuilder adds the rest. Every key is in group 2 and is
// registered in the order a composed string lists it.
//
// Invariants: certificate checks are on unless a string turns them off
// (both "Ignore Server Certificate ..." keys default to False), and a
// password goes out in clear text over a plain connection only with
// "Allow Clear Text Password=True"; it is encrypted to an RSA key the
// server sends only with "Allow Public Key Retrieval=True" (else to the
// key in "Server Public Key File"). An enumeration value that names no
// value of its enumeration is refused, never taken as the default.
#pragma once

#include "access/ZqConnectionString.h"

namespace zq {

// Value names of the enumerations the keys use.
const TEnumTypeInfo& MyProtocolTypeInfo();
const TEnumTypeInfo& IPVersionTypeInfo();
const TEnumTypeInfo& AnsiQuotesModeTypeInfo();
const TEnumTypeInfo& HttpAuthenticationTypeInfo();
const TEnumTypeInfo& SocksVersionTypeInfo();

class TCustomMyConnectionStringBuilder : public TZqConnectionStringBuilder {
 protected:
  void InitParams() override;
  void TextToValue(const TConnectionStringParam& param, const std::string& text, Variant& value) override;
};

class TMyConnectionStringBuilder : public TCustomMyConnectionStringBuilder {
 protected:
  void InitParams() override;
};

}  // namespace zq
