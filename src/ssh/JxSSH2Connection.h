// The SSH-2 transport of a client connection: the key exchanger
// (TKeyExchanger: KEXINIT negotiation; Curve25519, ECDH on the NIST curves,
// fixed and negotiated Diffie-Hellman groups; exchange hash, host-key check,
// key derivation, NEWKEYS) and the transport side of the SSH-2 connection
// (TSsh2Connection: identification, first key exchange, the send path with
// its byte counter and re-keying, synchronous receiving while connecting,
// the transport messages of the dispatcher, the service request).
//
// The connection protocol side (JxSSH2Authentication.cpp and
// JxSSH2ConnectionProtocol.cpp): Connect, user authentication as an explicit
// state machine (TAuthState: none, then password, keyboard-interactive or
// public key with the signature algorithm chosen from the server's
// "server-sig-algs"), the dispatcher of connection messages (channel
// messages to the channels, channel opens and global requests from the
// server, answers to our global requests), channel opens, remote
// forwarding requests and keep-alive.
//
// A key exchange is an explicit state machine (TKeyExchanger::TState): the
// first exchange runs it to the end synchronously (Run); a re-key is started
// by the byte counter (Start) or by the server's KEXINIT and advances one
// received packet at a time (Step) on the receiving thread.
//
// Invariants:
//   - The host key is never accepted silently: it must equal the expected
//     host key, or the server-key event must accept it; with neither the
//     exchange fails with "Host key not verified".
//   - Peer values are checked before use: f (and a negotiated group's g)
//     must lie in 1 < v < p - 1; a negotiated group's size must lie within
//     the request; ECDH points must decode on the curve; an all-zero X25519
//     result is refused. A key-exchange message with bytes left over is a
//     protocol error.
//   - After our KEXINIT of a re-key and until our NEWKEYS, no message other
//     than transport and key-exchange messages (RFC 4253 section 7.1) is
//     sent: other senders wait, and what the receiving thread sends meanwhile
//     is held and sent under the new keys. NEWKEYS and the switch to the new
//     outgoing keys happen under the send lock together.
//   - Strict key exchange (kex-strict-c/s-v00@openssh.com, offered in the
//     first KEXINIT): when the server offers it too, any message other than
//     the exchange's own during the first exchange ends the connection, and
//     each direction's sequence number restarts at 0 after its NEWKEYS.
//   - Secrets (exponents, shared secret, derived keys) are wiped when they
//     are no longer needed.
//   - A password is sent only by a method the server lists after "none"
//     ("password", or "keyboard-interactive" for a single prompt with echo
//     off that asks for a password); authentication failures name the
//     methods the server lists.
//   - Pending global requests and the remote-forwarding table are guarded
//     by one lock; the requester frees its request only after taking it off
//     the list under that lock, so the receiving thread never signals a
//     freed request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/JxAlgorithmKinds.h"
#include "crypto/JxBigInteger.h"
#include "crypto/JxECCryptography.h"
#include "crypto/JxHashAlgorithm.h"
#include "crypto/JxSymmetricAlgorithm.h"
#include "ssh/JxClient.h"
#include "ssh/JxSSH2DataHandler.h"

namespace zq {

class TSsh2Connection;
class TSsh2Channel;
class TJxKey;
class TJxIntervalProcessor;

// SSH-2 message numbers of the transport layer (RFC 4253, 4419, 5656, 8308).
enum : uint8_t {
  SSH_MSG_DISCONNECT = 1,
  SSH_MSG_IGNORE = 2,
  SSH_MSG_UNIMPLEMENTED = 3,
  SSH_MSG_DEBUG = 4,
  SSH_MSG_SERVICE_REQUEST = 5,
  SSH_MSG_SERVICE_ACCEPT = 6,
  SSH_MSG_EXT_INFO = 7,
  SSH_MSG_KEXINIT = 20,
  SSH_MSG_NEWKEYS = 21,
  SSH_MSG_KEXDH_INIT = 30,
  SSH_MSG_KEXDH_REPLY = 31,
  SSH_MSG_KEX_DH_GEX_GROUP = 31,
  SSH_MSG_KEX_DH_GEX_INIT = 32,
  SSH_MSG_KEX_DH_GEX_REPLY = 33,
  SSH_MSG_KEX_DH_GEX_REQUEST = 34,
};

// Names that only signal a feature in the key-exchange list.
inline constexpr std::string_view kExtInfoClient = "ext-info-c";
inline constexpr std::string_view kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kStrictKexServer = "kex-strict-s-v00@openssh.com";

// The algorithm objects of one direction after NEWKEYS.
struct TSshDirectionKeys {
  TRef<ICryptoTransform> Cipher;
  TRef<ICryptoTransform> ChaChaBodyCipher;
  std::shared_ptr<IJxCompression> Compressor;
  bool LengthInClear = false;
  TRef<THashAlgorithm> Mac;
};

class TKeyExchanger : public TObject {
  ZQ_CLASS(TKeyExchanger, TObject)

