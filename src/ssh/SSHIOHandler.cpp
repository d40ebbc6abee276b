// The SSH I/O handler of the database connection (see SSHIOHandler.h).
#include "ssh/SSHIOHandler.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>

#include "mysql/MySqlSession.h"
#include "pki/JxFileStorage.h"
#include "pki/JxKey.h"
#include "ssh/JxSSHChannel.h"
#include "ssh/JxSSHClient.h"

namespace zq {

namespace {

bool AsksForPassword(std::string_view prompt) {
  std::string lower(prompt);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("password") != std::string::npos;
}

// The storage's error when an item file (or its folder) cannot be made.
bool IsFileCreationError(const std::exception& e) {
  if (dynamic_cast<const EJxError*>(&e) != nullptr) return false;
  const std::string_view text = e.what();
  return text.rfind("Cannot create file", 0) == 0 || text.rfind("Cannot create folder", 0) == 0;
}

// The key named name in storage, filled from a key file (an existing one
// is replaced in place).
void ImportIntoStorage(TJxStorage& storage, const std::string& name, const std::string& fileName,
                       const std::string& password) {
  TJxKeyList& keys = *storage.GetKeys();
  if (TJxKey* key = keys.FindKey(name); key != nullptr) {
    TSSHIOHandler::ImportKeyFile(*key, fileName, password);
    return;
  }
  auto key = std::make_unique<TJxKey>();
  TSSHIOHandler::ImportKeyFile(*key, fileName, password);
  key->SetName(name);
  keys.Add(key.get(), true);
  key.release();  // the list owns it now
}

}  // namespace

// --- handle ----------------------------------------------------------------------------

TSSHIOHandle::TSSHIOHandle() = default;

TSSHIOHandle::~TSSHIOHandle() {
  channel_.reset();
  client_.reset();
  privateKey_.reset();
  storage_.reset();
}

// --- names and keys --------------------------------------------------------------------

std::string TSSHIOHandler::HostKeyName(const std::string& hostName) { return hostName + kNameSuffix; }

std::string TSSHIOHandler::ClientKeyName(const std::string& fileName) {
  std::string base = fileName;
  const size_t slash = base.find_last_of("/\\");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return base + kNameSuffix;
}

void TSSHIOHandler::ImportKeyFile(TJxKey& key, const std::string& fileName, const std::string& password) {
  for (int attempt = 1;; ++attempt) {
    try {
      key.ImportFromFile(fileName, password);
      return;
    } catch (const EJxError&) {
      // The file was read: a wrong password or a broken key stays so.
      throw;
    } catch (const std::exception&) {
      if (attempt >= kImportAttempts) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryDelayMs));
  }
}

void TSSHIOHandler::AnswerPrompts(const std::string& password, const std::vector<std::string>& prompts,
                                  const std::vector<bool>& echo, std::vector<std::string>& responses) {
  if (responses.empty()) return;
  if (prompts.size() == 1 && echo.size() == 1 && !echo[0] && AsksForPassword(prompts[0])) responses[0] = password;
}

void TSSHIOHandler::LoadKeys(TSSHIOHandle& handle, const TSSHOptions& options) {
  TJxStorage& storage = *handle.storage_;
  if (!options.ServerKey.empty()) {
    const std::string name = HostKeyName(options.Hostname.empty() ? std::string("localhost") : options.Hostname);
    ImportIntoStorage(storage, name, options.ServerKey, "");
    handle.client_->SetHostKeyName(name);
  }
}

// --- trust on first use ----------------------------------------------------------------

void TSSHIOHandler::ValidateServerKey(TJxSSHClient& client, TJxKey& newServerKey, bool& accept) {
  // A server key file was given: only that key, which the client compares
  // itself, is accepted.
  if (!client.HostKeyName().empty()) return;
  TJxStorage* storage = client.KeyStorage();
  if (storage == nullptr) return;
  const std::string name = HostKeyName(client.HostName());
  TJxKeyList& keys = *storage->GetKeys();
  if (TJxKey* stored = keys.FindKey(name); stored != nullptr) {
    accept = stored->IsEqual(&newServerKey);
    return;
  }
  auto key = std::make_unique<TJxKey>();
  key->Assign(newServerKey);
  key->SetName(name);
  keys.Add(key.get(), true);
  key.release();
  accept = true;
}

