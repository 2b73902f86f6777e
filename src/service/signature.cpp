/*
 * Checks a detached Ed25519 signature over a whole file with OpenSSL. ReleaseKey::FromPem parses
 * the public key and derives its fingerprint; VerifyFile then reads the signature with a bound,
 * maps the program into memory and verifies it in one call. Failures come back as error values,
 * and OpenSSL's error queue is emptied on the way so that one failure does not color the next
 * message.
 */
#include "service/internal/signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "support/fs.h"
#include "support/unique_fd.h"

namespace yorv {
namespace {

// OpenSSL's own reason for the last failure, with its queue cleared.
std::string OpenSslReason() {
  // Takes the oldest entry in the queue; the clear drops whatever was queued after it. Zero means
  // nothing was queued.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown reason";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<UniqueFd> OpenForReading(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. This holds
  // for the signature and the program alike.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Fail(SysError("open", path, errno));
  return fd;
}

// The signature's bytes: at most one byte more than a signature is read,
// enough to tell an oversized file from a good one.
Result<std::array<unsigned char, kSignatureSize>> ReadSignature(const std::string& path) {
  Result<UniqueFd> fd = OpenForReading(path);
  if (!fd) return Fail(fd.error());
  std::array<unsigned char, kSignatureSize + 1> buf;
  size_t got = 0;
  // A read may return fewer bytes than asked for, so this goes on until end of file or 65 bytes.
  // An 8 MiB file is therefore given up after 65 bytes, and a 63-byte one ends with got = 63.
  while (got < buf.size()) {
    ssize_t n = ::read(fd->Get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return Fail(Error::New("the signature file is empty"));
  if (got > kSignatureSize) {
    return Fail(Error::New("the signature file is larger than " + std::to_string(kSignatureSize) + " bytes"));
  }
  if (got < kSignatureSize) {
    return Fail(
        Error::New("the signature file is " + std::to_string(got) + " bytes, not " + std::to_string(kSignatureSize)));
  }
  std::array<unsigned char, kSignatureSize> sig;
  std::copy_n(buf.begin(), kSignatureSize, sig.begin());
  return sig;
}

// The whole file, mapped rather than copied: Ed25519 needs the message in
// one piece, and a program is megabytes on a small device.
class MappedFile {
 public:
  static Result<MappedFile> Open(const std::string& path) {
    Result<UniqueFd> fd = OpenForReading(path);
    if (!fd) return Fail(fd.error());
    struct stat st;
    if (::fstat(fd->Get(), &st) != 0) return Fail(SysError("stat", path, errno));
    // Only for a regular file is st_size the length of the content that is to be mapped.
    if (!S_ISREG(st.st_mode)) return Fail(Error::New(path + ": not a regular file"));
    MappedFile m;
    m.size_ = static_cast<size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file is represented by a null data_ and size 0.
    if (m.size_ == 0) return m;
    // A mapping outlives the descriptor it was made from, so the object keeps only the address and
    // the size.
    void* p = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd->Get(), 0);
    if (p == MAP_FAILED) return Fail(SysError("map", path, errno));
    m.data_ = p;
    return m;
  }
  // Nulling the source leaves one owner, so the region is unmapped once. Declaring this
  // constructor also rules out implicit copies.
  MappedFile(MappedFile&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(o.size_) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }
  size_t size() const { return size_; }

 private:
  MappedFile() = default;
  void* data_ = nullptr;
  size_t size_ = 0;
};

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

}  // namespace

Result<ReleaseKey> ReleaseKey::FromPem(std::string_view pem) {
  // The BIO reads the caller's bytes in place, so `pem` has to stay alive until parsing is done.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return Fail(Error::New("release key: " + OpenSslReason()));
  EVP_PKEY* raw = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (raw == nullptr) return Fail(Error::New("release key: not a PEM public key: " + OpenSslReason()));
  ReleaseKey key;
  // Ownership is taken before the type check, so a key refused below is freed on return. Copies of
  // a ReleaseKey share this one key object.
  key.key_.reset(raw, &EVP_PKEY_free);
  if (EVP_PKEY_get_id(raw) != EVP_PKEY_ED25519) return Fail(Error::New("release key: not an Ed25519 key"));
  unsigned char pub[32];
  // Goes in as the room in pub and comes back as the length written, which must still be 32.
  size_t pub_len = sizeof pub;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_PKEY_get_raw_public_key(raw, pub, &pub_len) != 1 || pub_len != sizeof pub ||
      EVP_Digest(pub, pub_len, digest, &digest_len, EVP_sha256(), nullptr) != 1) {
    return Fail(Error::New("release key: " + OpenSslReason()));
  }
  // Eight of the digest's 32 bytes give the 16 hex digits of the fingerprint.
  key.fingerprint_ = Hex(digest, 8);
  return key;
}

Error ReleaseKey::VerifyFile(const std::string& file_path, const std::string& signature_path) const {
  // The signature is read first, so a missing or wrongly sized one is reported without the program
  // being opened.
  Result<std::array<unsigned char, kSignatureSize>> sig = ReadSignature(signature_path);
  if (!sig) return sig.error();
  Result<MappedFile> file = MappedFile::Open(file_path);
  if (!file) return file.error();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 hashes inside the signature scheme: no digest is named.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
    return Error::New("signature check: " + OpenSslReason());
  }
  // An empty file has no mapping and a null data pointer; this gives OpenSSL a valid address to go
  // with the length 0.
  static const unsigned char kNothing = 0;
  const unsigned char* data = file->size() == 0 ? &kNothing : file->data();
  // Only 1 means a match. Zero and negative results alike are refused with the one message below,
  // and what they queued is discarded.
  int ok = EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), data, file->size());
  ERR_clear_error();
  if (ok != 1)
    return Error::New("the signature does not match the downloaded program under release key " + fingerprint_);
  return {};
}

}  // namespace yorv
