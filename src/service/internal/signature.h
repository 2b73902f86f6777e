// Release signatures: a program is installed only when the raw 64-byte
// Ed25519 signature beside it verifies over its whole file under the
// public key built into this program.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/error.h"

struct evp_pkey_st;

namespace yorv {

// The size of the only signature file accepted.
inline constexpr size_t kSignatureSize = 64;

class ReleaseKey {
 public:
  // An Ed25519 public key in PEM ("-----BEGIN PUBLIC KEY-----"); any other
  // kind of key is refused.
  static Result<ReleaseKey> FromPem(std::string_view pem);

  // The first 16 hex digits of the SHA-256 of the raw 32-byte key, what
  // `openssl pkey -pubin -outform DER | tail -c 32 | sha256sum` begins with.
  const std::string& Fingerprint() const { return fingerprint_; }

  // Succeeds when `signature_path` holds exactly the 64-byte signature of
  // the whole of `file_path` under this key; otherwise says why not. The
  // signature file is read with a bound: an oversized one is never held.
  Error VerifyFile(const std::string& file_path, const std::string& signature_path) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
  std::string fingerprint_;
};

}  // namespace yorv
