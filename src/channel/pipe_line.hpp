// What the lines do for the control pipe's line commands: network down and up, the state
// report.
#pragma once

#include "link/ipin.hpp"

void pipe_line_action(ata::ipin::command cmd);
