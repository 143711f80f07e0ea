/*
 * Reads and checks the TLS files named in a TlsConfig, copies their PEM contents into it, and
 * stamps a generation number. LoadTlsFiles first clears the loaded contents. It then checks the CA
 * bundle, requires the certificate and key files together, and checks the certificate chain. Next
 * it checks the key file's permissions and that the key parses without a passphrase and matches
 * the first certificate. Each content is stored only once its own checks pass; the certificate and
 * key are stored together at the end. Helpers give OpenSSL objects unique_ptr deleters and turn
 * the OpenSSL error queue into message text while emptying it. SetTlsGeneration keeps the previous
 * generation or draws a new one from a process-wide counter.
 */
#include "config/tls_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "common/file/file.h"
#include "common/format.h"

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

// A passphrase callback that refuses: an encrypted key fails instead of prompting on a
// terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The reason of the last OpenSSL failure, and the error queue emptied.
std::string SslReason() {
  // Peeking reads the newest error without removing it. The queue is cleared afterwards so later
  // checks start empty; an empty queue reads as "no PEM data".
  unsigned long e = ERR_peek_last_error();
  std::string out;
  if (e != 0) {
    const char* r = ERR_reason_error_string(e);
    out = r ? r : "unknown error";
  } else {
    out = "no PEM data";
  }
  ERR_clear_error();
  return out;
}

BioPtr MemBio(const std::string& text) {
  // The memory BIO reads text's buffer in place, so text must outlive the returned BIO.
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

Result<std::string> ReadKeyFile(const char* key, const std::string& path) {
  auto text = ToString(path);
  if (!text) return Error(Errc::kIo, Sprintf("%s %s: cannot read: %s", key, path, text.error().text));
  return text;
}

// Every certificate of a PEM text (at least one).
Status CheckCertificates(const char* key, const std::string& path, const std::string& pem,
                         X509Ptr* first) {
  auto bio = MemBio(pem);
  int n = 0;
  while (true) {
    // Each call consumes the next PEM block; NoPassphrase keeps OpenSSL from prompting.
    X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
    if (!x) break;
    // Only the first certificate, the leaf of a chain file, is kept, for the match against the
    // private key.
    if (n == 0 && first) *first = std::move(x);
    ++n;
  }
  // The loop ends at the end of the text (an expected "no start line") or at a broken block.
  unsigned long e = ERR_peek_last_error();
  // For example, two good certificates followed by a truncated third give n = 2 and a reason other
  // than no start line, so the message names certificate 3.
  bool clean_end = e == 0 || ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
  std::string reason = SslReason();
  if (n == 0) {
    return Error(Errc::kInvalid, Sprintf("%s %s: no PEM certificate in it (%s)", key, path, reason));
  }
  if (!clean_end) {
    return Error(Errc::kInvalid, Sprintf("%s %s: certificate %d cannot be parsed: %s", key, path,
                                         n + 1, reason));
  }
  return {};
}

}  // namespace

Status LoadTlsFiles(TlsConfig& tls) {
  // Cleared first so that contents from a file no longer named do not survive into this load.
  tls.ca_pem.clear();
  tls.cert_pem.clear();
  tls.key_pem.clear();
  if (!tls.ca_file.empty()) {
    auto text = ReadKeyFile("tls.ca_file", tls.ca_file);
    if (!text) return text.error();
    if (auto s = CheckCertificates("tls.ca_file", tls.ca_file, *text, nullptr); !s) return s;
    tls.ca_pem = std::move(*text);
  }
  if (tls.cert_file.empty() != tls.key_file.empty()) {
    return Error(Errc::kInvalid, tls.cert_file.empty()
                                     ? "tls.cert_file: empty while tls.key_file is set (both or neither)"
                                     : "tls.key_file: empty while tls.cert_file is set (both or neither)");
  }
  if (tls.cert_file.empty()) return {};

  auto cert_text = ReadKeyFile("tls.cert_file", tls.cert_file);
  if (!cert_text) return cert_text.error();
  X509Ptr cert;
  if (auto s = CheckCertificates("tls.cert_file", tls.cert_file, *cert_text, &cert); !s) return s;

  // The private key: the owner's alone, as ssh demands of its keys.
  struct stat st;
  // If stat fails, ReadKeyFile is called only to obtain its error text; should that read succeed,
  // a generic message is returned.
  if (::stat(tls.key_file.c_str(), &st) != 0) {
    auto text = ReadKeyFile("tls.key_file", tls.key_file);  // names the reason
    return text ? Error(Errc::kIo, "tls.key_file " + tls.key_file + ": cannot examine") : text.error();
  }
  // Mode 0640 or 0604 is refused and 0600 or 0400 is accepted; 0644 is reported as "mode 644".
  if (st.st_mode & (S_IRGRP | S_IROTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    return Error(Errc::kInvalid,
                 Sprintf("tls.key_file %s: readable by group or others (mode %s), allow the owner only (chmod 600)",
                         tls.key_file, std::string(mode)));
  }
  auto key_text = ReadKeyFile("tls.key_file", tls.key_file);
  if (!key_text) return key_text.error();
  PkeyPtr pkey;
  {
    auto bio = MemBio(*key_text);
    pkey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  }
  if (!pkey) {
    return Error(Errc::kInvalid,
                 Sprintf("tls.key_file %s: no unencrypted PEM private key in it (%s)", tls.key_file,
                         SslReason()));
  }
  // The error queue is cleared because the message is built here rather than taken from OpenSSL.
  if (X509_check_private_key(cert.get(), pkey.get()) != 1) {
    ERR_clear_error();
    return Error(Errc::kInvalid, Sprintf("tls.key_file %s: does not match the certificate of tls.cert_file %s",
                                         tls.key_file, tls.cert_file));
  }
  tls.cert_pem = std::move(*cert_text);
  tls.key_pem = std::move(*key_text);
  return {};
}

void SetTlsGeneration(TlsConfig& next, const TlsConfig& prev) {
  // ++counter is atomic, so concurrent loads get distinct generations, each at least 1. A disabled
  // first load with empty contents equals an empty prev and keeps 0.
  static std::atomic<uint64_t> counter{0};
  // Contents are compared, not file paths, so renaming a file without changing its contents keeps
  // the generation.
  bool same = next.enabled == prev.enabled && next.server_name == prev.server_name &&
              next.ca_pem == prev.ca_pem && next.cert_pem == prev.cert_pem &&
              next.key_pem == prev.key_pem;
  next.generation = same ? prev.generation : ++counter;
}
