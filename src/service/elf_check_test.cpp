/*
 * Runs CheckProgramFile over real programs and over small hand-made ELF images, and compares the
 * text of its refusals. A Header describes an image, Build turns it into bytes, and Put writes
 * them to the one file in a per-test directory that the check then reads. An Error that tests
 * false means the file was accepted. The byte positions expected in the case tables follow from
 * the sizes Build uses, so the two must change together.
 */
#include "service/internal/elf_check.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace yorv {
namespace {

// The defaults describe a little-endian x86-64 executable, so a case names only what differs.
// Designated initializers must follow declaration order, so moving a field can break the case
// tables.
struct Header {
  unsigned char cls = ELFCLASS64;
  unsigned char data = ELFDATA2LSB;
  uint16_t type = ET_EXEC;
  uint16_t machine = EM_X86_64;
  size_t keep = 0;  // bytes to keep; 0: the whole header plus some body
  // 64-bit only: one program header after the ELF header, and where the
  // section header table is said to be.
  uint32_t p_type = 0;  // 0: no program header
  uint64_t p_offset = 0, p_filesz = 0;
  // Only a claim in the ELF header: Build writes no section headers, so the table can be said to
  // lie over body bytes or past the end.
  uint64_t shoff = 0;
  uint16_t shnum = 0;
};

std::string Build(const Header& h) {
  std::string b(h.cls == ELFCLASS32 ? sizeof(Elf32_Ehdr) : sizeof(Elf64_Ehdr), '\0');
  std::memcpy(b.data(), ELFMAG, SELFMAG);
  b[EI_CLASS] = static_cast<char>(h.cls);
  b[EI_DATA] = static_cast<char>(h.data);
  b[EI_VERSION] = EV_CURRENT;
  // Writes a 16-bit field in the byte order the image claims: 183 becomes b7 00, or 00 b7 with
  // ELFDATA2MSB.
  auto put = [&](size_t off, uint16_t v) {
    const bool le = h.data != ELFDATA2MSB;
    b[off] = static_cast<char>(le ? v & 0xff : v >> 8);
    b[off + 1] = static_cast<char>(le ? v >> 8 : v & 0xff);
  };
  // Type and machine follow the 16 identification bytes in both classes, so the same offsets serve
  // 32-bit and 64-bit images.
  put(16, h.type);
  put(18, h.machine);
  if (h.p_type != 0) {
    Elf64_Ehdr e;
    // Copies a whole 64-byte header out of b, so cls must not be ELFCLASS32 here: that header has
    // only 52 bytes.
    std::memcpy(&e, b.data(), sizeof e);
    e.e_phoff = sizeof e;
    e.e_phentsize = sizeof(Elf64_Phdr);
    e.e_phnum = 1;
    Elf64_Phdr ph{};
    ph.p_type = h.p_type;
    ph.p_offset = h.p_offset;
    ph.p_filesz = h.p_filesz;
    std::memcpy(b.data(), &e, sizeof e);
    b.append(reinterpret_cast<const char*>(&ph), sizeof ph);
  }
  if (h.shnum != 0) {
    Elf64_Ehdr e;
    std::memcpy(&e, b.data(), sizeof e);
    e.e_shoff = h.shoff;
    e.e_shentsize = sizeof(Elf64_Shdr);
    e.e_shnum = h.shnum;
    std::memcpy(b.data(), &e, sizeof e);
  }
  // A 64-bit image is now 64 + 64 = 128 bytes long, or 64 + 56 + 64 = 184 with a program header.
  b += std::string(64, 'B');
  // The cut comes last, so the header still describes the uncut image: with keep = 100 it
  // announces a program header table ending at byte 120.
  if (h.keep) b.resize(h.keep);
  return b;
}

// The architecture name of the machine these tests run on.
const char* HostArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#else
  return "";
#endif
}

class ElfCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yorv-elf-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Put(const std::string& bytes) {
    std::string path = dir_ + "/f";
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before its path is returned. Each call overwrites the same file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  // This test program's own bytes. Read, not copied by the kernel: under
  // qemu-user /proc/self/exe cannot be sent with copy_file_range or sendfile.
  static std::string OwnProgram() {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    std::ostringstream bytes;
    bytes << self.rdbuf();
    return bytes.str();
  }
  std::string dir_;
};

TEST_F(ElfCheckTest, RealProgramOfThisMachinePasses) {
  if (*HostArch() == '\0') GTEST_SKIP() << "no architecture name for this machine";
  EXPECT_FALSE(CheckProgramFile(Put(OwnProgram()), HostArch()));
  std::filesystem::copy_file("/bin/true", dir_ + "/true");
  EXPECT_FALSE(CheckProgramFile(dir_ + "/true", HostArch()));
}

