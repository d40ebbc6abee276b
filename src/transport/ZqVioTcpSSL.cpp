// The OpenSSL-backed TCP transport (see ZqVioTcpSSL.h).
#include "transport/ZqVioTcpSSL.h"

#include <arpa/inet.h>
#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include "support/ConvertError.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

// OpenSSL's public constants used here (ssl.h, x509_vfy.h).
constexpr int kSslErrorWantRead = 2;
constexpr int kSslErrorWantWrite = 3;
constexpr int kSslVerifyPeer = 1;
constexpr int kSslFiletypePem = 1;
// SSL_set_tlsext_host_name is a macro over SSL_ctrl in ssl.h, so there is no symbol of that name
// for dlsym to find; this command and the name type below reproduce its call.
constexpr int kSslCtrlSetTlsextHostname = 55;
constexpr long kTlsextNametypeHostName = 0;
constexpr uint64_t kOpensslInitLoadSslStrings = 0x00200000L;
constexpr uint64_t kOpensslInitLoadCryptoStrings = 0x00000002L;
constexpr int kMaxAttempts = 10;

using VerifyCallback = int (*)(int, void*);

// The bound entry points; null where the library lacks one.
struct TOpenSsl {
  // OpenSSL's objects appear as void* because its headers are not included. Neither compiler nor
  // linker compares these signatures with the library, so each has to match the libssl.so.3 or
  // libcrypto.so.3 prototype by hand.
  int (*SSL_write)(void*, const void*, int) = nullptr;
  int (*SSL_read)(void*, void*, int) = nullptr;
  int (*SSL_get_error)(const void*, int) = nullptr;
  void (*SSL_free)(void*) = nullptr;
  const void* (*TLS_client_method)() = nullptr;
  int (*OPENSSL_init_ssl)(uint64_t, const void*) = nullptr;
  void* (*SSL_CTX_new)(const void*) = nullptr;
  int (*SSL_CTX_set_cipher_list)(void*, const char*) = nullptr;
  void (*SSL_CTX_free)(void*) = nullptr;
  void* (*SSL_new)(void*) = nullptr;
  int (*SSL_clear)(void*) = nullptr;
  long (*SSL_SESSION_set_timeout)(void*, long) = nullptr;
  void* (*SSL_get_session)(const void*) = nullptr;
  int (*SSL_set_fd)(void*, int) = nullptr;
  void (*SSL_set_connect_state)(void*) = nullptr;
  int (*SSL_do_handshake)(void*) = nullptr;
  void (*SSL_CTX_set_verify)(void*, int, VerifyCallback) = nullptr;
  int (*SSL_CTX_load_verify_locations)(void*, const char*, const char*) = nullptr;
  int (*SSL_CTX_set_default_verify_paths)(void*) = nullptr;
  int (*SSL_CTX_use_certificate_file)(void*, const char*, int) = nullptr;
  int (*SSL_CTX_use_PrivateKey_file)(void*, const char*, int) = nullptr;
  int (*SSL_CTX_check_private_key)(const void*) = nullptr;
  long (*SSL_ctrl)(void*, int, long, void*) = nullptr;
  int (*SSL_set1_host)(void*, const char*) = nullptr;
  void* (*SSL_get0_param)(void*) = nullptr;
  long (*SSL_get_verify_result)(const void*) = nullptr;
  int (*SSL_pending)(const void*) = nullptr;
  const char* (*SSL_get_version)(const void*) = nullptr;
  int (*X509_VERIFY_PARAM_set1_ip_asc)(void*, const char*) = nullptr;
  const char* (*X509_verify_cert_error_string)(long) = nullptr;
  unsigned long (*ERR_get_error)() = nullptr;
  void (*ERR_error_string_n)(unsigned long, char*, size_t) = nullptr;
};

// One instance serves the process. Lock is held while the libraries are loaded, while Users
// changes and while Initialized is tested and set; F is filled during loading and only read
// afterwards.
struct TLibraries {
  std::mutex Lock;
  void* Ssl = nullptr;
  void* Crypto = nullptr;
  int Users = 0;
  TOpenSsl F;
  bool Initialized = false;
};

