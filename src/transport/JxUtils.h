// Error raising and small utilities of the secure-communication library.
//
// EJxError is the one exception the library fails with: a message plus a
// TJxErrorCode (seInternalError when made from a bare message).
// CloneException copies an exception captured on one thread so that another
// thread can raise it later; the copy shares nothing with the original.
// Every lock of the library is a std::recursive_mutex (re-entrant for its
// owner), taken through Lock/Unlock or, preferably, a scoped guard, so
// that it is released on every path.
//
// Also the enumerations of the library's algorithm choices, which the
// cipher factory, the curve tables, keys, TLS and SSH take as settings.
// Their ordinals are part of the contract (stored keys and session data
// carry them): a value is only ever appended, never inserted or moved.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/CLRClasses.h"
#include "support/RefCounted.h"
#include "support/JxConsts.h"
#include "support/JxThread.h"
#include "support/SysUtils.h"
#include "support/ZqFunctions.h"
#include "support/ZqTypes.h"
#include "transport/ZqVioTcp.h"

namespace zq {

// Each list names the values of one enumeration in ordinal order; the
// enumeration and its name table are both made from it.
#define ZQ_JX_SYMMETRIC_ALGORITHMS(X)                                                                      \
  X(saAES256_ctr) X(saAES192_ctr) X(saAES128_ctr) X(saAES256_gcm) X(saAES128_gcm) X(saAES256_cbc)         \
  X(saAES192_cbc) X(saAES128_cbc) X(saChacha20Poly1305) X(saBlowfish_ctr) X(saBlowfish_cbc) X(saCast128_cbc) \
  X(saTripleDES_ctr) X(saTripleDES_cbc)
#define ZQ_JX_HMAC_ALGORITHMS(X)                                                                \
  X(hmacSHA2_256) X(hmacSHA2_512) X(hmacSHA2_224) X(hmacSHA2_384) X(hmacSHA2_256_etm)            \
  X(hmacSHA2_512_etm) X(hmacSHA2_224_etm) X(hmacSHA2_384_etm) X(hmacSHA1) X(hmacSHA1_etm) X(hmacMD5)
#define ZQ_JX_KEY_EXCHANGE_ALGORITHMS(X)                                                               \
  X(keCurve25519Sha256) X(keECDHSha2Nistp521) X(keECDHSha2Nistp384) X(keECDHSha2Nistp256) X(keDHExchSha256) \
  X(keDHGroup16Sha512) X(keDHGroup18Sha512) X(keDHGroup14Sha256) X(keDHGroup14Sha1) X(keDHGroup1Sha1)      \
  X(keDHExchSha1)
#define ZQ_JX_ASYMMETRIC_ALGORITHMS(X) X(aaDSA) X(aaRSA) X(aaEC)
#define ZQ_JX_EC_NAMES(X)                                                                                 \
  X(x25519) X(secp160r1) X(secp160r2) X(secp160k1) X(secp192r1) X(secp192k1) X(secp224r1) X(secp224k1)     \
  X(secp256r1) X(secp256k1) X(secp384r1) X(secp521r1) X(sect163r1) X(sect163r2) X(sect163k1) X(sect193r1) \
  X(sect193r2) X(sect233r1) X(sect233k1) X(sect239k1) X(sect283r1) X(sect283k1) X(sect409r1) X(sect409k1) \
  X(sect571r1) X(sect571k1)
#define ZQ_JX_COMPRESSIONS(X) X(csNone) X(csAllowed) X(csRequired)

#define ZQ_JX_ENUM_VALUE(name) name,
#define ZQ_JX_ENUM_COUNT(name) +1
#define ZQ_JX_DECLARE_ENUM(Type, LIST)                                        \
  enum class Type : uint8_t { LIST(ZQ_JX_ENUM_VALUE) };                       \
  inline constexpr int Type##Count = 0 LIST(ZQ_JX_ENUM_COUNT);                \
  /* The value's name as written above ("secp256r1"); empty when out of */ \
  /* range. */                                                                \
  std::string_view JxEnumName(Type value) noexcept;

ZQ_JX_DECLARE_ENUM(TJxSymmetricAlgorithm, ZQ_JX_SYMMETRIC_ALGORITHMS)
ZQ_JX_DECLARE_ENUM(TJxHMACAlgorithm, ZQ_JX_HMAC_ALGORITHMS)
ZQ_JX_DECLARE_ENUM(TJxKeyExchangeAlgorithm, ZQ_JX_KEY_EXCHANGE_ALGORITHMS)
ZQ_JX_DECLARE_ENUM(TJxAsymmetricAlgorithm, ZQ_JX_ASYMMETRIC_ALGORITHMS)
ZQ_JX_DECLARE_ENUM(TJxECName, ZQ_JX_EC_NAMES)
// Whether TLS or SSH may compress. Compression is not available in this
// library (TJxZCompression fails on the first packet), so neither side may
// offer anything but "none" whatever this says.
ZQ_JX_DECLARE_ENUM(TJxCompression, ZQ_JX_COMPRESSIONS)

// ZQ_JX_DECLARE_ENUM stays defined: the TLS tables (crypto/JxCipherSuites.h)
// declare their enumerations with it too.

// TJxEventCallMode (ecAsynchronous, ecSynchronous, ecDirectly) lives with
// the asynchronous event queue in support/JxThread.h.

class EJxError : public Exception {
 public:
  // The code's own text, placeholders unfilled, and the code.
  explicit EJxError(TJxErrorCode code) : Exception(std::string(JxErrorMessage(code))), errorCode_(code) {}
  // A format text filled with its arguments, and the code.
  EJxError(std::string_view fmt, std::initializer_list<FormatArg> args, TJxErrorCode code)
      : Exception(Format(fmt, args)), errorCode_(code) {}
  // A message built by the caller (for example a code's text followed by
  // details), and the code.
  EJxError(std::string message, TJxErrorCode code) : Exception(std::move(message)), errorCode_(code) {}
  // A bare message; the code is seInternalError.
  explicit EJxError(std::string message) : Exception(std::move(message)), errorCode_(seInternalError) {}