 public:
  enum TState : uint8_t {
    ksIdle = 0,            // made for a server-started re-key
    ksKexInitSent = 1,
    ksDHInitSent = 2,
    ksGexRequestSent = 3,
    ksGexInitSent = 4,
    ksEcdhInitSent = 5,
    ksNewKeysSent = 6,
    ksFinished = 7,
  };

  // The group sizes a group exchange asks for.
  static constexpr uint32_t kGexMin = 1024, kGexPreferred = 2048, kGexMax = 8192;

  // sessionId: the connection's for a re-key, empty for the first exchange.
  TKeyExchanger(TSsh2Connection* connection, const TBytes& sessionId);
  ~TKeyExchanger() override;

  // The first name of clientList (in its order) that serverList holds,
  // compared without case; pieces are not trimmed, empty ones skipped.
  // None: EJxError(code) "<code text> (<client> <-> <server>)".
  virtual std::string Negotiate(std::string_view clientList, std::string_view serverList, TJxErrorCode code);
  virtual TSshDirectionKeys GetOutgoingAlgorithms();
  virtual TSshDirectionKeys GetIncomingAlgorithms();
  // The first exchange, synchronously; errors raise.
  virtual bool Run();
  // A client-started re-key: sends the KEXINIT.
  virtual void Start();
  // One received packet of a re-key.
  virtual void Step(TSsh2Packet& packet);

  TState State() const { return state_; }
  TJxKeyExchangeAlgorithm Method() const { return method_; }
  bool ServerFirst() const { return serverFirst_; }
  const TBytes& ExchangeHash() const { return exchangeHash_; }
  const TBytes& SessionId() const { return sessionId_; }
  // The shared secret as an unsigned big-endian number without leading
  // zeros (wiped once NEWKEYS has been received).
  const TBytes& SharedSecret() const { return sharedSecret_; }
  // The transcript of the exchange hash.
  const TBytes& ClientKexInit() const { return clientKexInit_; }
  const TBytes& ServerKexInit() const { return serverKexInit_; }
  const TBytes& HostKeyBlob() const { return hostKeyBlob_; }
  // Q_C and Q_S of ECDH, or e and f of Diffie-Hellman as mpint bytes.
  TBytes ClientPublic() const;
  TBytes ServerPublic() const;
  // RFC 4253 section 7.2: HASH(K || H || letter || session_id) extended by
  // HASH(K || H || K1 || ... ) to length bytes.
  TBytes DeriveKey(char letter, int32_t length) const;
  // The hash of the method (SHA-256 for Curve25519 and the SHA-256
  // groups, by curve size for ECDH, SHA-512 for groups 16 and 18, SHA-1
  // for the SHA-1 methods).
  static TJxHashKind ExchangeHashKind(TJxKeyExchangeAlgorithm method);

  // --- steps, public for the state tests ----------------------------------------
  TBytes BuildKexInit();
  void ParseKexInit(const TSsh2Packet& packet);
  void ParseKexInit(std::span<const uint8_t> payload);
  void ProcessNewKeys(const TSsh2Packet& packet);

 private:
  bool IsEcdh() const;
  bool IsGroupExchange() const;
  void SendKexInit();
  void SendFirstMethodMessage();
  void SendDHInit();
  void SendGexRequest();
  void ProcessGexGroup(const TSsh2Packet& packet);
  void SendGexInit();
  void SendEcdhInit();
  void ProcessDHReply(const TSsh2Packet& packet, uint8_t expected);
  void ProcessEcdhReply(const TSsh2Packet& packet);
  // Host-key check and session identifier after every reply.
  void FinishReply(const TBytes& hostKey, const TBytes& signature);
  void VerifyHostKey(const TBytes& hostKey, const TBytes& signature, const TBytes& hash);
  void SendNewKeys();
  // e := g^x mod p sent as the method's message; state := next.
  void SendDHValue(const TBigInteger& p, const TBigInteger& g, int exponentBytes, uint8_t message, TState next);
  // x, e := g^x mod p with numBytes random bytes of exponent.
  void MakeExponent(const TBigInteger& p, const TBigInteger& g, int numBytes);
  void ComputeDHSecret(const TBigInteger& p, const TBigInteger& f);
  // The part of the exchange-hash input every method shares: V_C, V_S,
  // I_C, I_S, K_S.
  TSSH2DataStream HashPrefix(const TBytes& hostKey) const;
  TBytes HashOf(const TSSHDataStream& data) const;
  TSshDirectionKeys MakeKeys(bool outgoing);

