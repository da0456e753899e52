// Loading a certificate chain and its private key from PEM files (the served certificate,
// and the `check` command's certificate step).
#include <climits>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/io.h"
#include "http/tls.h"
#include "http/tls_util.h"

namespace vorn::http {

namespace {

// Never ask for a passphrase: without this callback OpenSSL prompts on the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

// True when the last failure only means that no further PEM block of the wanted kind exists.
bool noMorePEM() {
  unsigned long e = ERR_peek_last_error();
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
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      if (noMorePEM()) {
        ERR_clear_error();
        return keyBlock::none;
      }
      return base::Failf("parsing private key in {}: {}", file, tlsutil::SSLReason());
    }
    std::string_view n = name != nullptr ? name : "", h = header != nullptr ? header : "";
    keyBlock kind = keyBlock::none;
    if (n == "ENCRYPTED PRIVATE KEY" || (n.ends_with("PRIVATE KEY") && h.find("ENCRYPTED") != std::string_view::npos))
      kind = keyBlock::encrypted;
    else if (n.ends_with("PRIVATE KEY")) kind = keyBlock::plain;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (kind != keyBlock::none) return kind;
  }
}

base::Result<tlsutil::BioPtr> memBio(const std::string& data, const std::string& file) {
  if (data.size() > INT_MAX) return base::Failf("{}: file too large", file);
  tlsutil::BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) return base::Failf("{}: {}", file, tlsutil::SSLReason());
  return bio;
}

}  // namespace

base::Result<std::shared_ptr<const Certificate>> Certificate::Load(const std::string& certFile,
                                                                   const std::string& keyFile) {
  auto certPEM = base::ReadFile(certFile);
  if (!certPEM) return base::Fail(certPEM.error());
  auto keyPEM = base::ReadFile(keyFile);
  if (!keyPEM) return base::Fail(keyPEM.error());

  ERR_clear_error();
  auto certBio = memBio(*certPEM, certFile);
  if (!certBio) return base::Fail(certBio.error());
  std::vector<tlsutil::X509Ptr> chain;
  for (;;) {
    tlsutil::X509Ptr cert(PEM_read_bio_X509(certBio->get(), nullptr, noPassphrase, nullptr));
    if (!cert) {
      if (noMorePEM()) {
        ERR_clear_error();
        break;
      }
      return base::Failf("parsing certificate {} in {}: {}", chain.size() + 1, certFile, tlsutil::SSLReason());
    }
    chain.push_back(std::move(cert));
  }
  if (chain.empty()) return base::Failf("no PEM certificate in {}", certFile);

  auto keyBio = memBio(*keyPEM, keyFile);
  if (!keyBio) return base::Fail(keyBio.error());
  auto kind = findKeyBlock(keyBio->get(), keyFile);
  if (!kind) return base::Fail(kind.error());
  switch (*kind) {
    case keyBlock::none: return base::Failf("no PEM private key in {}", keyFile);
    case keyBlock::encrypted: return base::Failf("private key in {} is encrypted", keyFile);
    case keyBlock::plain: break;
  }
  keyBio = memBio(*keyPEM, keyFile);
  if (!keyBio) return base::Fail(keyBio.error());
  tlsutil::PkeyPtr key(PEM_read_bio_PrivateKey(keyBio->get(), nullptr, noPassphrase, nullptr));
  if (!key) return base::Failf("parsing private key in {}: {}", keyFile, tlsutil::SSLReason());
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Failf("private key in {} does not match the certificate in {}", keyFile, certFile);
  }

  std::shared_ptr<Certificate> c(new Certificate());
  STACK_OF(X509)* stack = sk_X509_new_null();
  if (stack == nullptr) return base::Failf("{}: out of memory", certFile);
  c->chainStack_ = stack;
  for (size_t i = 1; i < chain.size(); i++) {
    if (sk_X509_push(stack, chain[i].get()) == 0) return base::Failf("{}: out of memory", certFile);
    c->chain_.push_back(chain[i].release());  // the stack and chain_ share the one reference
  }
  c->leaf_ = chain.front().release();
  c->key_ = key.release();
  return std::shared_ptr<const Certificate>(std::move(c));
}

Certificate::~Certificate() {
  // The stack holds no references of its own; chain_ owns the intermediates.
  sk_X509_free(static_cast<STACK_OF(X509)*>(chainStack_));
  for (void* x : chain_) X509_free(static_cast<X509*>(x));
  X509_free(static_cast<X509*>(leaf_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

}  // namespace vorn::http
