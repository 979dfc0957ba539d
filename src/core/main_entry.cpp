/*
 * Hands the process arguments to ata_main and returns its exit status.
 */
#include "core/main.hpp"

int main(int argc, char** argv) { return ata_main(argc, argv); }