  TJxErrorCode ErrorCode() const noexcept { return errorCode_; }
  void SetErrorCode(TJxErrorCode code) noexcept { errorCode_ = code; }

  const char* ClassName() const noexcept override { return "EJxError"; }

 private:
  TJxErrorCode errorCode_;
};

// A copy of E that a handler cannot tell from E: same class (for the
// classes the library re-raises across threads), message and the class's
// own data. Any other class, subclasses of those included, becomes a plain
// zq::Exception with E's message; a non-zq exception likewise, with its
// what(). Null for null. Never raises for a non-null E (short of memory).
std::exception_ptr CloneException(const std::exception* e);
// The same for an exception held as a pointer (for example from
// std::current_exception()).
std::exception_ptr CloneException(const std::exception_ptr& e);

inline void Lock(std::recursive_mutex& cs) { cs.lock(); }
inline void Unlock(std::recursive_mutex& cs) { cs.unlock(); }

// The value of the environment variable HOME; empty when it is not set.
std::string GetHomePath();

// Clears list and appends the non-empty pieces of text between separators.
// With trim, tabs, line feeds, carriage returns and blanks around each piece
// are removed first, and a piece made only of them is dropped.
void SplitString(std::vector<std::string>& list, std::string_view text, char separator, bool trim);

// --- Collections, persistent objects, stream ranges -----------------------------

class TJxCollection;

// An item of a TJxCollection: the base of the SSH algorithm items and the
// TLS cipher-suite items, whose AsString is the algorithm's wire name.
class TJxCollectionItem : public TObject {
  ZQ_CLASS(TJxCollectionItem, TObject)

 public:
  virtual std::string GetAsString() const { return {}; }
  virtual void SetAsString(std::string_view) {}
  // The collection that owns the item (null while it has none).
  TJxCollection* Collection() const noexcept { return collection_; }
  // Position in its collection, -1 without one.
  int Index() const;

 protected:
  // Runs the collection's update notification for this item.
  void Changed();

 private:
  friend class TJxCollection;
  TJxCollection* collection_ = nullptr;
};

// An owned, ordered collection of items of one class. Adding, deleting and
// an item's Changed run the update notification, which fires OnChanged;
// between BeginUpdate and the matching EndUpdate they are held back and
// EndUpdate runs one notification for all.
class TJxCollection : public TObject {
  ZQ_CLASS(TJxCollection, TObject)

