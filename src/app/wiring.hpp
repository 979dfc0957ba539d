// The hooks by which the lower floors reach the line channels, wired once at start-up (and by
// tests that run those parts together with lines), and the module's services.
#pragma once

#include <span>

#include "gsm/gsm.hpp"

void app_wire_hooks();

// Gives the module the start-up made (null: none could be made) to those who use it: every
// line, the control pipe, the group server and the event stream's state and figures. Called
// after the lines exist; the module stays the caller's.
namespace ata::app {
void give_module(gsm_module* module);
}  // namespace ata::app

// The module's services, in the order they are asked: given to gsm_init when the module is made.
std::span<const gsm_service> app_gsm_services();
