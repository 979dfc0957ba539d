// The channel registry: 8 slots indexed by channel index.
#pragma once

#include <cstdint>

struct fxo_channel;

struct channel_slot {
    int32_t kind;          // value given at registration; line channels register with 1
    fxo_channel* channel;  // not owned; null for a free slot
};

constexpr int ATA_MAX_CHANNELS = 8;
extern channel_slot channels[ATA_MAX_CHANNELS];

void coordinator_init();
// Creates line channel id (0..7): its control device, link, LED, the GSM module and group
// client with the first line, registered and in "FXO IDLE STATE". Null on failure.
fxo_channel* fxo_create(int32_t id);
int32_t register_channel(int32_t id, int32_t kind, fxo_channel* channel);
int32_t unregister_channel(int32_t id);
fxo_channel* get_channel_by_id(int32_t id);
void emit_event_to_all_channels(int32_t exclude_id, const char* event, void* arg);
int32_t all_lines_idle();
int32_t has_login_line();
int32_t get_login_state_by_line(int32_t id);
// For tests only: releases a channel that fxo_create made (its devices closed, its link, LED
// and timer freed, its registry and audio slots emptied). The group client is the group
// unit's to free.
void fxo_destroy_for_tests(fxo_channel* channel);
