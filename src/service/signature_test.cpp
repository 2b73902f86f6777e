/*
 * Tests ReleaseKey against keys and signatures made by the openssl program, so that the two
 * implementations have to agree. The suite setup creates one directory with the keys, two programs
 * and their signatures, and the tests share it through the static `dir`. Tests add damaged
 * variants under new names and must leave the original files as they are, since another test may
 * read them later. A false Error from VerifyFile means the signature was accepted.
 */
#include "service/internal/signature.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace yorv {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not a failure.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What a shell command prints; empty when it fails.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The status is that of the last command in a pipeline; unless it is 0, the text already read is
  // dropped.
  return ::pclose(p) == 0 ? out : std::string();
}

// Two key pairs and two "releases" made with the openssl program, signed
// the way the release script signs.
class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/yorv-sig-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The script is later wrapped in single quotes for sh -c, so it must not contain any itself.
    // With set -e the first failing command ends it with a nonzero status, which the assertion
    // below sees.
    std::string script = "set -e; cd " + dir + "\n";
    for (const char* k : {"release", "other"}) {
      script += std::string("openssl genpkey -algorithm ed25519 -out ") + k + ".key.pem\n" + "openssl pkey -in " + k +
                ".key.pem -pubout -out " + k + ".pub.pem\n";
    }
    script +=
        "openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 -out rsa.key.pem\n"
        "openssl pkey -in rsa.key.pem -pubout -out rsa.pub.pem\n";
    ASSERT_EQ(std::system(("sh -c '" + script + "' 2>/dev/null").c_str()), 0) << "openssl is needed";
    // A program of some size, so the mapping spans several pages.
    std::string program(300 * 1024, '\0');
    // i * 7 alone repeats every 256 bytes and would make all pages alike. Adding i / 4096 tells
    // them apart: the byte at 0 is 0, the one at 4096 is 1.
    for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 7 + i / 4096);
    WriteAll(dir + "/v2", program);
    // v1 is the first 200 KiB of v2, so trying v1.sig on v2 also shows that a signature over a
    // mere beginning of the file is not enough.
    WriteAll(dir + "/v1", program.substr(0, 200 * 1024));
    for (const char* f : {"v1", "v2"}) Sign("release", f, std::string(f) + ".sig");
    Sign("other", "v2", "v2.other.sig");
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }

  static void Sign(const std::string& key, const std::string& file, const std::string& out) {
    // With -rawin openssl signs the file's own bytes and not a digest made beforehand, which
    // matches VerifyFile naming no digest.
    const std::string cmd =
        "cd " + dir + " && openssl pkeyutl -sign -rawin -inkey " + key + ".key.pem -in " + file + " -out " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_EQ(fs::file_size(dir + "/" + out), kSignatureSize);
  }
  static ReleaseKey Key(const std::string& name) {
    Result<ReleaseKey> key = ReleaseKey::FromPem(ReadAll(dir + "/" + name + ".pub.pem"));
    // An ASSERT needs a function returning void, hence EXPECT here. The streamed error text is
    // evaluated only when the check fails.
    EXPECT_TRUE(key.has_value()) << key.error().Text();
    return *key;
  }
  static std::string P(const std::string& name) { return dir + "/" + name; }

  static inline std::string dir;
};

TEST_F(SignatureTest, GoodSignatureOverTheWholeFileVerifies) {
  EXPECT_FALSE(Key("release").VerifyFile(P("v2"), P("v2.sig")));
  EXPECT_FALSE(Key("release").VerifyFile(P("v1"), P("v1.sig")));
}