 public:
  using TItemFactory = std::function<std::unique_ptr<TJxCollectionItem>()>;
  using TNotifyEvent = std::function<void(TJxCollection* sender)>;

  // itemClass makes the items Add creates (ItemClassOf<T>()).
  TJxCollection(TObject* owner, TItemFactory itemClass);
  ~TJxCollection() override;
  TJxCollection(const TJxCollection&) = delete;
  TJxCollection& operator=(const TJxCollection&) = delete;

  template <class T>
  static TItemFactory ItemClassOf() {
    return [] { return std::unique_ptr<TJxCollectionItem>(new T()); };
  }

  // A new item of the item class, appended; the collection owns it.
  TJxCollectionItem* Add();
  // Appends an item made elsewhere; the collection takes it over.
  TJxCollectionItem* Add(std::unique_ptr<TJxCollectionItem> item);
  void Delete(int index);
  void Clear();
  int Count() const noexcept { return static_cast<int>(items_.size()); }
  TJxCollectionItem* Items(int index) const;
  TObject* Owner() const noexcept { return owner_; }

  void BeginUpdate() noexcept { ++updateCount_; }
  void EndUpdate();

  // The AsString of every item in order, joined with "," (no blanks).
  std::string GetAsString() const;

  TNotifyEvent OnChanged;

 protected:
  // The update notification; item is null for a change of the whole.
  virtual void Update(TJxCollectionItem* item);

 private:
  friend class TJxCollectionItem;
  void Changed(TJxCollectionItem* item);

  TObject* owner_;
  TItemFactory itemClass_;
  std::vector<std::unique_ptr<TJxCollectionItem>> items_;
  int updateCount_ = 0;
};

// An assignable, clonable object: the base of the certificate extension
// objects, CMS signer and recipient infos, attribute lists and revoked-
// certificate entries.
class TJxPersistent : public TObject {
  ZQ_CLASS(TJxPersistent, TObject)

 public:
  // A new object of the same class holding a copy of this one.
  virtual std::unique_ptr<TJxPersistent> Clone() const = 0;
  // Copies from source; a null source or one of another class raises
  // through AssignError.
  virtual void Assign(const TJxPersistent* source) = 0;

 protected:
  // EJxError(seAssignError) "Cannot assign a <source class or nil> to a
  // <this class>".
  [[noreturn]] void AssignError(const TJxPersistent* source) const;
};

// An owning list of TJxPersistent items of one class (GetItemClass, or a
// class derived from it).
class TJxPersistentObjectList : public TObject {
  ZQ_CLASS(TJxPersistentObjectList, TObject)

 public:
  TJxPersistentObjectList() = default;
  TJxPersistentObjectList(const TJxPersistentObjectList&) = delete;
  TJxPersistentObjectList& operator=(const TJxPersistentObjectList&) = delete;

  virtual const TClassInfo* GetItemClass() const { return &TJxPersistent::kZqClassInfo; }
  // Refuses an item of another class with EJxError(seInvalidObjectClass)
  // "Invalid object class: <item class> expected instead of <its class>";
  // a null item with seInvalidInputArgs.
  void CheckItemClass(const TJxPersistent* item) const;
  // Checks, then takes the item over; when refused, the caller keeps it.
  void Add(std::unique_ptr<TJxPersistent>&& item);
  void Clear() { list_.Clear(); }
  int GetCount() const noexcept { return list_.Count(); }
  TJxPersistent* GetItem(int index) const { return list_.Items(index); }
  // Clears this list and appends a clone of every item of source (nothing
  // when source is this list; EJxError(seInvalidInputArgs) for null).
  virtual void Assign(const TJxPersistentObjectList* source);

