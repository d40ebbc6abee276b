// The importer of received certificates (see JxTlsCertificate.h).
#include "tls/JxTlsCertificate.h"

#include <mutex>

namespace zq {

namespace {

std::mutex gImporterLock;
TJxTlsCertificateImporter gImporter;

}  // namespace

void SetTlsCertificateImporter(TJxTlsCertificateImporter importer) {
  std::lock_guard<std::mutex> g(gImporterLock);
  gImporter = std::move(importer);
}

std::shared_ptr<TJxTlsCertificate> ImportTlsCertificate(const uint8_t* der, size_t size) {
  TJxTlsCertificateImporter importer;
  {
    std::lock_guard<std::mutex> g(gImporterLock);
    importer = gImporter;
  }
  if (!importer) throw EJxError(seInvalidMessage);
  std::shared_ptr<TJxTlsCertificate> c;
  try {
    c = importer(der, size);
  } catch (const std::exception&) {
    throw EJxError(seInvalidMessage);
  }
  if (!c) throw EJxError(seInvalidMessage);
  return c;
}

}  // namespace zq
