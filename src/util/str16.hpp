// Small text routines: texts of 16-bit units (low byte first, zero-terminated, any alignment),
// a quick equality test for texts of known length, and the r5 string hash.
#pragma once

#include <cstdint>

int32_t strlen16bit(const void* text);
void* strcpy16bit(void* destination, const void* source);
int32_t strcmp16bit(const void* a, const void* b);
void* strdup16bit(const void* text);
int32_t strto16bit(void* destination, const char* source);
int32_t qnstrcmp(const char* a, int32_t a_len, const char* b, int32_t b_len);
int32_t r5_hash(const char* text, int32_t limit);
