// The TLS record layer and the secure controller.
//
// TRecordLayer turns plaintext into TLS records and records back into
// plaintext for TLS 1.0 to 1.3 (SSL 3.0 framing and MAC too): framing,
// fragmentation, protection by every cipher kind (stream, CBC, AES-GCM,
// ChaCha20-Poly1305, the TLS 1.3 AEAD form), sequence numbers, size limits
// and the dispatch of received records to the handshake layer it owns.
// Protected records go into a byte pipe that the controller drains.
//
// TSecureController drives one connection between a byte source and sink
// supplied by its owner and the record layer: it pulls raw bytes through
// OnReceive, has the record layer process whole records, keeps decrypted
// application data in a receive buffer, drains the pipe through OnSend,
// runs the handshake loop, and carries the error and closed state.
//
// Record-layer invariants:
// - Every received record is checked before it is touched: its length
//   against the receive limit plus the expansion allowance, a CBC record
//   against IV + round-up(MAC + 1, block) and the block size, an AEAD
//   record against nonce + tag. CBC padding and MAC are checked without a
//   branch on secret data: the MAC is always computed (over a length that
//   does not depend on whether the padding was good, and with the same
//   number of hash blocks whatever the padding length), compared in
//   constant time, and one error (bad_record_mac, seCorruptMessage) covers
//   bad padding and bad MAC alike.
// - The plaintext limit for sending is the limit the peer announced
//   (record_size_limit, max_fragment_length); the limit for receiving is
//   the one this side announced; in TLS 1.3 a record_size_limit counts the
//   inner content-type byte (RFC 8449).
// - Records with an empty plaintext are processed as empty fragments; more
//   than 32 of them in a row (TLS 1.3 change_cipher_spec records counted
//   with them) end with unexpected_message, and the error names the bound,
//   as it does for the runs below.
// - Steady traffic allocates nothing: records are assembled in pipe memory
//   and decrypted in place in the receive message.
// - Lock order: protect lock, then send lock; both re-entrant.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "crypto/JxHashAlgorithm.h"
#include "crypto/JxRNG.h"
#include "crypto/JxSymmetricAlgorithm.h"
#include "support/ZqFunctions.h"
#include "tls/JxHandshakeLayer.h"
#include "tls/JxHandshakeMessage.h"
#include "tls/JxPipe.h"
#include "tls/JxSecurityOptions.h"
#include "transport/JxReceiveBuffer.h"

namespace zq {

class TRecordLayer {
 public:
  using THandshakeLayerFactory =
      std::function<std::unique_ptr<THandshakeLayer>(TRecordLayer* recordLayer, TJxSecurityOptions* options)>;

  static constexpr int32_t kMaxFragmentLength = 16384;
  static constexpr uint64_t kKeyUpdateThreshold = 16777216;  // 2^24 records
  static constexpr int kMaxEmptyRecords = 32;
  // Warning alerts in a row with no handshake or application data between
  // them: a peer that only warns is stalling, not negotiating.
  static constexpr int kMaxWarningAlerts = 5;
  // Once established, records in a row that carry no application data
  // (post-handshake messages such as KeyUpdate, warnings, empty records):
  // a legitimate peer sends a handful before its data. Records that hold
  // only session tickets are not counted: servers send as many as they
  // like, and the client keeps a few.
  static constexpr int kMaxRecordsWithoutData = 32;

  TRecordLayer(TJxSecurityOptions* options, THandshakeLayerFactory handshakeLayerClass);
  ~TRecordLayer();
  TRecordLayer(const TRecordLayer&) = delete;
  TRecordLayer& operator=(const TRecordLayer&) = delete;

  // Drops keys and state and makes a new handshake layer.
  void Reset();

  // New keys for one direction (owned from now on); the sequence number of
  // that direction restarts at 0. An AEAD IV must be 4 to 12 bytes.
  void SetWriteProtection(TRef<TSymmetricAlgorithm> cipher, const TBytes& iv, TRef<THashAlgorithm> mac);
  void SetReadProtection(TRef<TSymmetricAlgorithm> cipher, const TBytes& iv, TRef<THashAlgorithm> mac);