// --- connecting ------------------------------------------------------------------------

std::unique_ptr<TZqIOHandle> TSSHIOHandler::Connect(const std::string& server, int32_t port,
                                                    const THttpOptions* httpOptions,
                                                    const TProxyOptions* proxyOptions, const TSSLOptions*,
                                                    const TSSHOptions* sshOptions, TIPVersion) {
  if (sshOptions == nullptr) throw EJxError(seInvalidInputArgs);
  const TSSHOptions& options = *sshOptions;
  auto handle = std::make_unique<TSSHIOHandle>();
  handle->client_ = std::make_unique<TJxSSHClient>();
  TJxSSHClient& client = *handle->client_;

  // The key storage: a file storage in Path (or the start-up folder), a
  // memory storage when the start-up folder cannot take the server key.
  {
    auto files = std::make_unique<TJxFileStorage>();
    if (!options.Path.empty()) files->SetPath(options.Path);
    handle->storage_ = std::move(files);
    try {
      LoadKeys(*handle, options);
    } catch (const std::exception& e) {
      if (!options.Path.empty() || !IsFileCreationError(e)) throw;
      handle->storage_ = std::make_unique<TJxMemoryStorage>();
      client.SetHostKeyName("");
      LoadKeys(*handle, options);
    }
  }
  client.SetKeyStorage(handle->storage_.get());
  if (!options.ClientKey.empty()) {
    // Read for this connection only: a private key never goes to a storage.
    handle->privateKey_ = std::make_unique<TJxKey>();
    ImportKeyFile(*handle->privateKey_, options.ClientKey, options.ClientKeyPassword);
    if (!handle->privateKey_->GetIsPrivate())
      throw EJxError(std::string(JxErrorMessage(sePrivateKeyNotFound)) + " in the file " + options.ClientKey,
                     sePrivateKeyNotFound);
    client.SetPrivateKeyName(ClientKeyName(options.ClientKey));
    client.SetPrivateKey(handle->privateKey_.get());
  }

  using SA = TJxSymmetricAlgorithm;
  for (SA c : {SA::saAES192_cbc, SA::saAES256_cbc, SA::saAES192_ctr, SA::saAES256_ctr}) {
    client.CiphersClient().Add(c);
    client.CiphersServer().Add(c);
  }
  client.HostKeyAlgorithms().Add(TJxAsymmetricAlgorithm::aaDSA);
  client.SetHostName(options.Hostname);
  client.SetPort(options.Port);
  client.SetUser(options.Username);
  client.SetPassword(options.Password);
  if (httpOptions != nullptr) client.SetHttpOptions(*httpOptions);
  if (proxyOptions != nullptr) client.SetProxyOptions(*proxyOptions);
  client.OnServerKeyValidate = [](TJxSSHClient* sender, TJxKey& key, bool& accept) {
    ValidateServerKey(*sender, key, accept);
  };
  client.OnAuthenticationPrompt = [](TJxSSHClient* sender, const std::string&, const std::string&,
                                     const std::vector<std::string>& prompts, const std::vector<bool>& echo,
                                     std::vector<std::string>& responses) {
    AnswerPrompts(sender->Password(), prompts, echo, responses);
  };
  client.SetAuthentication(options.ClientKey.empty() ? TJxSSHAuthentication::atPassword
                                                     : TJxSSHAuthentication::atPublicKey);
  // Trust on first use: the key stored for this host is what the check
  // compares, so its type is the one to ask for (a server holds several).
  if (client.HostKeyName().empty()) client.SetKnownHostKeyName(HostKeyName(client.HostName()));
  try {
    client.Connect();
  } catch (const EJxError& e) {
    // A password the server refuses, or does not take by that method, is
    // offered once more through keyboard-interactive when the server
    // lists it.
    const std::string_view text = e.what();
    if (e.ErrorCode() != seAuthenticationFailed || client.Authentication() != TJxSSHAuthentication::atPassword ||
        text.find("keyboard-interactive") == std::string_view::npos)
      throw;
    client.SetAuthentication(TJxSSHAuthentication::atKeyboardInteractive);
    client.Connect();
  }

  handle->channel_ = std::make_unique<TJxSSHChannel>();
  TJxSSHChannel& channel = *handle->channel_;
  channel.SetDirect(true);
  channel.SetClient(&client);
  channel.SetDestHost(server);
  channel.SetDestPort(port);
  channel.SetTimeout(client.Timeout());
  channel.Connect();
  return handle;
}

