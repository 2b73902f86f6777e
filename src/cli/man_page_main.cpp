// Build-time tool: writes the manual page from the program's command table,
// with the program's own registry and release key, so that what the page
// says about `update` is what the program does.
//   yorv-connect-man-page TEMPLATE OUTPUT
#include <cstdio>
#include <fstream>
#include <sstream>

#include "cli/internal/man_page.h"
#include "release_key.h"
#include "support/build_info.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TEMPLATE OUTPUT\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream page_template;
  page_template << in.rdbuf();
  if (!in || page_template.str().empty()) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << yorv::cli::ManPage(yorv::cli::ProgramTree(YORV_REGISTRY_BASE, kReleaseKeyPem), page_template.str(),
                            std::string("yorv-connect ") + yorv::kVersion);
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  return 0;
}
