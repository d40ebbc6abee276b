// TSSHIOHandler: carries a database connection through an SSH tunnel. The
// MySQL session makes one when the connection's SSH options are enabled
// (alone, or as the inner handler of the TLS handler), and the handler
// transport (TZqVioHandler) calls Connect and then moves the byte stream
// through the returned handle.
//
// Each Connect makes its own SSH client (TJxSSHClient) with a key storage,
// logs in to the SSH server and opens a direct-tcpip channel
// (TJxSSHChannel) from there to the database host and port. The handle owns
// all of it; Disconnect ends the tunnel.
//
// Host keys (trust on first use): without an "SSH Server Key" file, the
// first connection to a host stores the server's key in the key storage
// (item "<SSH host name>861690563F1B", a file in the storage folder) and
// every later connection, and every re-key, must present that same key;
// a different key fails with "Host key not verified" and the new key's
// SHA-256 fingerprint. With a server key file, that key is the only one
// accepted. The key storage is a file storage in SSH Storage Path (default:
// the folder current when the module was loaded), or a memory storage when
// that default folder cannot be written while loading the server key file.
//
// Client keys: the private key file is read into memory for the connection
// only; it is never written to the key storage.
//
// Invariants: the handler keeps no per-connection state (everything lives in
// the handle); a handle of another handler is refused.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transport/ZqIOHandler.h"

namespace zq {

class TJxKey;
class TJxSSHChannel;
class TJxSSHClient;
class TJxStorage;

// What one tunnel is made of, freed in reverse order of making: the channel
// before the client, the client before the keys and the storage.
class TSSHIOHandle : public TZqIOHandle {
 public:
  TSSHIOHandle();
  ~TSSHIOHandle() override;

  TJxSSHChannel& Channel() const { return *channel_; }
  TJxSSHClient* Client() const { return client_.get(); }
  TJxStorage* Storage() const { return storage_.get(); }

 private:
  friend class TSSHIOHandler;
  std::unique_ptr<TJxStorage> storage_;
  std::unique_ptr<TJxKey> privateKey_;
  std::unique_ptr<TJxSSHClient> client_;
  std::unique_ptr<TJxSSHChannel> channel_;
};

class TSSHIOHandler : public TZqIOHandler {
 public:
  // Every storage item name of the tunnel ends with this.
  static constexpr const char* kNameSuffix = "861690563F1B";
  // Key files are read up to this many times, kRetryDelayMs apart, while
  // the file itself cannot be read.
  static constexpr int kImportAttempts = 10;
  static constexpr int kRetryDelayMs = 500;

  // Makes TSSHIOHandler the session's SSH handler (once per process).
  static void Register();

  std::string GetHandlerType() const override { return "ssh"; }
  std::unique_ptr<TZqIOHandle> Connect(const std::string& server, int32_t port, const THttpOptions* httpOptions,
                                       const TProxyOptions* proxyOptions, const TSSLOptions* sslOptions,
                                       const TSSHOptions* sshOptions, TIPVersion ipVersion) override;
  void Disconnect(TZqIOHandle* handle) override;
  int32_t ReadNoWait(TZqIOHandle* handle, uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t Read(TZqIOHandle* handle, uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t Write(TZqIOHandle* handle, const uint8_t* buffer, int32_t offset, int32_t count) override;
  // -1: up to 2^31 - 1 ms.
  bool WaitForData(TZqIOHandle* handle, int32_t timeout) override;
  int32_t GetTimeout(TZqIOHandle* handle) override;
  // Seconds; 0 waits up to 2^31 - 1 seconds.
  void SetTimeout(TZqIOHandle* handle, int32_t value) override;

  // Item names: the server key of a host, and a client key file's name
  // without folders and last extension; both with the suffix.
  static std::string HostKeyName(const std::string& hostName);
  static std::string ClientKeyName(const std::string& fileName);
  // A key file into key, retried while the file cannot be read.
  static void ImportKeyFile(TJxKey& key, const std::string& fileName, const std::string& password);
  // The answers of a keyboard-interactive question: the password for a
  // single hidden prompt that asks for a password, nothing otherwise.
  static void AnswerPrompts(const std::string& password, const std::vector<std::string>& prompts,
                            const std::vector<bool>& echo, std::vector<std::string>& responses);

 private:
  static TSSHIOHandle& HandleOf(TZqIOHandle* handle);
  static void LoadKeys(TSSHIOHandle& handle, const TSSHOptions& options);
  static void ValidateServerKey(TJxSSHClient& client, TJxKey& newServerKey, bool& accept);
};

}  // namespace zq
