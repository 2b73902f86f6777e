#include "service/elf_check.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/fs.h"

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

uint16_t Half(const unsigned char* p, unsigned char data) {
  return data == ELFDATA2LSB ? static_cast<uint16_t>(p[0] | p[1] << 8) : static_cast<uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

Error CheckProgramFile(const std::string& path, const std::string& arch) {
  const ArchFormat* want = FormatOf(arch);
  if (want == nullptr) return Error::New("no known program format for architecture " + arch);

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  unsigned char h[sizeof(Elf64_Ehdr)];
  size_t got = 0;
  while (got < sizeof h) {
    ssize_t n = ::read(fd, h + got, sizeof h - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);

  if (got == 0) return Error::New("downloaded file is empty");
  if (got < EI_NIDENT || std::memcmp(h, ELFMAG, SELFMAG) != 0) {
    return Error::New("downloaded file is not an executable program (no ELF header)");
  }
  const unsigned char cls = h[EI_CLASS];
  const size_t header_size = cls == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  if ((cls != ELFCLASS32 && cls != ELFCLASS64) || got < header_size) {
    return Error::New("downloaded file is not an executable program (damaged ELF header)");
  }
  if (cls != want->elf_class) {
    return Error::New(std::string("downloaded file is a ") + (cls == ELFCLASS64 ? "64" : "32") +
                      "-bit program, expected " + (want->elf_class == ELFCLASS64 ? "64" : "32") + "-bit for " + arch);
  }
  if (h[EI_DATA] != want->data) return Error::New("downloaded file has the wrong byte order for " + arch);
  // e_type and e_machine sit at the same offsets in both classes.
  const uint16_t type = Half(h + offsetof(Elf64_Ehdr, e_type), h[EI_DATA]);
  const uint16_t machine = Half(h + offsetof(Elf64_Ehdr, e_machine), h[EI_DATA]);
  if (machine != want->machine) {
    return Error::New("downloaded file is built for another architecture (ELF machine " + std::to_string(machine) +
                      "), expected " + arch);
  }
  if (type != ET_EXEC && type != ET_DYN) {
    return Error::New("downloaded file is not an executable program (ELF type " + std::to_string(type) + ")");
  }
  return {};
}

}  // namespace yorv