TLibraries& Libraries() {
  static TLibraries libraries;
  return libraries;
}
// Calling Libraries() in the initialiser constructs the static first, so the entry refers to a
// live mutex whatever order the translation units are initialised in.
const TProcessLockEntry kLibrariesLockEntry(Libraries().Lock, TProcessLockRank::OpenSslLibraries);

// T is deduced from the table's field, so the cast takes that field's signature unchecked. A
// missing symbol leaves fn null and raises nothing here; the error comes from Need when the entry
// is first wanted.
template <class T>
void Bind(void* library, T& fn, const char* name) {
  fn = reinterpret_cast<T>(::dlsym(library, name));
}

// The caller holds l.Lock. A failed load throws before l is touched, so the next construction
// tries again from the start; after a success the early return keeps the table from being
// rewritten.
void LoadLibraries(TLibraries& l) {
  if (l.Ssl != nullptr && l.Crypto != nullptr) return;
  // libssl needs libcrypto; loading it first makes the pair consistent.
  void* crypto = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  void* ssl = crypto ? ::dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL) : nullptr;
  // Covers both failures, since ssl is also null when libcrypto did not load. The dlerror text is
  // fetched before dlclose, which could replace it.
  if (ssl == nullptr) {
    const char* why = ::dlerror();
    if (crypto) ::dlclose(crypto);
    throw Exception(std::string(zqviotcpssl::SLibraryNotLoaded) + (why ? std::string("\r\n") + why : std::string()));
  }
  TOpenSsl& f = l.F;
  Bind(ssl, f.SSL_write, "SSL_write");
  Bind(ssl, f.SSL_read, "SSL_read");
  Bind(ssl, f.SSL_get_error, "SSL_get_error");
  Bind(ssl, f.SSL_free, "SSL_free");
  Bind(ssl, f.TLS_client_method, "TLS_client_method");
  Bind(ssl, f.OPENSSL_init_ssl, "OPENSSL_init_ssl");
  Bind(ssl, f.SSL_CTX_new, "SSL_CTX_new");
  Bind(ssl, f.SSL_CTX_set_cipher_list, "SSL_CTX_set_cipher_list");
  Bind(ssl, f.SSL_CTX_free, "SSL_CTX_free");
  Bind(ssl, f.SSL_new, "SSL_new");
  Bind(ssl, f.SSL_clear, "SSL_clear");
  Bind(ssl, f.SSL_SESSION_set_timeout, "SSL_SESSION_set_timeout");
  Bind(ssl, f.SSL_get_session, "SSL_get_session");
  Bind(ssl, f.SSL_set_fd, "SSL_set_fd");
  Bind(ssl, f.SSL_set_connect_state, "SSL_set_connect_state");
  Bind(ssl, f.SSL_do_handshake, "SSL_do_handshake");
  Bind(ssl, f.SSL_CTX_set_verify, "SSL_CTX_set_verify");
  Bind(ssl, f.SSL_CTX_load_verify_locations, "SSL_CTX_load_verify_locations");
  Bind(ssl, f.SSL_CTX_set_default_verify_paths, "SSL_CTX_set_default_verify_paths");
  Bind(ssl, f.SSL_CTX_use_certificate_file, "SSL_CTX_use_certificate_file");
  Bind(ssl, f.SSL_CTX_use_PrivateKey_file, "SSL_CTX_use_PrivateKey_file");
  Bind(ssl, f.SSL_CTX_check_private_key, "SSL_CTX_check_private_key");
  Bind(ssl, f.SSL_ctrl, "SSL_ctrl");
  Bind(ssl, f.SSL_set1_host, "SSL_set1_host");
  Bind(ssl, f.SSL_get0_param, "SSL_get0_param");
  Bind(ssl, f.SSL_get_verify_result, "SSL_get_verify_result");
  Bind(ssl, f.SSL_pending, "SSL_pending");
  Bind(ssl, f.SSL_get_version, "SSL_get_version");
  Bind(crypto, f.X509_VERIFY_PARAM_set1_ip_asc, "X509_VERIFY_PARAM_set1_ip_asc");
  Bind(crypto, f.X509_verify_cert_error_string, "X509_verify_cert_error_string");
  Bind(crypto, f.ERR_get_error, "ERR_get_error");
  Bind(crypto, f.ERR_error_string_n, "ERR_error_string_n");
  // The handles are stored last: the two being non-null is what tells later callers that the table
  // is filled.
  l.Ssl = ssl;
  l.Crypto = crypto;
}

