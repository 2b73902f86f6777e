#include "service/internal/elf_check.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/fs.h"
#include "support/unique_fd.h"

namespace yorv {
namespace {

struct ArchFormat {
  const char* arch;
  unsigned char elf_class;
  unsigned char data;
  uint16_t machine;
};

constexpr ArchFormat kFormats[] = {
    {"amd64", ELFCLASS64, ELFDATA2LSB, EM_X86_64},
    {"arm64", ELFCLASS64, ELFDATA2LSB, EM_AARCH64},
    {"arm", ELFCLASS32, ELFDATA2LSB, EM_ARM},
};

const ArchFormat* FormatOf(const std::string& arch) {
  for (const ArchFormat& f : kFormats) {
    if (arch == f.arch) return &f;
  }
  return nullptr;
}

// Little-endian fields only: every format above is little-endian, and the
// byte order is checked before any field past e_ident is read.
uint64_t Field(const unsigned char* p, size_t size) {
  uint64_t v = 0;
  for (size_t i = size; i > 0; --i) v = v << 8 | p[i - 1];
  return v;
}

// Reads up to `n` bytes at `off`; the count read, or -1 with errno set.
ssize_t ReadAt(int fd, unsigned char* buf, size_t n, uint64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Where the fields looked at sit in each class.
struct Layout {
  size_t header, word;                                      // ELF header size, address size
  size_t phoff, shoff, phentsize, phnum, shentsize, shnum;  // in the ELF header
  size_t ph_size, p_type, p_offset, p_filesz;               // in a program header
};
template <class E, class P>
constexpr Layout LayoutOf() {
  return {sizeof(E),
          sizeof(E::e_entry),
          offsetof(E, e_phoff),
          offsetof(E, e_shoff),
          offsetof(E, e_phentsize),
          offsetof(E, e_phnum),
          offsetof(E, e_shentsize),
          offsetof(E, e_shnum),
          sizeof(P),
          offsetof(P, p_type),
          offsetof(P, p_offset),
          offsetof(P, p_filesz)};
}
constexpr Layout k64 = LayoutOf<Elf64_Ehdr, Elf64_Phdr>();
constexpr Layout k32 = LayoutOf<Elf32_Ehdr, Elf32_Phdr>();

// Whether [off, off + len) lies inside a file of `size` bytes; otherwise the
// error names the part and where it ends (at most 2^64 - 1).
Error Inside(const std::string& what, uint64_t off, uint64_t len, uint64_t size) {
  if (off <= size && len <= size - off) return {};
  const uint64_t end = len > UINT64_MAX - off ? UINT64_MAX : off + len;
  return Error::New("downloaded file is incomplete: its " + what + " ends at byte " + std::to_string(end) +
                    ", the file has " + std::to_string(size));
}

// A download cut short still starts with a good header; what it lacks is
// what the header points at. The counts and entry sizes are 16-bit, so
// their products cannot wrap.
Error CheckWhole(int fd, const unsigned char* h, const Layout& l, uint64_t size) {
  const uint64_t phoff = Field(h + l.phoff, l.word), shoff = Field(h + l.shoff, l.word);
  const uint64_t phentsize = Field(h + l.phentsize, 2), phnum = Field(h + l.phnum, 2);
  const uint64_t shentsize = Field(h + l.shentsize, 2), shnum = Field(h + l.shnum, 2);
  if (phnum > 0 && phentsize < l.ph_size) {
    return Error::New("downloaded file is not an executable program (damaged program header table)");
  }
  if (phnum > 0) {
    if (Error err = Inside("program header table", phoff, phnum * phentsize, size)) return err;
  }
  if (shnum > 0) {
    if (Error err = Inside("section header table", shoff, shnum * shentsize, size)) return err;
  }
  std::vector<unsigned char> table(phnum * phentsize);
  if (ReadAt(fd, table.data(), table.size(), phoff) != static_cast<ssize_t>(table.size())) {
    return Error::New("downloaded file could not be read back");
  }
  for (uint64_t i = 0; i < phnum; ++i) {
    const unsigned char* ph = table.data() + i * phentsize;
    if (Field(ph + l.p_type, 4) != PT_LOAD) continue;
    const uint64_t off = Field(ph + l.p_offset, l.word), filesz = Field(ph + l.p_filesz, l.word);
    if (Error err = Inside("loadable segment " + std::to_string(i), off, filesz, size)) return err;
  }
  return {};
}

}  // namespace

Error CheckProgramFile(const std::string& path, const std::string& arch) {
  const ArchFormat* want = FormatOf(arch);
  if (want == nullptr) return Error::New("no known program format for architecture " + arch);

  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SysError("open", path, errno);
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return SysError("stat", path, errno);
  unsigned char h[sizeof(Elf64_Ehdr)];
  const ssize_t n = ReadAt(fd.Get(), h, sizeof h, 0);
  if (n < 0) return SysError("read", path, errno);
  const size_t got = static_cast<size_t>(n);

  if (got == 0) return Error::New("downloaded file is empty");
  if (got < EI_NIDENT || std::memcmp(h, ELFMAG, SELFMAG) != 0) {
    return Error::New("downloaded file is not an executable program (no ELF header)");
  }
  const unsigned char cls = h[EI_CLASS];
  const Layout& layout = cls == ELFCLASS64 ? k64 : k32;
  if ((cls != ELFCLASS32 && cls != ELFCLASS64) || got < layout.header) {
    return Error::New("downloaded file is not an executable program (damaged ELF header)");
  }
  if (cls != want->elf_class) {
    return Error::New(std::string("downloaded file is a ") + (cls == ELFCLASS64 ? "64" : "32") +
                      "-bit program, expected " + (want->elf_class == ELFCLASS64 ? "64" : "32") + "-bit for " + arch);
  }
  if (h[EI_DATA] != want->data) return Error::New("downloaded file has the wrong byte order for " + arch);
  // e_type and e_machine sit at the same offsets in both classes.
  const uint64_t type = Field(h + offsetof(Elf64_Ehdr, e_type), 2);
  const uint64_t machine = Field(h + offsetof(Elf64_Ehdr, e_machine), 2);
  if (machine != want->machine) {
    return Error::New("downloaded file is built for another architecture (ELF machine " + std::to_string(machine) +
                      "), expected " + arch);
  }
  if (type != ET_EXEC && type != ET_DYN) {
    return Error::New("downloaded file is not an executable program (ELF type " + std::to_string(type) + ")");
  }
  return CheckWhole(fd.Get(), h, layout, static_cast<uint64_t>(st.st_size));
}

}  // namespace yorv
