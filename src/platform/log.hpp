// The log moved to the ground floor (util/log.hpp); this name stays only for src/mg's units until
// they include it there.
#pragma once

#include "util/log.hpp"