  bool serverFirst_ = false;
  TSsh2Connection* connection_;
  TBytes serverKexInit_;  // I_S
  TBytes clientKexInit_;  // I_C
  TState state_ = ksIdle;
  TJxKeyExchangeAlgorithm method_ = TJxKeyExchangeAlgorithm::keCurve25519Sha256;
  uint32_t gexMin_ = kGexMin, gexPreferred_ = kGexPreferred, gexMax_ = kGexMax;
  TBigInteger fixedPrime_;
  TBigInteger gexPrime_;
  TBigInteger generator_;
  TBigInteger x_;
  int xBits_ = 0;
  TBigInteger e_;
  TBigInteger f_;
  TBytes sharedSecret_;
  TJxECName curve_ = TJxECName::x25519;
  TJxECKeyData ephemeral_;
  TBytes qc_;
  TBytes qs_;
  TBytes hostKeyBlob_;
  TJxHashKind signatureHash_ = hkSHA1;
  TBytes exchangeHash_;
  TBytes sessionId_;
  // Negotiated names of this exchange.
  std::string hostKeyName_;
  TJxAsymmetricAlgorithm hostKeyAlgorithm_ = TJxAsymmetricAlgorithm::aaRSA;
  TJxSymmetricAlgorithm cipherCS_ = TJxSymmetricAlgorithm::saAES256_ctr;
  TJxSymmetricAlgorithm cipherSC_ = TJxSymmetricAlgorithm::saAES256_ctr;
  TJxHMACAlgorithm macCS_ = TJxHMACAlgorithm::hmacSHA2_256;
  TJxHMACAlgorithm macSC_ = TJxHMACAlgorithm::hmacSHA2_256;
  uint8_t compressionCS_ = 0;
  uint8_t compressionSC_ = 0;
};

// User-authentication message numbers (RFC 4252, 4256).
enum : uint8_t {
  SSH_MSG_USERAUTH_REQUEST = 50,
  SSH_MSG_USERAUTH_FAILURE = 51,
  SSH_MSG_USERAUTH_SUCCESS = 52,
  SSH_MSG_USERAUTH_BANNER = 53,
  SSH_MSG_USERAUTH_PK_OK = 60,
  SSH_MSG_USERAUTH_INFO_REQUEST = 60,
  SSH_MSG_USERAUTH_INFO_RESPONSE = 61,
};

// A global request of ours waiting for its answer.
struct TPortForwardingEvent {
  bool Success = false;
  std::unique_ptr<TEvent> Event = CreateEventObject(false);
};

// A remote forwarding the server granted (RemotePort -1 once cancelled).
struct TRemoteForwarding {
  int32_t RemotePort = 0;
  std::string TargetHost;
  int32_t TargetPort = 0;
};

// The packet handler of the receiving side: every packet goes to the
// connection's dispatcher; errors there go to the error event and receiving
// goes on.
class TCallbackSsh2PacketHandler : public TSsh2DataHandler {
 public:
  explicit TCallbackSsh2PacketHandler(TSsh2Connection* connection) : connection_(connection) {}
  void HandlePacket(TSsh2Packet& packet) override;
  void HandleError(const std::exception& error) override;
  void HandleClose() override;

 private:
  TSsh2Connection* connection_;
};

class TSsh2Connection : public TSshConnection {
  ZQ_CLASS(TSsh2Connection, TSshConnection)

 public:
  explicit TSsh2Connection(const TSshConnectionParameters& parameters);
  ~TSsh2Connection() override;

  // The states of user authentication.
  enum TAuthState : uint8_t {
    asStart = 0,         // nothing sent
    asQuerySent = 1,     // "none" sent, or a public-key query
    asKeyAccepted = 2,   // the server will take a signature of the key
    asSignedSent = 3,    // the signed request is out
    asFinished = 4,
  };
  // The name sent in keep-alive requests: one the server does not know,
  // so it answers REQUEST_FAILURE.
  static constexpr std::string_view kKeepAliveRequest = "keepalive@com";