  // Fragments and protects data into the pipe (count 0: one empty record).
  void WriteRecords(const uint8_t* data, int32_t count, TJxContentType type);
  void SendHandshakeMessage(const THandshakeMessage& message);

  // Processes the whole records of message; plaintext application data
  // goes to receiveBuffer. Returns kRecordShutdown when reading must stop,
  // kRecordHandled when more bytes are needed before the first record
  // (needed tells how many), else kRecordContinue.
  int ProcessRecords(TRecordMessage& message, TReceiveBuffer& receiveBuffer, int32_t& needed);

  void StartHandshake();
  void Renegotiate();
  void SendShutdown();
  bool IsHandshaking() const;
  void SetHandshaking(bool value);

  // The plaintext limits: what this side may send (the peer's announced
  // limit) and what it accepts (its own). A record_size_limit value counts
  // the inner content type in TLS 1.3; both are at most 16384 bytes of
  // plaintext. ResetLimits restores 16384 both ways (a new handshake).
  void SetMaxFragmentLength(int32_t length);
  void SetRecordSizeLimits(int32_t peerLimit, int32_t ownLimit, bool tls13);
  void ResetLimits();
  int32_t SendFragmentLimit() const { return sendLimit_; }
  int32_t ReceiveFragmentLimit() const { return receiveLimit_; }
  int32_t ExpansionAllowance() const { return expansionAllowance_; }

  std::recursive_mutex& ProtectLock() { return protectLock_; }
  std::recursive_mutex& SendLock() { return sendLock_; }
  TJxPipe& Pipe() { return *pipe_; }
  TEvent& HandshakeIdleEvent() { return *handshakeIdle_; }
  THandshakeLayer* HandshakeLayer() const { return handshakeLayer_.get(); }
  TJxSecurityOptions* Options() const { return options_; }
  uint64_t ReadSequenceNumber() const { return readSeq_; }
  uint64_t WriteSequenceNumber() const { return writeSeq_; }
  // For tests of the nonce handling.
  const TBytes& WriteNonce() const { return writeNonce_; }

 private:
  struct TDirection;
  void Protect(const uint8_t* fragment, int32_t length, TJxContentType type, TJxSSLProtocol protocol);
  // Unprotects the record at message.Offset in place; sets Fragment and
  // PlainLength.
  void Unprotect(TRecordMessage& message, TJxSSLProtocol protocol);
  void UnprotectCBC(TRecordMessage& message, uint8_t* data, int32_t length, TJxSSLProtocol protocol);
  void UnprotectAEAD(TRecordMessage& message, uint8_t* data, int32_t length, TJxSSLProtocol protocol);
  void MacRecord(THashAlgorithm& mac, uint64_t seq, uint8_t type, TJxVersionBytes version, const uint8_t* data,
                 int32_t length, bool ssl3, uint8_t* out);
  void MakeNonce(const TBytes& base, uint64_t seq, uint8_t* out) const;
  void CheckSequenceNumbers();
  // Counts a record that brings no progress and ends a run that is too long.
  // The runs without progress (see the counters): warnings are counted as
  // a record arrives, records without data once it was handled (a
  // handshake record is known to hold only tickets then).
  void CountWarnings(TJxContentType type, std::span<const uint8_t> plain);
  void CountRecordsWithoutData(TJxContentType type, std::span<const uint8_t> plain);
  [[noreturn]] void Alert(TJxAlertDescription alert, TJxErrorCode code);
  // The same, with a message of its own (the bound that ran out).
  [[noreturn]] void Alert(TJxAlertDescription alert, TJxErrorCode code, std::string message);
  void FreeProtection();

