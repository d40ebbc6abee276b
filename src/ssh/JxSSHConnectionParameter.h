// The settings of one SSH connection. The client component fills one
// object; the connection keeps its own copy (Assign copies every field), so
// later changes by the component never reach a running connection.
//
// Invariants: keys (the client's private key and the expected host key)
// and the client information are references the parameters do not own;
// whoever fills the object keeps them alive for the connection's life.
// Events are plain callables, empty when unset.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "crypto/JxRNG.h"
#include "ssh/JxSSHUtils.h"
#include "transport/ZqVioOptions.h"

namespace zq {

class TJxKey;

enum class TJxSSHAuthentication : uint8_t { atPublicKey, atPassword, atKeyboardInteractive };

// Events (sender: the connection or the key exchanger that raises them).
using TJxBannerEvent = std::function<void(TObject* sender, const std::string& banner)>;
// accept arrives false; the key is the server's, valid during the call.
using TJxServerKeyValidationEvent = std::function<void(TObject* sender, TJxKey& newServerKey, bool& accept)>;
using TJxSSHNotifyEvent = std::function<void(TObject* sender)>;
using TJxSSHErrorEvent = std::function<void(TObject* sender, const std::exception& error)>;
using TJxIncomingChannelEvent = std::function<void(const TChannelRequest& request)>;
// A keyboard-interactive question (RFC 4256): echo tells, per prompt,
// whether the answer may be shown as it is typed (false for secrets).
// responses arrives with one empty answer per prompt.
using TJxAuthenticationPromptEvent =
    std::function<void(TObject* sender, const std::string& name, const std::string& instruction,
                       const std::vector<std::string>& prompts, const std::vector<bool>& echo,
                       std::vector<std::string>& responses)>;
using TJxForwardingCheckEvent =
    std::function<void(TObject* sender, const std::string& address, uint32_t port, bool& allow)>;
using TJxForwardingEvent = std::function<void(TObject* sender, const std::string& address, uint32_t port)>;

class TSshConnectionParameters {
 public:
  static constexpr int64_t kDefaultRekeyLimit = 1073741824;  // 1 GiB

  // Every field is copied (keys and the client information as the same
  // references).
  void Assign(const TSshConnectionParameters& source) { *this = source; }

  // Cookies, padding, ignore decisions.
  TRef<IJxRandom> Random;
  // SSH names joined with ",".
  std::string KeyExchangeAlgorithms;
  std::string HostKeyAlgorithms;
  std::string CompressionClientToServer;
  std::string CompressionServerToClient;
  TJxSSHAuthentication Authentication = TJxSSHAuthentication::atPassword;
  std::string User;
  std::string Password;
  std::string TerminalType = TJxTerminalInfo::kDefaultTerminalType;
  int32_t Cols = 80;
  int32_t Rows = 25;
  int32_t Width = 640;
  int32_t Height = 480;
  // False installs the incoming direction without MAC (nothing sets it).
  bool CheckIncomingMac = true;
  uint32_t InitialWindowSize = 1048576;
  uint32_t MaximumPacketSize = 131072;
  // Bytes sent between client-started re-keys; 0: no re-key by volume.
  int64_t RekeyLimit = kDefaultRekeyLimit;
  int32_t ServerAliveCountMax = 3;
  int32_t ServerAliveInterval = 0;  // seconds
  TJxKey* PrivateKey = nullptr;       // not owned
  TJxKey* ExpectedHostKey = nullptr;  // not owned
  TJxSSHClientInfo* ClientInfo = nullptr;  // not owned; required to connect
  std::string ClientVersion;
  std::string ServerVersion;
  int32_t IgnoreMessageRate = 0;  // 0..100
  TIPVersion IPVersion = TIPVersion::ivIPv4;

  TJxBannerEvent OnBanner;
  TJxServerKeyValidationEvent OnServerKeyValidate;
  TJxSSHNotifyEvent OnAfterConnect;
  TJxSSHNotifyEvent OnDisconnect;
  TJxSSHErrorEvent OnError;
  TJxIncomingChannelEvent OnIncomingChannel;
  TJxAuthenticationPromptEvent OnAuthenticationPrompt;
  TJxForwardingCheckEvent OnRemoteForwardingCheck;
  TJxForwardingCheckEvent OnCancelForwardingCheck;
  TJxForwardingEvent OnForwardingStart;
  TJxForwardingEvent OnForwardingCancel;
  TJxSSHNotifyEvent OnSessionOpen;
};

}  // namespace zq
