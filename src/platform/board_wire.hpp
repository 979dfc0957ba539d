// The wire contract of the board's voice DSP and GPIO nodes: the request numbers and the
// argument records they carry, little-endian on every target. The daemon, the media process and
// the simulator all speak it from here, so a number or a layout is written once.
#pragma once

#include <cstdint>

namespace ata::board {

// The DSP control device of a line ("/dev/vpdspctl%d"); a request without a record takes a
// 4-byte little-endian value.
constexpr uint32_t DSP_REQ_TONE = 0x40045601;
constexpr uint32_t DSP_REQ_KEY_MODE = 0x4004560F;
constexpr uint32_t DSP_REQ_MIC_GAIN = 0x4004563D;
constexpr uint32_t DSP_REQ_PIN_CONFIG = 0x40045648;  // a dsp_pin_config_arg
constexpr uint32_t DSP_REQ_PIN_BANK = 0x40045652;    // a dsp_pin_bank_arg
constexpr uint16_t DSP_PIN_CONFIG = 0x03C0;          // the configuration word the pins take

// The DSP audio device of a line ("/dev/vpdsp%d"): the codec request and its two values.
constexpr uint32_t DSP_REQ_CODEC = 0x40045609;
constexpr uint32_t DSP_CODEC_START = 0x10050;
constexpr uint32_t DSP_CODEC_STOP = 0xFF0000;

// "/dev/gpio".
constexpr uint32_t GPIO_REQ_READ = 0;    // a gpio_pin_arg, value out
constexpr uint32_t GPIO_REQ_WRITE = 1;   // a gpio_pin_arg
constexpr uint32_t GPIO_REQ_IRQ = 0x80;  // a gpio_irq_arg
constexpr uint32_t GPIO_REQ_IRQ_P1 = 0x81;
constexpr uint32_t GPIO_REQ_IRQ_P2 = 0x83;

struct gpio_pin_arg {   // { int32 pin; int32 value }
    uint8_t pin[4];
    uint8_t value[4];
};
static_assert(sizeof(gpio_pin_arg) == 8);
struct gpio_irq_arg {   // { int32 mask; int32 enable }
    uint8_t mask[4];
    uint8_t enable[4];
};
static_assert(sizeof(gpio_irq_arg) == 8);
struct dsp_pin_config_arg {  // bytes 2-3 the configuration word
    uint8_t zero0[2];
    uint8_t config[2];
    uint8_t zero1[4];
};
static_assert(sizeof(dsp_pin_config_arg) == 8);
struct dsp_pin_bank_arg {    // { uint16 bank (in); uint16 state (out) }
    uint8_t bank[2];
    uint8_t state[2];
};
static_assert(sizeof(dsp_pin_bank_arg) == 4);

}  // namespace ata::board

// The byte order of every record above.
namespace ata::le {
inline void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
           (uint32_t(p[3]) << 24);
}
}  // namespace ata::le