// A bound entry point, or the "not linked" error for a missing one.
template <class T>
T Need(T fn) {
  // Lets an entry point be absent until it is used: the operation that needs it fails with an
  // exception instead of a call through null.
  if (fn == nullptr) throw Exception(zqviotcpssl::SFunctionNotLinked);
  return fn;
}

// Takes no lock. The table is complete before a TZqVioTcpSSL constructor finishes, so the members
// can read it directly.
TOpenSsl& Ssl() { return Libraries().F; }

// OpenSSL's own verdict for each certificate of the chain.
int VerifyVerdict(int ok, void*) { return ok; }

// The reasons OpenSSL queued for the last failure, one per line.
std::string ErrorQueueText() {
  // Empties the calling thread's queue, as ERR_get_error removes what it returns. Each reason is
  // preceded by a line break, so two give "\r\nA\r\nB", ready to append to a message; an empty
  // queue gives an empty string.
  std::string out;
  TOpenSsl& f = Ssl();
  if (!f.ERR_get_error || !f.ERR_error_string_n) return out;
  while (unsigned long e = f.ERR_get_error()) {
    char text[256];
    f.ERR_error_string_n(e, text, sizeof text);
    out += "\r\n";
    out += text;
  }
  return out;
}

bool IsIPAddress(const std::string& host) {
  if (IsIPv6Literal(host)) return true;
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

}  // namespace

// Only loads the libraries; context and connection are created in SetIsSecure. If loading throws,
// Users has not been raised, which matches the destructor not running for a half-built object.
TZqVioTcpSSL::TZqVioTcpSSL(std::string host, int32_t port, TIPVersion ipVersion, std::string cipherList,
                           std::string caPath, std::string caFile, std::string certFile, std::string keyFile)
    : TZqVioTcp(nullptr, std::string(), std::move(host), port, ipVersion),
      keyFile_(std::move(keyFile)),
      certFile_(std::move(certFile)),
      caFile_(std::move(caFile)),
      caPath_(std::move(caPath)),
      cipherList_(std::move(cipherList)) {
  TLibraries& l = Libraries();
  std::lock_guard<std::mutex> g(l.Lock);
  LoadLibraries(l);
  ++l.Users;
}

TZqVioTcpSSL::~TZqVioTcpSSL() {
  TOpenSsl& f = Ssl();
  // SSL_new took its own reference to the context, so this only drops ours; the context goes when
  // FreeConnection releases the connection.
  if (context_ != nullptr && f.SSL_CTX_free) f.SSL_CTX_free(context_);
  context_ = nullptr;
  FreeConnection();
  TLibraries& l = Libraries();
  std::lock_guard<std::mutex> g(l.Lock);
  // The libraries stay loaded for the process: entry points may still be
  // bound elsewhere, and OpenSSL does not take unloading well.
  --l.Users;
}

// Tests SSL_free instead of calling Need, because a throw here would leave the destructor or
// replace the handshake error being rethrown. The socket stays open, since SSL_set_fd does not
// hand over its ownership. Repeated calls do nothing more.
void TZqVioTcpSSL::FreeConnection() {
  if (connection_ != nullptr && Ssl().SSL_free) Ssl().SSL_free(connection_);
  connection_ = nullptr;
  isSecure_ = false;
}

