// The hooks by which the lower floors reach the line channels, wired once at start-up (and by
// tests that run those parts together with lines).
#pragma once

void app_wire_hooks();
