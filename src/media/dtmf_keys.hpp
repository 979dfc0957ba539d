// The DTMF keypad as a table over a mask of active tones: bit r (0..3) for the row tones 697,
// 770, 852 and 941 Hz, bit 4 + c for the column tones 1209, 1336, 1477 and 1633 Hz. Both
// detectors read keys from it.
#pragma once

#include <cstdint>

namespace dtmf_keypad {

constexpr char kPad[4][4] = {
    {'1', '2', '3', 'A'},
    {'4', '5', '6', 'B'},
    {'7', '8', '9', 'C'},
    {'*', '0', '#', 'D'},
};

struct key_table {
    char c[256];
};

constexpr key_table make_key_table() {
    key_table t{};
    for (int m = 1; m < 256; ++m) t.c[m] = '?';
    for (int r = 0; r < 4; ++r)
        for (int col = 0; col < 4; ++col) t.c[(1 << r) | (0x10 << col)] = kPad[r][col];
    return t;
}

inline constexpr key_table kKeys = make_key_table();

}  // namespace dtmf_keypad

// Mask of active tones -> '0'..'9', '*', '#', 'A'..'D', '\0' (mask 0) or '?'.
inline char key_of_mask(uint8_t mask) { return dtmf_keypad::kKeys.c[mask]; }