 private:
  TZqObjectList<TJxPersistent> list_;
};

// A range of a stream (not owned): detached or streamed CMS content.
struct TJxStreamRange {
  MemoryStream* Stream = nullptr;
  int64_t Position = 0;
  int64_t Count = 0;
};

class TJxStreamInfo {
 public:
  TJxStreamInfo() = default;
  TJxStreamInfo(MemoryStream* stream, int64_t position, int64_t count) { Init(stream, position, count); }
  void Init(MemoryStream* stream, int64_t position, int64_t count) {
    Stream = stream;
    Position = position;
    Count = count;
  }
  // EJxError(seInvalidInputArgs) for a null source.
  void Assign(const TJxStreamInfo* source);
  void AssignRecord(const TJxStreamRange& range) { Init(range.Stream, range.Position, range.Count); }

  MemoryStream* Stream = nullptr;
  int64_t Position = 0;
  int64_t Count = 0;
};

struct TStreamUtils {
  // Writes text (UTF-8 already) and one line feed: key-file lines end in a
  // bare LF, never CR LF. Any stream with Write(buffer, offset, count).
  template <class TStream>
  static void WriteLine(TStream& stream, std::string_view text) {
    static const uint8_t kLineFeed = 10;
    if (!text.empty()) stream.Write(text.data(), 0, static_cast<int64_t>(text.size()));
    stream.Write(&kLineFeed, 0, 1);
  }
};

// --- Wildcard masks ------------------------------------------------------------

namespace jxutils {
inline constexpr const char* SInvalidMask = "'%s' is an invalid mask at (%d)";
}

// A compiled wildcard mask: '*' any run of characters (also none), '?' one
// character, "[...]" one character of a set ("[!...]" one not in it; "a-c"
// a range; members are taken literally otherwise), anything else itself.
// Matching ignores the case of ASCII letters and works on bytes (a UTF-8
// character beyond ASCII is several bytes to '?' and to a set). A '?' right
// after a '*' is dropped, so "*?" is "*". At most 30 elements may follow a
// '*' (the end of the mask counts as one). A general matcher: host names of
// certificates are checked by the TLS layer's own stricter rule.
//
// Matching keeps one resume point (the latest '*'), which finds a match
// whenever any assignment of the text to the '*'s does, in time bounded by
// text length times mask length.
class TJxMask {
 public:
  // Raises zq::Exception(jxutils::SInvalidMask) with the mask and the
  // 1-based position where the fault was found.
  explicit TJxMask(std::string_view mask);
  bool Matches(std::string_view text) const;

 private:
  enum class Kind : uint8_t { Literal, AnyChar, CharSet, End };
  struct State {
    bool skipTo = false;  // a '*' came before: any run may precede this element
    Kind kind = Kind::Literal;
    uint8_t literal = 0;  // upper-cased
    bool negate = false;
    std::bitset<256> set;  // upper-cased members
  };
  static State StateOf(Kind kind, uint8_t literal = 0);
  bool Fits(const State& state, std::string_view text, size_t pos) const;

  std::vector<State> states_;
};

// Whether text matches mask (a TJxMask made for the one call).
bool MatchesMask(std::string_view text, std::string_view mask);

// --- Compression -----------------------------------------------------------------

// Compression is not available in this library: TJxZCompression fails on
// every packet. TLS and SSH therefore offer and accept "none" only, whatever
// their TJxCompression setting says.
inline constexpr bool kJxCompressionAvailable = false;

// The compressor/decompressor a TLS record layer or an SSH transport would
// hold once compression is agreed.
class IJxCompression {
 public:
  virtual ~IJxCompression() = default;
  // Output still held back by the compressor: none.
  virtual void Flush(TBytes& output) = 0;
  // Ends a stream; nothing is left to give. True.
  virtual bool Finish(TBytes& output) = 0;
  // Compresses count bytes at input + offset into output; the output length.
  virtual int32_t Compress(const uint8_t* input, int32_t offset, int32_t count, TBytes& output) = 0;
  // Decompresses into output (grown as needed); false when it needs more
  // room.
  virtual bool Decompress(const uint8_t* input, int32_t offset, int32_t count, TBytes& output,
                          int32_t& outputLength) = 0;
};

namespace jxutils {
inline constexpr const char* SOperationNotImplemented = "Operation is not implemented";
}

// The compression stub: Compress and Decompress raise zq::Exception
// ("Operation is not implemented").
class TJxZCompression : public IJxCompression {
 public:
  void Flush(TBytes& output) override { output.clear(); }
  bool Finish(TBytes& output) override {
    output.clear();
    return true;
  }
  int32_t Compress(const uint8_t* input, int32_t offset, int32_t count, TBytes& output) override;
  bool Decompress(const uint8_t* input, int32_t offset, int32_t count, TBytes& output,
                  int32_t& outputLength) override;
};

// --- Semaphore -------------------------------------------------------------------

// A re-entrant mark that one thread is using something (the SSH connection
// while a channel handles a message): Acquire never blocks and may be
// called again by its owner; Wait blocks another thread until the owner
// has relinquished every Acquire, and returns at once for the owner itself.
class IJxSemaphore : public virtual IInterface {
 public:
  virtual void Acquire() = 0;
  // (Release is the reference count's; this lets go of one Acquire.)
  virtual void Relinquish() = 0;
  virtual void Wait() = 0;
};

class TJxSemaphore : public TInterfacedObject, public IJxSemaphore {
 public:
  TJxSemaphore();
  // Releases any waiter.
  ~TJxSemaphore() override;
  // The first Acquire makes the calling thread the owner; a second thread
  // only raises the count.
  void Acquire() override;
  // Nothing when the count is 0; at 0 again the owner is cleared and
  // waiters go on.
  void Relinquish() override;
  void Wait() override;

