/*
 * loadCertPair reads a certificate file and a key file. It parses every PEM certificate in the
 * first into a chain, then classifies the first private-key block of the second before decoding
 * it. It then checks that the key matches the first certificate. OpenSSL objects are held in
 * unique_ptrs with matching free functions, so every early return releases them. The error queue
 * is cleared before parsing and after each expected end-of-data failure, so sslReason and
 * noMorePEM only see the failure at hand. Success is an empty Status; each failure message names
 * the file.
 */
#include "cmd/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <string_view>
#include <vector>

#include "base/io.h"

namespace vorn::cmd {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Never ask for a passphrase: without this callback OpenSSL prompts on the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

// The reason of the most recent OpenSSL error, and an empty queue afterwards.
std::string sslReason() {
  // The queue is only peeked here, then emptied below, so the next OpenSSL call starts clean.
  unsigned long e = ERR_peek_last_error();
  const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
  std::string out = r != nullptr ? r : "unknown error";
  ERR_clear_error();
  return out;
}

// True when the last failure only means that no further PEM block of the wanted kind exists.
bool noMorePEM() {
  unsigned long e = ERR_peek_last_error();
  // Only the PEM library's no-start-line reason counts as running out of blocks; any other error
  // is a real parse failure.
  return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
}

enum class keyBlock { none, encrypted, plain };

// What the first private-key PEM block of the data is. OpenSSL's key decoder reports "no key
// here" and "encrypted" alike as unsupported, so the blocks are looked at first. Fails on a
// malformed block.
base::Result<keyBlock> findKeyBlock(BIO* bio, const std::string& file) {
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // On success name, header and data are allocated by OpenSSL and freed below, whatever kind the
    // block turns out to be.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      if (noMorePEM()) {
        ERR_clear_error();
        return keyBlock::none;
      }
      return base::Failf("parsing private key in {}: {}", file, sslReason());
    }
    std::string_view n = name != nullptr ? name : "", h = header != nullptr ? header : "";
    keyBlock kind = keyBlock::none;
    // Both the PKCS#8 "ENCRYPTED PRIVATE KEY" form and a traditional "RSA PRIVATE KEY" whose
    // headers mention ENCRYPTED count as encrypted.
    if (n == "ENCRYPTED PRIVATE KEY" || (n.ends_with("PRIVATE KEY") && h.find("ENCRYPTED") != std::string_view::npos))
      kind = keyBlock::encrypted;
    else if (n.ends_with("PRIVATE KEY"))
      kind = keyBlock::plain;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // Blocks that are not keys, such as a CERTIFICATE in a combined file, are skipped and the loop
    // reads on.
    if (kind != keyBlock::none) return kind;
  }
}

base::Result<BioPtr> memBio(const std::string& data, const std::string& file) {
  // BIO_new_mem_buf takes an int length and reads the string's bytes in place, so the string must
  // outlive the BIO.
  if (data.size() > INT_MAX) return base::Failf("{}: file too large", file);
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) return base::Failf("{}: {}", file, sslReason());
  return bio;
}

}  // namespace

base::Status loadCertPair(const std::string& certFile, const std::string& keyFile) {
  auto certPEM = base::ReadFile(certFile);
  if (!certPEM) return base::Fail(certPEM.error());
  auto keyPEM = base::ReadFile(keyFile);
  if (!keyPEM) return base::Fail(keyPEM.error());

  // Stale errors from earlier calls would otherwise make noMorePEM misjudge the end of the
  // certificate list.
  ERR_clear_error();
  auto certBio = memBio(*certPEM, certFile);
  if (!certBio) return base::Fail(certBio.error());
  std::vector<X509Ptr> chain;
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(certBio->get(), nullptr, noPassphrase, nullptr));
    if (!cert) {
      if (noMorePEM()) {
        ERR_clear_error();
        break;
      }
      // Certificates are numbered from 1, so a bad second block reports "certificate 2".
      return base::Failf("parsing certificate {} in {}: {}", chain.size() + 1, certFile, sslReason());
    }
    chain.push_back(std::move(cert));
  }
  if (chain.empty()) return base::Failf("no PEM certificate in {}", certFile);

  auto keyBio = memBio(*keyPEM, keyFile);
  if (!keyBio) return base::Fail(keyBio.error());
  auto kind = findKeyBlock(keyBio->get(), keyFile);
  if (!kind) return base::Fail(kind.error());
  switch (*kind) {
    case keyBlock::none:
      return base::Failf("no PEM private key in {}", keyFile);
    case keyBlock::encrypted:
      return base::Failf("private key in {} is encrypted", keyFile);
    case keyBlock::plain:
      break;
  }
  // findKeyBlock has consumed the first BIO, so a fresh one over the same bytes lets the decoder
  // start from the top.
  keyBio = memBio(*keyPEM, keyFile);
  if (!keyBio) return base::Fail(keyBio.error());
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio->get(), nullptr, noPassphrase, nullptr));
  if (!key) return base::Failf("parsing private key in {}: {}", keyFile, sslReason());
  // Only the first certificate, the leaf, is compared with the key; the rest of the chain is not
  // checked here.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Failf("private key in {} does not match the certificate in {}", keyFile, certFile);
  }
  return {};
}

}  // namespace vorn::cmd
