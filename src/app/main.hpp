// Start-up of the daemon: prepares the process, initialises the subsystems in their fixed order,
// creates one line channel per configured port and hands control to the event loop.
#pragma once

// The daemon's main; the executable's entry point only forwards to it (tests link the library).
int ata_main(int argc, char** argv);

struct gsm_module;

// Reads "TELPORT" (strtoul base 0, default 4) and creates channels 0..TELPORT-1; returns 0.
int create_channels();
// The GSM module, made for the first line channel created (the GSM line); null without a line
// or when it cannot be made. The caller owns it and gives it out (ata::app::give_module).
gsm_module* create_gsm_module();
