// atamg, the SIP media process of a gateway on a PC: the composition root.
#pragma once

// The program's main; the executable's entry point only forwards to it.
int mg_main(int argc, char** argv);