  TJxSecurityOptions* options_;
  THandshakeLayerFactory handshakeLayerClass_;
  TRef<IJxRandom> random_;
  std::unique_ptr<TJxPipe> pipe_;
  TRef<TSymmetricAlgorithm> writeCipher_, readCipher_;
  TRef<THashAlgorithm> writeMac_, readMac_;
  // A digest of the read MAC's class fed the bytes the MAC did not see, so
  // that the work per CBC record does not depend on its padding length.
  TRef<THashAlgorithm> readMacShadow_;
  TBytes writeNonce_, readNonce_;
  TBytes writeAad_, readAad_;
  TBytes receivedMac_, computedMac_;
  std::unique_ptr<THandshakeLayer> handshakeLayer_;
  TRecordMessageInfo recordInfo_;
  std::recursive_mutex protectLock_;
  std::recursive_mutex sendLock_;
  std::unique_ptr<TEvent> handshakeIdle_;
  int32_t expansionAllowance_ = 2048;
  int32_t sendLimit_ = kMaxFragmentLength;
  int32_t receiveLimit_ = kMaxFragmentLength;
  uint64_t readSeq_ = 0;
  uint64_t writeSeq_ = 0;
  int emptyRecords_ = 0;
  // Counters of records without progress; unlike emptyRecords_ they survive
  // new read keys, since a KeyUpdate flood installs keys at every step.
  int warningAlerts_ = 0;
  int recordsWithoutData_ = 0;
};

class TSecureController {
 public:
  using TSendEvent = std::function<void(const uint8_t* buffer, int32_t count)>;
  // A result below 1 means the transport is closed.
  using TReceiveEvent = std::function<int32_t(uint8_t* buffer, int32_t count)>;
  using TCloseEvent = std::function<void(TSecureController* sender)>;

  static constexpr int32_t kReceiveChunk = 36864;

  TSecureController(TJxSecurityOptions* options, TRecordLayer::THandshakeLayerFactory handshakeLayerClass);
  virtual ~TSecureController();
  TSecureController(const TSecureController&) = delete;
  TSecureController& operator=(const TSecureController&) = delete;

  TSendEvent OnSend;
  TReceiveEvent OnReceive;
  TCloseEvent OnClose;

  // Checks the settings and runs the handshake (a client always; a server
  // unless the owner processes in the background).
  virtual void Start();
  // A new handshake on the live connection.
  void Restart();
  int32_t Write(const uint8_t* buffer, int32_t count);
  int32_t ReadNoWait(uint8_t* buffer, int32_t count);
  bool WaitForData(int64_t count, int32_t timeoutMs) { return receiveBuffer_->WaitForData(count, timeoutMs); }
  int64_t GetDataLength() { return receiveBuffer_->GetDataLength(); }
  void SetOnDataReceived(TReceiveBuffer::TNotifyEvent event) { receiveBuffer_->SetOnDataReceived(std::move(event)); }
  void Renegotiate();
  void Shutdown();
  void Close();
  // Closes once; error (copied) is raised to the next reader or writer.
  void DoClose(const std::exception* error);
  // Raises and forgets the pending error.
  void CheckError();
  bool HasError();
  // The pending error, left pending (null when none).
  std::exception_ptr PendingError();
  bool Closed();

  // Pulls bytes (Fill) and processes records until a status comes back;
  // then drains the pipe.
  int Process();
  void Flush();

  TRecordLayer& RecordLayer() { return *recordLayer_; }
  TReceiveBuffer& ReceiveBuffer() { return *receiveBuffer_; }

 protected:
  // Whether a background receive of the owner fills the receive buffer.
  virtual bool BackgroundReceiveRunning() const { return false; }
  void Fill(int32_t minCount);
  // The raw bytes on their way to the record layer; a background receive
  // appends to them while the caller's thread leaves them alone.
  TRecordMessage& ReceiveMessage() { return receiveMessage_; }

  TJxSecurityOptions* options_;

 private:
  std::mutex lock_;
  bool closed_ = false;
  std::exception_ptr pendingError_;
  TRecordMessage receiveMessage_;
  std::unique_ptr<TRecordLayer> recordLayer_;
  std::unique_ptr<TReceiveBuffer> receiveBuffer_;
};

}  // namespace zq
