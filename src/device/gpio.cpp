#include "device/gpio.hpp"

#include <fcntl.h>

#include <cerrno>

#include "platform/board_wire.hpp"
#include "platform/device.hpp"
#include "util/log.hpp"

namespace {
int gpio_fd = -1;
timer_handle gpio_m = nullptr;  // the poll of the DSP pin bank
uint16_t gpio_state = 0;        // the bank's last state
int monitor_fd = -1;  // line 0's control device, taken when the poll starts
timer_handle reopen_timer = nullptr;
bool gpio_up = false;

int gpio_retry(void*) {
    if (ata::dev_reopen(gpio_fd, "/dev/gpio", O_RDWR) < 0) return 0;
    gpio_up = true;
    stop_timer(reopen_timer);
    ATA_LOG(FAILED, "/dev/gpio answers again");
    return 0;
}

// "/dev/gpio" is waited for under the number gpio_fd keeps, tried again every second.
void gpio_wait() {
    gpio_up = false;
    if (reopen_timer == nullptr) reopen_timer = create_timer(GPIO_RETRY_MS, nullptr, gpio_retry);
    if (!timer_is_running(reopen_timer)) start_timer(reopen_timer, -1);
}

// A request failed: when the device itself went away, it is waited for.
void request_failed() {
    const int e = errno;
    ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
    if (!gpio_up || !ata::dev_gone(e)) return;
    ATA_LOG(FAILED, "FAILED: /dev/gpio does not answer: waiting for it");
    ata::dev_lost(gpio_fd);
    gpio_wait();
    errno = e;
}
int light_last[256];
bool light_seen[256];
int light_count = 0;
}  // namespace

int gpio_init() {
    gpio_fd = ata::dev_open("/dev/gpio", O_RDWR);
    if (gpio_fd < 0) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        gpio_fd = ata::dev_reserve();
        gpio_wait();
        return -1;
    }
    gpio_up = true;
    return gpio_fd;
}

bool gpio_waiting() { return !gpio_up; }

int read_gpio(int32_t pin) {
    ata::board::gpio_pin_arg arg{};
    ata::le::put32(arg.pin, static_cast<uint32_t>(pin));
    arg.value[0] = 0xFF;  // a driver that fills in nothing reads as 255
    if (ata::dev_ioctl(gpio_fd, ata::board::GPIO_REQ_READ, &arg, sizeof arg) < 0) {
        request_failed();
        return -1;
    }
    return arg.value[0];
}

int write_gpio(int32_t pin, int32_t level) {
    ATA_LOG(INFO, "id=%d state=%d", pin, level);
    ata::board::gpio_pin_arg arg{};
    ata::le::put32(arg.pin, static_cast<uint32_t>(pin));
    arg.value[0] = static_cast<uint8_t>(level);
    if (ata::dev_ioctl(gpio_fd, ata::board::GPIO_REQ_WRITE, &arg, sizeof arg) < 0) {
        request_failed();
        return -1;
    }
    return 0;
}

int gpio_irq(int32_t mask, int32_t enable, int32_t param1, int32_t param2) {
    ata::board::gpio_irq_arg arg{};
    ata::le::put32(arg.mask, static_cast<uint32_t>(mask));
    ata::le::put32(arg.enable, static_cast<uint32_t>(enable));
    if (ata::dev_ioctl(gpio_fd, ata::board::GPIO_REQ_IRQ, &arg, sizeof arg) < 0) {
        request_failed();
        return -1;
    }
    if (enable != 0) {
        uint8_t p[4];
        ata::le::put32(p, static_cast<uint32_t>(param1));
        ata::dev_ioctl(gpio_fd, ata::board::GPIO_REQ_IRQ_P1, p, sizeof p);
        ata::le::put32(p, static_cast<uint32_t>(param2));
        ata::dev_ioctl(gpio_fd, ata::board::GPIO_REQ_IRQ_P2, p, sizeof p);
    }
    return gpio_fd;
}

int vpdsp_gpio_config(int32_t ctl_fd) {
    ata::board::dsp_pin_config_arg arg{};
    ata::le::put16(arg.config, ata::board::DSP_PIN_CONFIG);
    if (ata::dev_ioctl(ctl_fd, ata::board::DSP_REQ_PIN_CONFIG, &arg, sizeof arg) < 0) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return -1;
    }
    return 0;
}

int vpdsp_gpio_get_state(int32_t ctl_fd, uint16_t bank) {
    ata::board::dsp_pin_bank_arg arg{};
    ata::le::put16(arg.bank, bank);
    if (ata::dev_ioctl(ctl_fd, ata::board::DSP_REQ_PIN_BANK, &arg, sizeof arg) < 0) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return -1;
    }
    return ata::le::get16(arg.state);
}

namespace {
audio_fd_hook audio_fd_source = nullptr;
}  // namespace

void gpio_set_audio_fd_source(audio_fd_hook hook) { audio_fd_source = hook; }

int get_audio_fd() { return audio_fd_source != nullptr ? audio_fd_source() : -1; }

int gpio_monitor(void* handle) {
    auto* timer = static_cast<timer_handle*>(handle);
    stop_timer(*timer);
    // While line 0 waits for its nodes there is nothing to read, nor to log twice a second.
    int state = ata::dev_reserved(monitor_fd) ? -1 : vpdsp_gpio_get_state(monitor_fd, DSP_POLL_BANK);
    gpio_state = static_cast<uint16_t>(state);  // a failed read leaves 0xFFFF
    start_timer(*timer, 1);
    return 0;
}

int gpio_monitor_create() {
    monitor_fd = get_audio_fd();
    if (monitor_fd < 0) {
        // Without line 0 there is no DSP to poll; each poll would only log a failure.
        ATA_LOG(INFO, "no line 0: DSP pin poll not started");
        return 0;
    }
    gpio_m = create_timer(GPIO_POLL_MS, &gpio_m, gpio_monitor);
    start_timer(gpio_m, 1);
    return 0;
}

int LIGHT(int32_t pin, int32_t level) {
    // Counted before the range check, so a number outside 0 to 255 counts too, though its level is
    // not kept.
    ++light_count;
    if (pin >= 0 && pin < 256) {
        light_last[pin] = level;
        light_seen[pin] = true;
    }
    return 0;
}

int light_level(int32_t pin) {
    if (pin < 0 || pin >= 256 || !light_seen[pin]) return -1;
    return light_last[pin];
}

int light_calls() { return light_count; }

int gpio_descriptor() { return gpio_fd; }
uint16_t gpio_bank_state() { return gpio_state; }
bool gpio_polling() { return gpio_m != nullptr; }

void gpio_close_gone(int fd) {
    ata::dev_close(fd);
    if (fd == gpio_fd) gpio_fd = -1;
}

void gpio_reset_for_tests() {
    if (gpio_fd >= 0) ata::dev_close(gpio_fd);
    gpio_fd = -1;
    gpio_up = false;
    destroy_timer(reopen_timer);
    reopen_timer = nullptr;
    destroy_timer(gpio_m);
    gpio_m = nullptr;
    gpio_state = 0;
    monitor_fd = -1;
    for (int pin = 0; pin < 256; ++pin) {
        light_last[pin] = 0;
        light_seen[pin] = false;
    }
    light_count = 0;
}
