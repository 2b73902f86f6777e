/*
 * Hands the command line to the CLI and exits with its result.
 */
#include "cli/cli.h"
#include "release_key.h"

int main(int argc, char** argv) { return yorv::cli::Execute(argc, argv, YORV_REGISTRY_BASE, kReleaseKeyPem); }
