// Short messages as remote commands ("INFO", "RESET", "REBOOT", dial-through, relay to the
// media process) and the sending of short messages through the command queue.
#pragma once

#include <cstdint>
#include <string_view>

enum class sms_word : uint8_t { info, reset, reboot, other };

struct sms_command {
    sms_word word = sms_word::other;
    std::string_view password;  // reset/reboot: the text after the word and one separator,
                                // its carriage return removed; empty when the text ends earlier
};

// Reads a received message text (its final carriage return included). Pure.
sms_command parse_sms(std::string_view text);
// Equal texts, in time that does not depend on where they differ.
bool secret_equal(std::string_view a, std::string_view b);

// Handles one received message; the sender is p_num (console). Called by the console only.
void handle_sms(std::string_view text);
// Queues "AT+CMGS" and the body ending in Ctrl-Z. quoted: put number between double quotes
// (a number passed unquoted must carry its own quotes). A number that is not dialable is
// refused; a body is shortened so that it and its Ctrl-Z fit one command frame.
// Returns 0 when queued, -1 when refused.
int send_sms(const char* number, const char* text, int quoted);

int sms_mode();     // 1 "DIAL", 2 "RELAY", 0 otherwise
int is_sms_dial();  // "SMS_DIAL_ENABLE", 0 when missing or empty
// Removes every '+', '(' and ')' in place.
void filt_plus(char* text);
void handle_sms_dial(std::string_view text);
void handle_sms_relay(std::string_view text);
// Starts ROOT/sbin/reboot and does not wait for it. Returns the child's pid or -1.
int dev_reboot();

// For tests only: destroys the timer of a pending restart after "RESET".
void sms_reset_for_tests();
