/*
 * Handles zero-terminated texts of 16-bit units through two byte-wise accessors, and compares and
 * hashes plain char texts. Lengths count units, not bytes, and leave out the terminator.
 */
#include "util/str16.hpp"

#include <cstdlib>
#include <cstring>

namespace {

// Builds the unit from single bytes, so odd addresses and the host's byte order do not matter.
uint16_t unit_at(const void* text, int32_t i) {
    const auto* b = static_cast<const unsigned char*>(text) + 2 * i;
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

void put_unit(void* text, int32_t i, uint16_t u) {
    auto* b = static_cast<unsigned char*>(text) + 2 * i;
    b[0] = static_cast<unsigned char>(u & 0xff);
    b[1] = static_cast<unsigned char>(u >> 8);
}

}  // namespace

int32_t strlen16bit(const void* text) {
    int32_t n = 0;
    while (unit_at(text, n) != 0) ++n;
    return n;
}

void* strcpy16bit(void* destination, const void* source) {
    int32_t n = strlen16bit(source);
    // The length is measured before anything moves, so the two texts may overlap; n + 1 takes the
    // terminator along.
    std::memmove(destination, source, static_cast<size_t>(n + 1) * 2);
    return destination;
}

int32_t strcmp16bit(const void* a, const void* b) {
    int32_t i = 0;
    while (unit_at(a, i) != 0 && unit_at(b, i) != 0 && unit_at(a, i) == unit_at(b, i)) ++i;
    // "ab" against "a" gives 98 - 0 = 98.
    return static_cast<int32_t>(unit_at(a, i)) - static_cast<int32_t>(unit_at(b, i));
}

// The caller frees the copy; null when malloc fails.
void* strdup16bit(const void* text) {
    size_t bytes = (static_cast<size_t>(strlen16bit(text)) + 1) * 2;
    void* copy = std::malloc(bytes);
    if (copy != nullptr) std::memcpy(copy, text, bytes);
    return copy;
}

// Needs room for 2 * (n + 1) bytes; chars above 127 are zero-extended.
int32_t strto16bit(void* destination, const char* source) {
    int32_t n = 0;
    for (; source[n] != '\0'; ++n) put_unit(destination, n, static_cast<unsigned char>(source[n]));
    put_unit(destination, n, 0);
    return n;
}

// Zero means equal. First, last and middle chars are tried before the full comparison.
int32_t qnstrcmp(const char* a, int32_t a_len, const char* b, int32_t b_len) {
    if (a_len != b_len) return a_len - b_len;
    int32_t len = a_len;
    if (len <= 0) return -1;
    if (a[0] != b[0] || a[len - 1] != b[len - 1]) return -1;
    if (len <= 2) return 0;
    if (a[len / 2] != b[len / 2]) return -1;
    return std::strncmp(a + 1, b + 1, static_cast<size_t>(len - 2));
}

// A negative limit means none. "a" (97) gives (1552 + 6) * 11 = 17138.
int32_t r5_hash(const char* text, int32_t limit) {
    uint32_t h = 0;
    for (int32_t i = 0; text[i] != '\0' && (limit < 0 || i < limit); ++i) {
        int32_t x = static_cast<signed char>(text[i]);
        // 32-bit wrapping arithmetic; the shift of a negative value is arithmetic.
        h = (h + static_cast<uint32_t>(x) * 16u + static_cast<uint32_t>(x >> 4)) * 11u;
    }
    return static_cast<int32_t>(h);
}
