// GPIO: the SoC pins through "/dev/gpio", the voice DSP's pins through each line's control
// device, the 500 ms poll of DSP pin bank 160, and the LED output hook.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/framework.hpp"

constexpr uint16_t DSP_POLL_BANK = 160;
constexpr int GPIO_POLL_MS = 500;
constexpr int GPIO_RETRY_MS = 1000;  // "/dev/gpio" tried again while it does not answer

// Opens "/dev/gpio": the descriptor, or -1 when it cannot be opened. It is then waited for:
// the unit keeps a number that fails every request, and the device is tried again every
// GPIO_RETRY_MS until it answers, under that number. A device that goes away later (a request
// fails with an I/O error) is waited for the same way.
int gpio_init();
bool gpio_waiting();
int read_gpio(int32_t pin);
int write_gpio(int32_t pin, int32_t level);
int gpio_irq(int32_t mask, int32_t enable, int32_t param1, int32_t param2);
int vpdsp_gpio_config(int32_t ctl_fd);
int vpdsp_gpio_get_state(int32_t ctl_fd, uint16_t bank);
// The DSP control descriptor of line 0, which the pin poll reads; -1 without the line. Where it
// comes from is wired once at start-up.
using audio_fd_hook = int (*)();
void gpio_set_audio_fd_source(audio_fd_hook hook);
int get_audio_fd();
int gpio_monitor_create();
int gpio_monitor(void* handle);
// LED output hook: drives no device. The last level per LED number is kept for the tests
// and the state report.
int LIGHT(int32_t pin, int32_t level);
int light_level(int32_t pin);   // last level given, -1 when never
int light_calls();              // number of LIGHT calls so far

// "/dev/gpio"'s descriptor (-1 before gpio_init), the last state of the polled DSP pin bank
// (0xFFFF after a failed read) and whether the poll runs.
int gpio_descriptor();
uint16_t gpio_bank_state();
bool gpio_polling();
// Closes a descriptor that the status-pin reader found gone; when it is "/dev/gpio" itself the
// unit forgets it, so that no request goes to a number the system hands out again.
void gpio_close_gone(int fd);

// For tests only: closes "/dev/gpio", destroys the poll timer and forgets every LED level.
void gpio_reset_for_tests();