  void ExchangeVersions() override;
  TDataPacket& ReadData(int32_t needed) override;
  void Dispose() override;
  // Identification, first key exchange, "ssh-userauth" with the server's
  // extensions, user authentication; then receiving moves to the
  // transport's receive thread and the keep-alive timer starts.
  void Connect(TZqVio* vio) override;
  void Disconnect(std::string_view message) override;

  // --- user authentication ------------------------------------------------------------
  virtual void DoAuthentication();
  // Passes until finished; a failure raises seAuthenticationFailed with
  // the methods the server lists.
  virtual void Authenticate();
  TAuthState AuthenticationState() const { return authState_; }
  // The methods the server said can continue, as it sent them.
  const std::string& AuthenticationFailureText() const { return failureText_; }
  // The signature algorithm chosen for the private key.
  const std::string& PublicKeyAlgorithm() const { return publicKeyAlgorithm_; }

  // --- channels and global requests ---------------------------------------------------
  // False: the client serves no session channels.
  virtual bool AcceptSessionChannel() { return false; }
  virtual bool FindRemoteForwarding(bool forwarded, int32_t connectedPort, std::string& targetHost,
                                    int32_t& targetPort);
  // Each registers a new channel and sends its open; the caller owns the
  // channel and waits for its open reply.
  virtual std::unique_ptr<TSsh2Channel> OpenDirectTcpipChannel(const std::string& host, int32_t port,
                                                               const std::string& originatorAddress,
                                                               int32_t originatorPort);
  std::unique_ptr<TSsh2Channel> OpenSessionChannel();
  // Confirms a channel the server opened.
  std::unique_ptr<TSsh2Channel> ConfirmForwardedChannel(const TChannelRequest& request);
  // "tcpip-forward": true when the server granted it within timeoutMs.
  bool RequestRemoteForwarding(const std::string& host, int32_t port, uint32_t timeoutMs, int32_t targetPort,
                               const std::string& targetHost);
  void CancelRemoteForwarding(const std::string& host, int32_t port);
  std::vector<TRemoteForwarding> RemoteForwardings();
  // Keep-alive requests sent since the last answer.
  int32_t KeepAliveCounter() const { return keepAliveCounter_.load(); }
  // One tick of the keep-alive timer (public for tests).
  void KeepAliveTimer();

  // Packet socket over the transport, identification, first key exchange.
  void OpenTransport(TZqVio* vio);
  // The "ssh-userauth" service request; reads the server's EXT_INFO first
  // when one comes.
  void RequestUserAuthService();
  // An EXT_INFO payload (RFC 8308): the value of "server-sig-algs" into
  // serverSigAlgs (unchanged without one); a malformed message raises
  // seInvalidMessage.
  static void ReadExtInfo(std::span<const uint8_t> payload, std::string& serverSigAlgs);
  // Switches to receiving on the transport's receive thread.
  void StartReceiving();
  void CloseConnection();

  // The send path of every message: the gate of a running re-key, the
  // byte counter that starts re-keys, optional IGNORE messages.
  void SendPayload(const uint8_t* payload, int32_t offset, int32_t count);
  void SendPayload(const TBytes& payload) { SendPayload(payload.data(), 0, static_cast<int32_t>(payload.size())); }
  // The send path without IGNORE messages and without the gate.
  void SendPacket(const uint8_t* payload, int32_t offset, int32_t count);
  // Synchronous receiving while connecting: skips IGNORE and DEBUG (unless
  // strict key exchange forbids them in the first exchange); a DISCONNECT
  // raises with the server's text.
  TSsh2Packet& ReceivePacket();
  // The dispatcher of received packets (on the receiving thread).
  virtual void HandlePacket(TSsh2Packet& packet);
  bool IsRekeying();
  void StartRekey();

