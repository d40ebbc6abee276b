// Algorithm items and lists, connection and channel information (see
// JxSSHUtils.h). Names come from the algorithm factory, never from a table
// of this unit, so the lists and the factory cannot drift apart.
#include "ssh/JxSSHUtils.h"

#include "crypto/JxAlgorithmSupport.h"

namespace zq {

// Cuts spaces and control characters, everything up to 0x20, from both ends: "\taes \r\n" becomes
// "aes", and text made only of such characters becomes empty. The unsigned comparison keeps bytes
// from 0x80 up, which would be negative as a signed char and be cut as well. The result points
// into the caller's text and is valid only as long as that is.
std::string_view TrimControlChars(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return text.substr(b, e - b);
}

// --- items -------------------------------------------------------------------------

std::string TJxSSHCipherItem::GetAsString() const { return std::string(CipherFactory::CipherToSSHName(Algorithm)); }

void TJxSSHCipherItem::SetAsString(std::string_view name) {
  // Trimming lets a name cut from a list such as "a, b" be found despite the space. Changed comes
  // after the assignment, so whatever it sets off sees the new algorithm; if the lookup raises,
  // the item keeps its old value and Changed is not called.
  Algorithm = CipherFactory::SSHNameToCipher(TrimControlChars(name));
  Changed();
}

std::string TJxSSHHMacAlgorithmItem::GetAsString() const { return std::string(CipherFactory::HMACToSSHName(Algorithm)); }

void TJxSSHHMacAlgorithmItem::SetAsString(std::string_view name) {
  Algorithm = CipherFactory::SSHNameToHMAC(TrimControlChars(name));
  Changed();
}

std::string TJxSSHKeyExchangeAlgorithmItem::GetAsString() const {
  return std::string(CipherFactory::KeyExchangeToSSHName(Algorithm));
}

void TJxSSHKeyExchangeAlgorithmItem::SetAsString(std::string_view name) {
  Algorithm = CipherFactory::SSHNameToKeyExchange(TrimControlChars(name));
  Changed();
}

std::string TJxSSHHostKeyAlgorithmItem::GetAsString() const {
  return std::string(CipherFactory::HostKeyAlgorithmToSSHName(Algorithm));
}

void TJxSSHHostKeyAlgorithmItem::SetAsString(std::string_view name) {
  // Only the algorithm is kept, not the text. GetAsString therefore answers with the factory's
  // name for it, which need not be the spelling that was set.
  Algorithm = CipherFactory::SSHNameToAsymmetricAlgorithm(TrimControlChars(name));
  Changed();
}

std::string TJxSSHHostKeyAlgorithms::GetSignatureNames() const {
  std::string names;
  for (int i = 0; i < Count(); ++i) {
    // The test looks at the text and not at the index, so no comma leads the result even if the
    // first entries add nothing. An empty list gives an empty string, and two items with the same
    // algorithm put its names in twice.
    if (!names.empty()) names += ',';
    names += CipherFactory::GetDefaultHostKeyAlgorithms(Item(i)->Algorithm);
  }
  return names;
}

// --- information -----------------------------------------------------------------

TZqListItem::~TZqListItem() {
  // When this runs, the derived part of the item is already destroyed. The handler may use the
  // pointer to identify the item, but must not cast it down to reach derived fields.
  if (OnDestroy) OnDestroy(this);
}

// The three lists exist from construction on, which is why the setters below dereference them
// without a test. They receive this while the object is still being built, so their constructors
// must not use its members.
TJxSSHConnectionInfo::TJxSSHConnectionInfo()
    : clientCiphers_(std::make_unique<TJxSSHCiphers>(this)),
      serverCiphers_(std::make_unique<TJxSSHCiphers>(this)),
      macAlgorithms_(std::make_unique<TJxSSHHMacAlgorithms>(this)) {}

TJxSSHConnectionInfo::~TJxSSHConnectionInfo() = default;

std::unique_ptr<TJxPersistent> TJxTerminalInfo::Clone() const {
  auto copy = std::make_unique<TJxTerminalInfo>();
  // Copying goes through Assign, so a field added there reaches clones too, and one forgotten
  // there is missing from both.
  copy->Assign(this);
  return copy;
}

void TJxTerminalInfo::Assign(const TJxPersistent* source) {
  // The cast gives null for a null source as well as for an object of another type; both go to
  // AssignError before a field has been changed.
  const auto* s = dynamic_cast<const TJxTerminalInfo*>(source);
  if (s == nullptr) AssignError(source);
  Cols = s->Cols;
  Rows = s->Rows;
  Height = s->Height;
  Width = s->Width;
  TerminalType = s->TerminalType;
}

void TJxSSHConnectionInfoUtils::SetServerVersion(TJxSSHConnectionInfo& info, std::string_view value) {
  info.serverVersion_ = value;
}

void TJxSSHConnectionInfoUtils::SetUser(TJxSSHConnectionInfo& info, std::string_view value) { info.user_ = value; }

void TJxSSHConnectionInfoUtils::SetHostKeyAlgorithm(TJxSSHConnectionInfo& info, TJxAsymmetricAlgorithm value) {
  info.hostKeyAlgorithm_ = value;
}

void TJxSSHConnectionInfoUtils::SetHostKeyAlgorithmName(TJxSSHConnectionInfo& info, std::string_view value) {
  info.hostKeyAlgorithmName_ = value;
}

void TJxSSHConnectionInfoUtils::SetClientCiphers(TJxSSHConnectionInfo& info, const TJxSSHCiphers& list) {
  // The caller may hand in the very list that info holds, in which case there is nothing to copy.
  // Otherwise the contents go into the existing list object, so references to it stay valid.
  if (&list != info.clientCiphers_.get()) info.clientCiphers_->Assign(list);
}

void TJxSSHConnectionInfoUtils::SetServerCiphers(TJxSSHConnectionInfo& info, const TJxSSHCiphers& list) {
  if (&list != info.serverCiphers_.get()) info.serverCiphers_->Assign(list);
}

void TJxSSHConnectionInfoUtils::SetMacAlgorithms(TJxSSHConnectionInfo& info, const TJxSSHHMacAlgorithms& list) {
  if (&list != info.macAlgorithms_.get()) info.macAlgorithms_->Assign(list);
}

void TJxSSHConnectionInfoUtils::SetCiphers(TJxSSHConnectionInfo& info, TJxSymmetricAlgorithm clientToServer,
                                           TJxSymmetricAlgorithm serverToClient) {
  // SSH negotiates each direction separately, so the two ciphers may differ.
  info.cipherCS_ = clientToServer;
  info.cipherSC_ = serverToClient;
}

void TJxSSHConnectionInfoUtils::SetMacs(TJxSSHConnectionInfo& info, TJxHMACAlgorithm clientToServer,
                                        bool usedClientToServer, TJxHMACAlgorithm serverToClient,
                                        bool usedServerToClient) {
  // Each algorithm is stored even when its used flag is false, so a reader has to look at the flag
  // before relying on the algorithm.
  info.macCS_ = clientToServer;
  info.macUsedCS_ = usedClientToServer;
  info.macSC_ = serverToClient;
  info.macUsedSC_ = usedServerToClient;
}

void TJxSSHConnectionInfoUtils::SetCompressions(TJxSSHConnectionInfo& info, uint8_t clientToServer,
                                                uint8_t serverToClient) {
  info.compressionCS_ = clientToServer;
  info.compressionSC_ = serverToClient;
}

void TJxSSHConnectionInfoUtils::SetTcpConnection(TJxSSHConnectionInfo& info, TZqVioTcp* vio) {
  // The earlier wrapper is let go first, so a null vio leaves info without a TCP connection
  // instead of with a stale one.
  info.tcpConnection_.reset();
  if (vio) info.tcpConnection_ = TRef<IJxTCPConnection>(new TJxTCPConnection(vio, false));
}

}  // namespace zq