// Switches an open plain socket to TLS, in one direction only: false, a closed socket or a second
// call after success throws. isSecure_ is set after the handshake has succeeded, so until then
// ReadNoWait and WriteNoWait use the plain socket.
void TZqVioTcpSSL::SetIsSecure(bool value) {
  const int fd = GetSocket();
  if (!value || fd == -1 || isSecure_) throw EAssertionFailed("TZqVioTcpSSL.SetIsSecure: no open plain socket");
  TOpenSsl& f = Ssl();
  {
    TLibraries& l = Libraries();
    std::lock_guard<std::mutex> g(l.Lock);
    // Initialisation is done once per process. The flag is set only on success, so a failed
    // attempt is repeated by the next caller.
    if (!l.Initialized) {
      if (Need(f.OPENSSL_init_ssl)(kOpensslInitLoadSslStrings | kOpensslInitLoadCryptoStrings, nullptr) == 0)
        throw Exception(zqviotcpssl::SLibraryInitFailed);
      l.Initialized = true;
    }
  }
  // The context outlives a failed handshake and is reused by a later call, so the cipher list and
  // certificate files are applied when it is created, not per connection.
  if (context_ == nullptr) {
    method_ = Need(f.TLS_client_method)();
    context_ = Need(f.SSL_CTX_new)(method_);
    if (context_ == nullptr) throw EAssertionFailed("SSL_CTX_new failure" + ErrorQueueText());
    // A list that is empty or only blanks leaves OpenSSL's default ciphers in force.
    if (cipherList_.find_first_not_of(" \t\r\n") != std::string::npos) Need(f.SSL_CTX_set_cipher_list)(context_, cipherList_.c_str());
    // With peer verification on and a callback that returns OpenSSL's verdict unchanged, a chain
    // that fails verification ends the handshake.
    Need(f.SSL_CTX_set_verify)(context_, kSslVerifyPeer, VerifyVerdict);
    // A client certificate is offered only when it loads with its key.
    if (!certFile_.empty() &&
        Need(f.SSL_CTX_use_certificate_file)(context_, certFile_.c_str(), kSslFiletypePem) == 1 &&
        Need(f.SSL_CTX_use_PrivateKey_file)(context_, (keyFile_.empty() ? certFile_ : keyFile_).c_str(),
                                            kSslFiletypePem) == 1)
      Need(f.SSL_CTX_check_private_key)(context_);
    // An empty file or directory is passed as null, which OpenSSL reads as "not given". Locations
    // that load are used in place of the default ones, not in addition to them.
    const bool located =
        (!caFile_.empty() || !caPath_.empty()) &&
        Need(f.SSL_CTX_load_verify_locations)(context_, caFile_.empty() ? nullptr : caFile_.c_str(),
                                              caPath_.empty() ? nullptr : caPath_.c_str()) == 1;
    if (!located && Need(f.SSL_CTX_set_default_verify_paths)(context_) != 1)
      throw EAssertionFailed("SSL_CTX_set_default_verify_paths failure" + ErrorQueueText());
    (void)ErrorQueueText();  // a certificate that did not load leaves reasons behind
  }
  // From here the connection belongs to this object; the try block below releases it on any
  // exception.
  connection_ = Need(f.SSL_new)(context_);
  if (connection_ == nullptr) throw EAssertionFailed(zqviotcpssl::SNewFailure);
  try {
    Need(f.SSL_clear)(connection_);
    if (void* session = Need(f.SSL_get_session)(connection_))
      Need(f.SSL_SESSION_set_timeout)(session, static_cast<long>(GetTimeout()));
    // The certificate must name the host connected to.
    const std::string& host = GetHost();
    // The expected identity is set before the handshake, because verification happens during it.
    // An address is matched against the certificate's IP entries and sends no server name, as SNI
    // carries DNS names only. The zone is local to this machine and is cut first: "fe80::1%eth0"
    // is checked as "fe80::1".
    if (IsIPAddress(host)) {
      std::string bare = host;
      if (const size_t zone = bare.find('%'); zone != std::string::npos) bare.resize(zone);
      if (Need(f.X509_VERIFY_PARAM_set1_ip_asc)(Need(f.SSL_get0_param)(connection_), bare.c_str()) != 1)
        throw Exception("Cannot check the server certificate against the address " + host);
    } else {
      if (Need(f.SSL_set1_host)(connection_, host.c_str()) != 1)
        throw Exception("Cannot check the server certificate against the host name " + host);
      // Sends the name in the ClientHello, so a server with several certificates can choose the
      // one that the check above expects.
      Need(f.SSL_ctrl)(connection_, kSslCtrlSetTlsextHostname, kTlsextNametypeHostName,
                       const_cast<char*>(host.c_str()));
    }
    // OpenSSL reads the socket itself, blocking, with the kernel's limit:
    // that is the socket's time-out again, not the slice an interruptible
    // thread's plain receive may have left there.
    const int64_t limit = receiveTimeout_ > 0 ? int64_t{receiveTimeout_} * 1000 : 0;
    // A time-out of 30 gives a limit of 30000, and zero or less gives 0. The product is formed in
    // 64 bits, since 3000000 * 1000 would overflow an int32_t. The socket is left alone when it
    // already has this limit.
    if (kernelReceiveMs_.load(std::memory_order_relaxed) != limit && !SetKernelReceiveWait(fd, limit))
      throw Exception("Cannot set the socket's receive time-out");
    Need(f.SSL_set_fd)(connection_, fd);
    // Must precede SSL_do_handshake, which fails while the client or server role is unset.
    Need(f.SSL_set_connect_state)(connection_);
    const int r = Need(f.SSL_do_handshake)(connection_);
    // Read straight after the handshake call: SSL_get_error also examines the thread's error
    // queue, which ErrorQueueText empties further down.
    const int e = Need(f.SSL_get_error)(connection_, r);
    if (r != 1) {
      std::string text = "SSL_do_handshake = " + std::to_string(r) + "\r\nSSL_get_error(..., r2) = " +
                         std::to_string(e) + "\r\nr2 = " + std::to_string(r);
      // Adds the certificate verdict when there is one; 0 is X509_V_OK. The pointers are tested
      // rather than passed to Need, so a missing one shortens the message instead of hiding the
      // handshake failure.
      if (f.SSL_get_verify_result && f.X509_verify_cert_error_string)
        if (const long v = f.SSL_get_verify_result(connection_); v != 0)
          text += "\r\n" + std::string(f.X509_verify_cert_error_string(v));
      throw Exception(text + ErrorQueueText());
    }
  } catch (...) {
    // Returns the object to its plain state with connection_ null; context_ is kept.
    FreeConnection();
    throw;
  }
  isSecure_ = true;
}