  // --- used by the key exchanger ----------------------------------------------------
  // A KEXINIT: sent under the send lock together with closing the gate of
  // a re-key.
  void SendKexInit(const TBytes& payload);
  // NEWKEYS under the old keys, then the new outgoing keys, the sequence
  // number restart of strict key exchange and the held messages, all under
  // the send lock; then the gate opens.
  void SendNewKeys(TSshDirectionKeys keys);
  void SetIncomingKeys(TSshDirectionKeys keys);
  void SetSessionId(const TBytes& sessionId) { sessionId_ = sessionId; }
  bool StrictKex() const { return strictKex_; }
  // Raises when a message that strict key exchange forbids came first.
  void SetStrictKex(bool value);
  bool InInitialKex() const { return initialKex_; }
  TSsh2Packet& SendPacketObject() { return *sendPacket_; }
  TCallbackSsh2PacketHandler& PacketHandler() { return *packetHandler_; }
  // The exchanger of the first exchange and of every re-key.
  virtual std::unique_ptr<TKeyExchanger> CreateKeyExchanger(const TBytes& sessionId);
  bool Connected() const { return connected_; }
  const std::string& ServerSignatureAlgorithms() const { return serverSigAlgs_; }
  TKeyExchanger* RekeyExchanger() const { return rekeyExchanger_.get(); }
  // Key re-exchanges completed since the first one (either side started).
  int32_t CompletedRekeys() const { return completedRekeys_.load(); }

 protected:
  // Messages the transport does not handle itself (service, user
  // authentication and connection messages); false: not handled, ignored.
  virtual bool DispatchConnectionMessage(TSsh2Packet& packet);
  void HandleChannelOpen(TSSH2DataReader& reader);
  void HandleGlobalRequest(TSSH2DataReader& reader);
  // The text of a disconnect message, for the close reason.
  static std::string DisconnectReason(const TSsh2Packet& packet);
  void RaiseIfDisconnect(const TSsh2Packet& packet);
  void SetConnected(bool value) { connected_ = value; }

 private:
  // Under the send lock.
  void SendLocked(const uint8_t* payload, int32_t offset, int32_t count);
  void OpenGate();
  void StepRekey(TSsh2Packet& packet);
  // Authentication steps (JxSSH2Authentication.cpp).
  bool MethodOffered(std::string_view method) const;
  // Sends the request of the current state; false when there is nothing
  // to send (the attempt ends with a failure).
  bool SendAuthenticationRequest();
  // Reads answers until one ends the pass; true when it was a failure.
  bool ProcessAuthenticationAnswers();
  void SendPublicKeyQuery(bool signedRequest);
  void AnswerInfoRequest(TSSH2DataReader& reader);
  // A new channel of ours and its CHANNEL_OPEN of type, with the type's
  // own fields after the common ones.
  std::unique_ptr<TSsh2Channel> SendChannelOpen(uint8_t kind, std::string_view type,
                                                const TSSH2DataStream* typeFields);
  void StartKeepAlive();
  void OnKeepAliveTick(TObject* sender);
  // Queues request (null: an answer nobody waits for) and sends a global
  // request with want-reply; with an address, its address and port follow.
  void SendGlobalRequest(std::string_view name, TPortForwardingEvent* request, std::string_view address = {},
                         int32_t port = 0);

  std::atomic<int32_t> completedRekeys_{0};
  bool keysInEffect_ = false;
  std::unique_ptr<TKeyExchanger> rekeyExchanger_;
  int64_t sentBytes_ = 0;
  // A packet went out only in part (a lapsed or interrupted write): the
  // stream cannot go on, every later send fails at once. Under sendLock_.
  bool sendBroken_ = false;
  std::mutex sendLock_;
  std::condition_variable gateChanged_;
  bool gateClosed_ = false;
  std::vector<TBytes> heldPayloads_;
  std::recursive_mutex rekeyLock_;
  bool connected_ = false;
  bool strictKex_ = false;
  bool initialKex_ = false;
  bool sawNonKexMessage_ = false;
  std::string serverSigAlgs_;
  TAuthState authState_ = asStart;
  std::string failureText_;
  std::string publicKeyAlgorithm_;
  // Our global requests that wait for an answer, in the order sent; null
  // for a keep-alive request or one whose requester gave up (answers come
  // in request order, so each still takes its place).
  std::mutex requestLock_;  // the pending requests and the forwarding table
  std::deque<TPortForwardingEvent*> pendingRequests_;  // not owned
  std::mutex requestSendLock_;  // a request is queued and sent in one step
  std::vector<TRemoteForwarding> remoteForwardings_;
  std::atomic<int32_t> keepAliveCounter_{0};
  std::unique_ptr<TJxIntervalProcessor> keepAliveTimer_;
  std::unique_ptr<TSsh2Packet> sendPacket_;
  std::unique_ptr<TCallbackSsh2PacketHandler> packetHandler_;
};

}  // namespace zq
