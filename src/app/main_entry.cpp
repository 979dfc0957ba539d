/*
 * Hands the arguments to ata_main and returns its result as the exit status.
 */
#include "app/main.hpp"

int main(int argc, char** argv) { return ata_main(argc, argv); }
