/*
 * Turns client error codes into message text and builds the MySQL exceptions from it. A code is
 * looked up in a fixed table, its placeholders are filled when arguments are given, and the
 * caller's text is then appended or takes the place of the result. The exceptions keep the numeric
 * code beside the message.
 */
#include "mysql/MySqlErrors.h"

#include <array>

namespace zq {

namespace {

// Indexed by code minus 2000, so the position of an entry is its meaning: 2014 reads entry 14,
// "Commands out of sync". Inserting or removing a line shifts every later code.
constexpr std::array<std::string_view, 48> kClientErrors = {
    "Unknown MySQL error",
    "Can't create UNIX socket (%d)",
    "Can't connect to local MySQL server through socket '%-.64s' (%d)",
    "Can't connect to MySQL server on '%s' (%d)",
    "Can't create TCP/IP socket (%d)",
    "Unknown MySQL Server Host '%-.64s' (%d)",
    "MySQL server has gone away",
    "Protocol mismatch. Server Version = %d Client Version = %d",
    "MySQL client run out of memory",
    "Wrong host info",
    "Localhost via UNIX socket",
    "%-.64s via TCP/IP",
    "Error in server handshake",
    "Lost connection to MySQL server during query",
    "Commands out of sync;  You can't run this command now",
    "%-.64s via named pipe",
    "Can't wait for named pipe to host: %s  pipe: %s (%s)",
    "Can't open named pipe to host: %s  pipe: %s (%s)",
    "Can't set state of named pipe to host: %s  pipe: %s (%s)",
    "Can't initialize character set %s (path: %s)",
    "Got packet bigger than 'max_allowed_packet'",
    "Embedded server",
    "Error on SHOW SLAVE STATUS:",
    "Error on SHOW SLAVE HOSTS:",
    "Error connecting to slave:",
    "Error connecting to master:",
    "SSL connection error",
    "Malformed packet",
    "Invalid use of null pointer",
    "Statement not prepared",
    "Not all parameters data supplied",
    "Data truncated",
    "No parameters exists in the statement",
    "Invalid parameter number",
    "Can't send long data for non string or binary data types (parameter: %s)",
    "Using unsupported buffer type: %s  (parameter: %s)",
    "Shared memory (%s)",
    "Can't open shared memory. Request event don't create  (%s)",
    "Can't open shared memory. Answer event don't create  (%s)",
    "Can't open shared memory. File mapping don't create  (%s)",
    "Can't open shared memory. Map of memory don't create  (%s)",
    "Can't open shared memory. File mapping don't create for client (%s)",
    "Can't open shared memory. Map of memory don't create for client (%s)",
    "Can't open shared memory. %s event don't create for client (%s)",
    "Can't open shared memory. Server abandoded and don't sent the answer event (%s)",
    "Can't open shared memory. Can't send the request event to server (%s)",
    "Wrong or unknown protocol",
    "Invalid connection handle",
};

}  // namespace

// Codes outside 2000 to 2047 give an empty view, which ComposeMessage takes as having no text of
// its own; 2068 is such a code. The upper bound must move together with the table size.
std::string_view GetClientErrorText(int32_t code) {
  if (code < 2000 || code > 2047) return {};
  return kClientErrors[static_cast<size_t>(code - 2000)];
}

std::string EMySqlException::ComposeMessage(int32_t code, const std::initializer_list<FormatArg>* args,
                                            std::string_view text) {
  std::string message(GetClientErrorText(code));
  // Without arguments the template is left unformatted, so any placeholder such as %d stays in the
  // message as written.
  if (args && args->size() > 0) message = Format(message, *args);
  if (!text.empty()) {
    // For CR_CONN_HOST_ERROR the caller's text replaces the table text, even one already
    // formatted. Otherwise it follows on a new line: 2027 with text "x" gives "Malformed packet",
    // a line break and "x".
    if (code == CR_CONN_HOST_ERROR || message.empty()) {
      message.assign(text);
    } else {
      message += "\r\n";
      message += text;
    }
  }
  return message;
}

// Bypasses ComposeMessage, so a code outside the table yields an empty message.
EMySqlException::EMySqlException(int32_t code)
    : Exception(std::string(GetClientErrorText(code))), errorCode_(code) {}

EMySqlException::EMySqlException(int32_t code, std::string_view text)
    : Exception(ComposeMessage(code, nullptr, text)), errorCode_(code) {}

EMySqlException::EMySqlException(int32_t code, std::initializer_list<FormatArg> args, std::string_view text)
    : Exception(ComposeMessage(code, &args, text)), errorCode_(code) {}

// serverError is stored only and does not alter the message.
EMySqlNetException::EMySqlNetException(int32_t code, std::string_view text, uint8_t serverError)
    : EMySqlException(code, text) {
  serverError_ = serverError;
}

}  // namespace zq
