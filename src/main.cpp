#include "cli/cli.h"

int main(int argc, char** argv) { return yorv::cli::Execute(argc, argv, YORV_REGISTRY_BASE); }
