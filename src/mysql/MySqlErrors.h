// Exceptions of the native protocol code and the client error table.
//
// Every failure inside the wire layer is an EMySqlException: client-side
// failures carry a code of the client error table (2000..2047, numbered as
// the MySQL client library numbers them), server error packets the server's
// code and text with ServerError set. EMySqlNetException is what the packet
// layer raises.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "support/SysUtils.h"

namespace zq {

// Client error codes used by the native protocol code.
enum : int32_t {
  CR_UNKNOWN_ERROR = 2000,
  CR_SOCKET_CREATE_ERROR = 2001,
  CR_CONNECTION_ERROR = 2002,
  CR_CONN_HOST_ERROR = 2003,
  CR_IPSOCK_ERROR = 2004,
  CR_UNKNOWN_HOST = 2005,
  CR_SERVER_GONE_ERROR = 2006,
  CR_VERSION_ERROR = 2007,
  CR_OUT_OF_MEMORY = 2008,
  CR_WRONG_HOST_INFO = 2009,
  CR_LOCALHOST_CONNECTION = 2010,
  CR_TCP_CONNECTION = 2011,
  CR_SERVER_HANDSHAKE_ERR = 2012,
  CR_SERVER_LOST = 2013,
  CR_COMMANDS_OUT_OF_SYNC = 2014,
  CR_NAMEDPIPE_CONNECTION = 2015,
  CR_NAMEDPIPEWAIT_ERROR = 2016,
  CR_NAMEDPIPEOPEN_ERROR = 2017,
  CR_NAMEDPIPESETSTATE_ERROR = 2018,
  CR_CANT_READ_CHARSET = 2019,
  CR_NET_PACKET_TOO_LARGE = 2020,
  CR_EMBEDDED_CONNECTION = 2021,
  CR_SSL_CONNECTION_ERROR = 2026,
  CR_MALFORMED_PACKET = 2027,
  CR_NULL_POINTER = 2028,
  CR_NO_PREPARE_STMT = 2029,
  CR_PARAMS_NOT_BOUND = 2030,
  CR_DATA_TRUNCATED = 2031,
  CR_NO_PARAMETERS_EXISTS = 2032,
  CR_INVALID_PARAMETER_NO = 2033,
  CR_INVALID_BUFFER_USE = 2034,
  CR_UNSUPPORTED_PARAM_TYPE = 2035,
  CR_WRONG_PROTOCOL = 2046,
  CR_INVALID_CONN_HANDLE = 2047,
  // Raised by the packet layer when replies arrive out of order.
  ER_NET_PACKETS_OUT_OF_ORDER = 1156,
};

// The table text of a client error code; empty outside 2000..2047.
std::string_view GetClientErrorText(int32_t code);
// A code the server sends (its errors are numbered outside the client's
// range 2000..2999), as against a client-side failure such as a lost link.
inline bool IsServerErrorCode(uint32_t code) { return code != 0 && (code < 2000 || code >= 3000); }

class EMySqlException : public Exception {
 public:
  // Message: the table text, unformatted.
  explicit EMySqlException(int32_t code);
  // Message composed from the table text, the optional printf-style
  // arguments and an extra text (see ComposeMessage).
  EMySqlException(int32_t code, std::string_view text);
  EMySqlException(int32_t code, std::initializer_list<FormatArg> args, std::string_view text);

  static EMySqlException CreateMsg(int32_t code, std::string_view text) { return EMySqlException(code, text); }
  static EMySqlException CreateFmt(int32_t code, std::initializer_list<FormatArg> args, std::string_view text) {
    return EMySqlException(code, args, text);
  }

  int32_t ErrorCode() const noexcept { return errorCode_; }
  uint8_t ServerError() const noexcept { return serverError_; }
  const char* ClassName() const noexcept override { return "EMySqlException"; }

  // The message rule shared by every constructor: the table text (formatted
  // when arguments are given); an extra text replaces it for code 2003 or
  // when it is empty, and is otherwise appended after CR LF.
  static std::string ComposeMessage(int32_t code, const std::initializer_list<FormatArg>* args,
                                    std::string_view text);

 protected:
  int32_t errorCode_ = 0;
  uint8_t serverError_ = 0;
};

// The server refused the question on the session's sql_mode, asked before a
// statement that needed it: its error carries this text before the
// server's own.
inline constexpr const char* kSqlModeAskFailed = "the session's sql_mode could not be asked";
// The server refused the SET of the autocommit mode chosen before connect,
// sent with the first command: said as what failed, followed by the
// server's own text, the server's code kept.
inline constexpr const char* kAutoCommitSetFailed = "the session's autocommit mode could not be set";

class EMySqlNetException : public EMySqlException {
 public:
  // serverError is 1 exactly for errors a server reported in an error packet.
  EMySqlNetException(int32_t code, std::string_view text, uint8_t serverError);
  const char* ClassName() const noexcept override { return "EMySqlNetException"; }
};

}  // namespace zq