// Decrypted bytes once secure, the base class's read before that. A return of 0 stands for the
// peer's close as well as for an error or used-up attempts.
int32_t TZqVioTcpSSL::ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) {
  if (!isSecure_) return TZqVioTcp::ReadNoWait(buffer, offset, count);
  TOpenSsl& f = Ssl();
  int r = 0;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    r = Need(f.SSL_read)(connection_, buffer + offset, count);
    // A receive time-out on the blocking socket shows up as WANT_READ and is tried again. With a
    // limit of 2 seconds, a silent peer can hold the call for about 10 * 2 = 20 seconds.
    if (r >= 0 || Need(f.SSL_get_error)(connection_, r) != kSslErrorWantRead) break;
  }
  return r < 0 ? 0 : r;
}

// May write less than count only through a 0 return, unless partial writes are enabled on the
// context, which is not done here.
int32_t TZqVioTcpSSL::WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) {
  if (!isSecure_) return TZqVioTcp::WriteNoWait(buffer, offset, count);
  TOpenSsl& f = Ssl();
  int r = 0;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // The retry repeats the same pointer and length, as OpenSSL requires after WANT_WRITE; changed
    // arguments would be rejected as a bad write retry.
    r = Need(f.SSL_write)(connection_, buffer + offset, count);
    if (r >= 0 || Need(f.SSL_get_error)(connection_, r) != kSslErrorWantWrite) break;
  }
  return r < 0 ? 0 : r;
}

bool TZqVioTcpSSL::WaitForData(int32_t timeout) {
  // Bytes already decrypted inside OpenSSL have left the socket, so waiting on the descriptor
  // alone could time out with data at hand.
  if (isSecure_ && Ssl().SSL_pending && Ssl().SSL_pending(connection_) > 0) return true;
  return TZqVioTcp::WaitForData(timeout);
}

// Gives OpenSSL's name for the negotiated version, such as "TLSv1.3", or an empty string before
// the handshake has succeeded.
std::string TZqVioTcpSSL::ProtocolVersion() const {
  if (!isSecure_ || !Ssl().SSL_get_version) return {};
  return Ssl().SSL_get_version(connection_);
}

}  // namespace zq