TEST_F(SignatureTest, EverythingElseIsRefused) {
  const std::string sig = ReadAll(P("v2.sig"));
  std::string flipped = ReadAll(P("v2"));
  // Changes one bit at offset 153600, in the middle of the 300 KiB program, and leaves the length
  // alone.
  flipped[flipped.size() / 2] ^= 1;
  WriteAll(P("flipped"), flipped);
  WriteAll(P("truncated"), ReadAll(P("v2")).substr(0, 100 * 1024));
  WriteAll(P("empty.sig"), "");
  // 63 and 65 bytes are the nearest wrong sizes on either side of 64; the longer one is a good
  // signature with a newline after it.
  WriteAll(P("short.sig"), sig.substr(0, 63));
  WriteAll(P("long.sig"), sig + "\n");
  WriteAll(P("huge.sig"), std::string(8 << 20, 'x'));
  std::string bad_sig = sig;
  bad_sig[5] ^= 0x40;
  WriteAll(P("bitflip.sig"), bad_sig);
  // The message names the key that was checked against, not the one that signed, so the file
  // signed with the other key gives this text too.
  const std::string mismatch =
      "the signature does not match the downloaded program under release key " + Key("release").Fingerprint();
  struct Case {
    const char* what;
    std::string file, sig, want;
  } cases[] = {
      {"signed with another key", "v2", "v2.other.sig", mismatch},
      {"a flipped byte in the program", "flipped", "v2.sig", mismatch},
      {"the program cut short", "truncated", "v2.sig", mismatch},
      {"the signature of another release", "v2", "v1.sig", mismatch},
      {"a flipped bit in the signature", "v2", "bitflip.sig", mismatch},
      {"an empty signature", "v2", "empty.sig", "the signature file is empty"},
      {"63 bytes", "v2", "short.sig", "the signature file is 63 bytes, not 64"},
      {"65 bytes", "v2", "long.sig", "the signature file is larger than 64 bytes"},
      {"8 MiB", "v2", "huge.sig", "the signature file is larger than 64 bytes"},
      {"no signature file", "v2", "absent.sig", "open " + P("absent.sig") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Key("release").VerifyFile(P(c.file), P(c.sig)).Text(), c.want) << c.what;
  }
}

TEST_F(SignatureTest, FingerprintIsTheOneOpensslShows) {
  for (const char* name : {"release", "other"}) {
    // The DER form of an Ed25519 public key ends with the 32 raw key bytes, which tail picks out
    // for hashing.
    const std::string want = Output("openssl pkey -pubin -in " + P(name) +
                                    ".pub.pem -outform DER | tail -c 32 | "
                                    "sha256sum | cut -c1-16");
    // 16 hex digits and the newline that cut prints. A failed command gives an empty string and
    // stops the test here.
    ASSERT_EQ(want.size(), 17u) << name;
    EXPECT_EQ(Key(name).Fingerprint() + "\n", want) << name;
  }
  EXPECT_NE(Key("release").Fingerprint(), Key("other").Fingerprint());
}

TEST_F(SignatureTest, OnlyAnEd25519PublicKeyIsAKey) {
  struct Case {
    const char* what;
    std::string pem;
    // Only the beginning is compared, because OpenSSL's own reason follows the last colon in the
    // parse failures. The RSA key does parse and is refused for its type; the 50-byte cut keeps
    // the BEGIN line and 23 characters of the body, with no END line.
    std::string want_start;
  } cases[] = {
      {"an RSA public key", ReadAll(P("rsa.pub.pem")), "release key: not an Ed25519 key"},
      {"the private key", ReadAll(P("release.key.pem")), "release key: not a PEM public key: "},
      {"nothing", "", "release key: not a PEM public key: "},
      {"cut short", ReadAll(P("release.pub.pem")).substr(0, 50), "release key: not a PEM public key: "},
  };
  for (const Case& c : cases) {
    Result<ReleaseKey> key = ReleaseKey::FromPem(c.pem);
    // Fatal, because error() on the next line is meant for a result that holds no key.
    ASSERT_FALSE(key.has_value()) << c.what;
    EXPECT_TRUE(key.error().Text().starts_with(c.want_start)) << c.what << ": " << key.error().Text();
  }
}

}  // namespace
}  // namespace yorv
