// Every event an LED takes, by name, so that a misspelt event cannot compile.
#pragma once

#include "core/state_machine.hpp"

namespace led_event {
inline constexpr char HOOK_UP[] = "HookUp";      // its line is off hook
inline constexpr char HOOK_DOWN[] = "HookDown";  // its line is on hook
inline constexpr char SYNC[] = "SYNC";           // every LED restarts in step
inline constexpr const char* TIMED_OUT = ATA_ON_TIMED_OUT;  // its blink period
}  // namespace led_event
