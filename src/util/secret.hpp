// Comparing secrets (passwords) in time that does not depend on where they differ.
#pragma once

#include <string_view>

// Equal texts; walks the longer one whole, whatever the other holds.
bool secret_equal(std::string_view a, std::string_view b);
