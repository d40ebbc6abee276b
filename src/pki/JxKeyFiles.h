// What the key-file units of TJxKey share (JxKeyImport, JxKeyExport,
// JxKeySSH, JxKeyMSBlob) and nobody else uses: the armour lines of RFC 7468
// and RFC 4716, line splitting, the password errors, the library's random
// bytes, the bounds that file input must respect, safe DER matching and the
// key-file reads and writes.
//
// Invariants: every reader of file input stays inside its bytes (ByteReader
// and the SSH reader raise on a short field, the ASN.1 engine on a bad
// length); counts read from a file (bcrypt rounds, Argon2 costs, line
// counts) are checked against the bounds here before any work is done on
// them. Password bytes and derived keys are wiped by their users through
// TWipeGuard.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/JxASN1.h"
#include "crypto/JxBigInteger.h"
#include "support/SysUtils.h"
#include "transport/JxUtils.h"

namespace zq::keyfile {

// The most ImportFromStream reads of a stream (longer streams are cut).
inline constexpr int64_t kMaxKeyFileSize = int64_t(10) << 20;
// bcrypt_pbkdf rounds an OpenSSH key file may ask for. ssh-keygen writes 16
// by default (its -a option sets others); each round costs one bcrypt hash
// per 32 output bytes, so this bounds a crafted file to seconds of work.
inline constexpr uint32_t kMaxBCryptRounds = 1024;

// "-----BEGIN <label>-----" / "-----END <label>-----" (RFC 7468) and the
// RFC 4716 form "---- BEGIN <label> ----".
std::string PemLine(std::string_view beginOrEnd, std::string_view label);
std::string SSH2Line(std::string_view beginOrEnd, std::string_view label);

// Lines of text; CR LF, LF and a lone CR each end one. A text ending in a
// line break has no empty last line.
std::vector<std::string> SplitLines(std::string_view text);
// Without surrounding blanks, tabs and line breaks.
std::string_view Trim(std::string_view text);
bool StartsWith(std::string_view text, std::string_view prefix);

// Hexadecimal digits to bytes (two per byte; an odd last digit is dropped);
// seBrokenKey for a character that is not a hexadecimal digit.
TBytes ParseHex(std::string_view hex);
std::string BytesToLowerHex(const TBytes& bytes);

// The error of a decryption whose result does not check out: with a
// password, the wrong-password error (seBrokenKey, WrongPasswordMessage);
// without one, sePasswordNotSpecified.
[[noreturn]] void RaiseDecryptionFailed(std::string_view password);
[[noreturn]] void RaiseWrongPassword();

// count bytes of the library's random generator; the general exception
// "Internal Error" when there is none.
TBytes RandomBytes(size_t count);

// The unsigned value of an INTEGER node.
TBigInteger BigOf(TJxLexemInfo* node);
// The minimal big-endian bytes of a value.
inline TBytes BytesOf(const TBigInteger& value) { return value.GetBytes(); }

// Parse that also answers false for malformed DER (the engine raises
// seWrongDataFormat for that).
bool ParseDER(TJxASN1Compiler& asn, TJxASN1Description description, std::span<const uint8_t> data);

// The first kMaxKeyFileSize bytes of a file; the run-time library's file
// error (EFOpenError text) when it cannot be opened.
TBytes ReadKeyFile(const std::string& fileName);
// Creates or replaces the file with the bytes. secret: created with mode
// 0600, and an existing file's mode set to 0600 before anything is written.
void WriteKeyFile(const std::string& fileName, const TBytes& bytes, bool secret);

}  // namespace zq::keyfile
