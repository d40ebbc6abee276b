// The key-store unit's process-wide state: the folder that was current when
// the library was loaded (file storages resolve paths beginning with "."
// against it), the reference to the library's random generator that keys
// and storages use, and the folder of the certificate revocation list cache.
//
// Invariants: the start-up folder is captured once, when the library's
// initialisation runs (static initialisation of this unit), and never
// follows later changes of the working directory. The CRL cache folder is
// HOME followed by "/CRL"; without HOME there is no cache (never "/CRL").
// InitializeKeyStore runs at most once per FinalizeKeyStore and may be
// called from any thread; the accessors call it when needed.
#pragma once

#include <string>
#include <string_view>

#include "crypto/JxRNG.h"
#include "support/RefCounted.h"

namespace zq {

// Start-up steps 1 to 4: the random generator reference, the start-up
// folder, the CRL cache folder, the "Root" and "CA" system certificate
// storages (JxCryptoAPIStorage.h; they open their stores on first use).
void InitializeKeyStore();
// Frees the system certificate storages, releases the random generator
// reference and clears the folders.
void FinalizeKeyStore();

// The folder that was current when the library was loaded.
std::string KeyStoreStartupFolder();
// A path beginning with "." resolved against the start-up folder; any
// other path unchanged.
std::string ResolveStoragePath(std::string_view path);
// The folder of the CRL cache storage; empty when HOME is not set (then
// there is no cache).
std::string CRLCacheFolder();
// The library's random generator as the key store holds it.
TRef<IJxRandom> KeyStoreRandom();

}  // namespace zq