 private:
  std::unique_ptr<TEvent> event_;  // set while nobody uses the semaphore
  std::mutex lock_;                // guards count_ and owner_
  int32_t count_ = 0;
  std::atomic<std::thread::id> owner_{};
};

// --- TCP connection wrapper and TCP server thread ---------------------------------

class IJxTCPConnection;
// Fired with the connection as sender when its transport closes.
using TJxTCPConnectionEvent = std::function<void(IJxTCPConnection* sender)>;

// A TCP transport as the SSH port forwarding and the connection
// information see it; each operation forwards to the transport.
class IJxTCPConnection : public virtual IInterface {
 public:
  virtual void Bind() = 0;
  virtual void Connect() = 0;
  virtual void Close() = 0;
  virtual bool GetClosed() = 0;
  // One receive of at most count bytes; 0 at the end or on failure.
  virtual int32_t Read(uint8_t* buffer, int32_t count) = 0;
  // Writes count bytes unless the connection fails first.
  virtual int32_t Write(const uint8_t* buffer, int32_t count) = 0;
  virtual bool WaitForData(int32_t timeoutMs) = 0;
  virtual std::string GetLocalAddress() = 0;
  virtual int32_t GetLocalPort() = 0;
  virtual std::string GetRemoteAddress() = 0;
  virtual int32_t GetRemotePort() = 0;
  virtual std::string GetLastErrorText() = 0;
  virtual int32_t GetLastErrorCode() = 0;
  virtual TZqSockAddr GetLocalSockAddr() = 0;
  virtual TZqSockAddr GetRemoteSockAddr() = 0;
  virtual std::string GetBindAddress() = 0;
  virtual void SetBindAddress(const std::string& value) = 0;
  virtual std::string GetHost() = 0;
  virtual void SetHost(const std::string& value) = 0;
  virtual int32_t GetPort() = 0;
  virtual void SetPort(int32_t value) = 0;
  virtual TIPVersion GetIPVersion() = 0;
  virtual void SetIPVersion(TIPVersion value) = 0;
  // Seconds.
  virtual int32_t GetConnectionTimeout() = 0;
  virtual void SetConnectionTimeout(int32_t value) = 0;
  virtual int32_t GetSendTimeout() = 0;
  virtual void SetSendTimeout(int32_t value) = 0;
  virtual int32_t GetReceiveTimeout() = 0;
  virtual void SetReceiveTimeout(int32_t value) = 0;
  virtual bool GetConnected() = 0;
  virtual TZqVioTcp* GetVio() = 0;
  virtual TJxTCPConnectionEvent GetOnClose() = 0;
  virtual void SetOnClose(TJxTCPConnectionEvent value) = 0;
};

// The wrapper over one TZqVioTcp. It chains itself into the transport's
// close notification: OnClose fires first (sender: this connection), then
// the handler the transport had before (sender: the transport), also when
// OnClose raised. Going away, it leaves that earlier handler installed
// again unless the transport has closed meanwhile, and never fires OnClose
// for a transport it frees itself; it may be destroyed while the transport
// closes on another thread.
class TJxTCPConnection : public TInterfacedObject, public IJxTCPConnection {
 public:
  // A null vio raises EJxError(seInvalidInputArgs).
  TJxTCPConnection(TZqVioTcp* vio, bool ownsVio);
  ~TJxTCPConnection() override;