// --- the byte stream -------------------------------------------------------------------

TSSHIOHandle& TSSHIOHandler::HandleOf(TZqIOHandle* handle) {
  auto* h = dynamic_cast<TSSHIOHandle*>(handle);
  if (h == nullptr || !h->channel_) throw Exception("Invalid class typecast");
  return *h;
}

void TSSHIOHandler::Disconnect(TZqIOHandle* handle) {
  TSSHIOHandle& h = HandleOf(handle);
  h.channel_->Disconnect();
  if (h.client_) {
    h.channel_->SetClient(nullptr);
    h.client_.reset();
  }
}

int32_t TSSHIOHandler::ReadNoWait(TZqIOHandle* handle, uint8_t* buffer, int32_t offset, int32_t count) {
  TJxSSHChannel& channel = *HandleOf(handle).channel_;
  const int32_t n = channel.ReadNoWait(buffer + offset, count);
  // Nothing from a channel still open: the wait ran out. Said as a time-out,
  // as the socket roads say it, so the reader stops at once instead of
  // taking the empty read for a pause and waiting the time-out again.
  if (n == 0 && count > 0 && channel.GetConnected())
    throw SocketException("The SSH channel received nothing within the time-out", ETIMEDOUT);
  return n;
}

int32_t TSSHIOHandler::Read(TZqIOHandle* handle, uint8_t* buffer, int32_t offset, int32_t count) {
  return HandleOf(handle).channel_->Read(buffer + offset, count);
}

int32_t TSSHIOHandler::Write(TZqIOHandle* handle, const uint8_t* buffer, int32_t offset, int32_t count) {
  TJxSSHChannel& channel = *HandleOf(handle).channel_;
  const int32_t n = channel.Write(buffer + offset, count);
  // A short count alone makes a bare "lost connection": the transport's
  // reason goes with it when it failed.
  if (n < count && channel.SshChannel() != nullptr) {
    int32_t code = 0;
    std::string reason = channel.SshChannel()->SendFailure(code);
    // The write found the channel closed already: the close's reason (the
    // connection's, when it went first).
    if (reason.empty()) reason = channel.SshChannel()->CloseReason();
    if (!reason.empty()) throw SocketException(std::move(reason), code);
  }
  return n;
}

bool TSSHIOHandler::WaitForData(TZqIOHandle* handle, int32_t timeout) {
  return TJxSSHChannelUtils::WaitForData(*HandleOf(handle).channel_, 1,
                                         timeout == -1 ? TJxSSHCustomChannel::kMaxWaitMs : timeout);
}

int32_t TSSHIOHandler::GetTimeout(TZqIOHandle* handle) { return HandleOf(handle).channel_->Timeout(); }

void TSSHIOHandler::SetTimeout(TZqIOHandle* handle, int32_t value) {
  HandleOf(handle).channel_->SetTimeout(value == 0 ? TJxSSHCustomChannel::kMaxWaitMs : value);
}

// --- registration ----------------------------------------------------------------------

void TSSHIOHandler::Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    TMySqlSession::SetSSHIOHandlerFactory([] { return std::unique_ptr<TZqIOHandler>(new TSSHIOHandler()); });
  });
}

}  // namespace zq
