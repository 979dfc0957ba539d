/*
 * Hands the command line to mg_main and returns its status.
 */
#include "mg/main.hpp"

int main(int argc, char** argv) { return mg_main(argc, argv); }