// A registry that closes the connection early leaves a file that starts
// like the program and ends anywhere.
TEST_F(ElfCheckTest, CutCopyOfARealProgramIsRefused) {
  if (*HostArch() == '\0') GTEST_SKIP() << "no architecture name for this machine";
  const std::string whole = Put(OwnProgram());
  const auto size = std::filesystem::file_size(whole);
  ASSERT_GT(size, 64u * 1024);
  for (uintmax_t keep : {uintmax_t{64 * 1024}, size - 1}) {
    // Both lengths are applied to the same file: the first pass cuts it to 64 KiB, the second
    // extends it with zero bytes to one byte short of the full length.
    std::filesystem::resize_file(whole, keep);
    const std::string text = CheckProgramFile(whole, HostArch()).Text();
    // Which part is reported as cut off depends on how this program is laid out, so only the start
    // of the message and the size at its end are compared.
    EXPECT_TRUE(text.starts_with("downloaded file is incomplete: its ")) << keep << ": " << text;
    EXPECT_TRUE(text.ends_with(", the file has " + std::to_string(keep))) << text;
  }
}

TEST_F(ElfCheckTest, AcceptedHeaders) {
  struct Case {
    const char* arch;
    Header h;
  } cases[] = {
      {"amd64", {.type = ET_EXEC}},
      {"amd64", {.type = ET_DYN}},
      {"arm64", {.machine = EM_AARCH64}},
      {"arm", {.cls = ELFCLASS32, .type = ET_DYN, .machine = EM_ARM}},
      // 64 + 56 header bytes and 64 of body: a segment and a table that end
      // exactly at the end of the file.
      {"amd64", {.p_type = PT_LOAD, .p_offset = 120, .p_filesz = 64}},
      {"amd64", {.p_type = PT_LOAD, .p_offset = 0, .p_filesz = 184, .shoff = 120, .shnum = 1}},
      {"amd64", {.p_type = PT_NOTE, .p_offset = 1 << 20, .p_filesz = 1}},  // not loaded: not looked at
  };
  for (const Case& c : cases) {
    Error err = CheckProgramFile(Put(Build(c.h)), c.arch);
    EXPECT_FALSE(err) << c.arch << ": " << err.Text();
  }
}

// Where an image is wrong in two ways, the expected text fixes which check speaks first: the
// 32-bit EM_386 image is refused for its class, not its machine. The segment at 2^64 - 11 with 20
// bytes would wrap round to end at byte 9, inside the file, so the expected end is the largest
// 64-bit value instead.
TEST_F(ElfCheckTest, RefusedFilesSayWhy) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string arch;
    std::string want;
  } cases[] = {
      {"empty", "", "amd64", "downloaded file is empty"},
      {"error page", "<html><body>502 Bad Gateway</body></html>\n", "amd64",
       "downloaded file is not an executable program (no ELF header)"},
      {"shell script", "#!/bin/sh\necho hi\n", "amd64", "downloaded file is not an executable program (no ELF header)"},
      {"magic only", std::string(ELFMAG), "amd64", "downloaded file is not an executable program (no ELF header)"},
      {"cut header", Build({.keep = 40}), "amd64", "downloaded file is not an executable program (damaged ELF header)"},
      {"bad class", Build({.cls = 7}), "amd64", "downloaded file is not an executable program (damaged ELF header)"},
      {"32-bit for amd64", Build({.cls = ELFCLASS32, .machine = EM_386}), "amd64",
       "downloaded file is a 32-bit program, expected 64-bit for amd64"},
      {"64-bit for arm", Build({.machine = EM_AARCH64}), "arm",
       "downloaded file is a 64-bit program, expected 32-bit for arm"},
      {"big-endian", Build({.data = ELFDATA2MSB}), "amd64", "downloaded file has the wrong byte order for amd64"},
      {"other machine", Build({.machine = EM_AARCH64}), "amd64",
       "downloaded file is built for another architecture (ELF machine 183), expected amd64"},
      {"x86 for arm64", Build({}), "arm64",
       "downloaded file is built for another architecture (ELF machine 62), expected arm64"},
      {"object file", Build({.type = ET_REL}), "amd64", "downloaded file is not an executable program (ELF type 1)"},
      {"core dump", Build({.type = ET_CORE}), "amd64", "downloaded file is not an executable program (ELF type 4)"},
      {"unknown arch", Build({}), "sparc", "no known program format for architecture sparc"},
      {"segment past the end", Build({.p_type = PT_LOAD, .p_offset = 120, .p_filesz = 65}), "amd64",
       "downloaded file is incomplete: its loadable segment 0 ends at byte 185, the file has 184"},
      {"segment starts past the end", Build({.p_type = PT_LOAD, .p_offset = ~0ull - 10, .p_filesz = 20}), "amd64",
       "downloaded file is incomplete: its loadable segment 0 ends at byte 18446744073709551615, the file has 184"},
      {"program headers cut", Build({.keep = 100, .p_type = PT_LOAD}), "amd64",
       "downloaded file is incomplete: its program header table ends at byte 120, the file has 100"},
      {"section headers past the end", Build({.shoff = 184, .shnum = 2}), "amd64",
       "downloaded file is incomplete: its section header table ends at byte 312, the file has 128"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckProgramFile(Put(c.bytes), c.arch).Text(), c.want) << c.what;
  }
}

TEST_F(ElfCheckTest, MissingFile) {
  EXPECT_EQ(CheckProgramFile(dir_ + "/none", "amd64").Text(), "open " + dir_ + "/none: no such file or directory");
}

}  // namespace
}  // namespace yorv