  void Bind() override { vio_->Bind(); }
  void Connect() override { vio_->Connect(); }
  void Close() override { vio_->Close(); }
  bool GetClosed() override { return !vio_->GetConnected(); }
  int32_t Read(uint8_t* buffer, int32_t count) override { return vio_->ReadNoWait(buffer, 0, count); }
  int32_t Write(const uint8_t* buffer, int32_t count) override { return vio_->Write(buffer, 0, count); }
  bool WaitForData(int32_t timeoutMs) override { return vio_->WaitForData(timeoutMs); }
  std::string GetLocalAddress() override { return vio_->GetLocalAddress(); }
  int32_t GetLocalPort() override { return vio_->GetLocalPort(); }
  std::string GetRemoteAddress() override { return vio_->GetRemoteAddress(); }
  int32_t GetRemotePort() override { return vio_->GetRemotePort(); }
  std::string GetLastErrorText() override { return vio_->LastError(); }
  int32_t GetLastErrorCode() override { return vio_->LastErrorCode(); }
  TZqSockAddr GetLocalSockAddr() override { return vio_->GetLocalSockAddr(); }
  TZqSockAddr GetRemoteSockAddr() override { return vio_->GetRemoteSockAddr(); }
  std::string GetBindAddress() override { return vio_->GetBindAddress(); }
  void SetBindAddress(const std::string& value) override { vio_->SetBindAddress(value); }
  std::string GetHost() override { return vio_->GetHost(); }
  void SetHost(const std::string& value) override { vio_->SetHost(value); }
  int32_t GetPort() override { return vio_->GetPort(); }
  void SetPort(int32_t value) override { vio_->SetPort(value); }
  TIPVersion GetIPVersion() override { return vio_->GetIPVersion(); }
  void SetIPVersion(TIPVersion value) override { vio_->SetIPVersion(value); }
  int32_t GetConnectionTimeout() override { return vio_->GetConnectionTimeout(); }
  void SetConnectionTimeout(int32_t value) override { vio_->SetConnectionTimeout(value); }
  int32_t GetSendTimeout() override { return vio_->GetSendTimeout(); }
  void SetSendTimeout(int32_t value) override { vio_->SetSendTimeout(value); }
  int32_t GetReceiveTimeout() override { return vio_->GetReceiveTimeout(); }
  void SetReceiveTimeout(int32_t value) override { vio_->SetReceiveTimeout(value); }
  bool GetConnected() override { return vio_->GetConnected(); }
  TZqVioTcp* GetVio() override { return vio_; }
  TJxTCPConnectionEvent GetOnClose() override;
  void SetOnClose(TJxTCPConnectionEvent value) override;

 private:
  // What the transport's close handler reaches; shared with the handler so
  // that it outlives this object.
  struct TCloseLink {
    std::recursive_mutex lock;
    TJxTCPConnection* owner = nullptr;  // null once the owner is going
    TJxTCPConnectionEvent onClose;
    TZqVio::TNotifyEvent previous;
    bool fired = false;
  };
  static void TransportClosed(const std::shared_ptr<TCloseLink>& link, TZqVio* sender);

  TZqVioTcp* vio_;
  bool ownsVio_;
  std::shared_ptr<TCloseLink> link_;
};

class TJxTCPServerThread;

// The handlers of a server thread, each optional; all run on its thread.
struct TJxTCPServerEvents {
  // After the listening transport got its address settings, before Bind.
  std::function<void(TJxTCPServerThread* sender)> BeforeListen;
  std::function<void(TJxTCPServerThread* sender)> OnStart;
  // When the accept loop has ended, also by an exception.
  std::function<void(TJxTCPServerThread* sender)> OnStop;
  // Takes over each accepted client transport; without it a client is
  // closed at once.
  std::function<void(TJxTCPServerThread* sender, std::unique_ptr<TZqVioTcp> vio)> OnAccept;
  // Asked before each accept; setting stop ends the loop.
  std::function<void(TJxTCPServerThread* sender, bool& stop)> OnCheckStop;
  // A failure while accepting or setting up one client; the loop goes on.
  std::function<void(TJxTCPServerThread* sender, const std::exception& e)> OnException;
};

// A thread that owns a listening TCP transport and accepts clients in a
// loop. The constructor binds and listens (raising there, for a port in
// use) and starts the thread, which waits for StartAccepting. The loop
// ends when the thread is terminated, when MaxConnections (> 0) clients
// were accepted or when OnCheckStop says stop; then the listener is closed
// and OnStop runs. Stop (and the destructor) terminate the thread and shut
// the listening socket down, which wakes a blocked wait at once.
class TJxTCPServerThread final : public TThread {
 public:
  static constexpr size_t kStackSize = 0x400000;

  TJxTCPServerThread(TJxTCPServerEvents events, const std::string& bindAddress, int32_t port,
                     TIPVersion ipVersion, int32_t receiveTimeout, bool keepAlive, int32_t backlog,
                     int32_t maxConnections);
  ~TJxTCPServerThread() override;

  void StartAccepting() { startEvent_->SetEvent(); }
  // Terminates the loop and closes the listener; returns without waiting.
  void Stop();
  TZqVioTcp& Listener() { return *listener_; }
  int32_t AcceptedCount() const { return acceptedCount_.load(); }
  int32_t MaxConnections() const { return maxConnections_; }
  // The accept loop has ended (the listener is closed then).
  bool AcceptLoopEnded() const { return loopEnded_.load(); }

 protected:
  void Execute() override;

 private:
  bool CheckStop();

  TJxTCPServerEvents events_;
  std::unique_ptr<TEvent> startEvent_;
  std::unique_ptr<TZqVioTcp> listener_;
  int32_t maxConnections_;
  std::atomic<int32_t> acceptedCount_{0};
  std::atomic<bool> loopEnded_{false};
};

// --- Logger ------------------------------------------------------------------------

// The process-wide logger: four events, each fired under the logger's lock
// when assigned. Nothing in the library logs through it by itself; an
// application may hook it. Callers never pass secrets (passwords, keys,
// decrypted data) to it.
class TJxLogger {
 public:
  using TTextEvent = std::function<void(TJxLogger* sender, const std::string& text)>;
  using TDataEvent = std::function<void(TJxLogger* sender, const std::string& caption, const TBytes& data)>;

  virtual ~TJxLogger() = default;
  virtual void LogMessage(const std::string& text);
  virtual void LogWarning(const std::string& text);
  virtual void LogError(const std::string& text);
  virtual void LogData(const std::string& caption, const TBytes& data);

  void SetOnMessage(TTextEvent event);
  void SetOnWarning(TTextEvent event);
  void SetOnError(TTextEvent event);
  void SetOnData(TDataEvent event);

 private:
  void Fire(const TTextEvent& event, const std::string& text);
  template <class E>
  void Store(E& slot, E event) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    slot = std::move(event);
  }

  std::recursive_mutex lock_;
  TTextEvent onMessage_, onWarning_, onError_;
  TDataEvent onData_;
};

// The one logger of the process, made on first use.
TJxLogger& JxLogger();

// Local time minus UTC now, in whole minutes (east of Greenwich positive).
int GetLocalUTCOffsetMinutes();
// The same as a date-time difference: a fraction of a day.
double GetLocalUTCOffset();

// Seconds since 1970-01-01 00:00 UTC, milliseconds dropped. UTC, not the
// local clock: the TLS hello and ticket times it feeds are defined in UTC.
int64_t GetUnixTime();
// Whole seconds from 1970-01-01 00:00 to a date-time value (days since
// 1899-12-30, time of day as the fraction), in the value's own time scale.
int64_t UnixTimeFromDateTime(double dateTime);

}  // namespace zq
