// Bounded text in a fixed buffer: the one type for every fixed-size text of the daemon.
// Formatting and appending cut at the buffer's end (N - 1 characters plus terminator),
// never overrun. The layout is exactly N bytes, so it can sit in records of fixed size.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace ata {

template <std::size_t N>
struct text {
    static_assert(N >= 2, "a text needs room for one character and its terminator");
    char buf[N];

    static constexpr std::size_t capacity() { return N - 1; }

    const char* c_str() const { return buf; }
    char* data() { return buf; }
    std::size_t size() const { return ::strnlen(buf, N); }
    bool empty() const { return buf[0] == '\0'; }
    std::string_view view() const { return {buf, size()}; }
    operator std::string_view() const { return view(); }

    // Zeroes the whole buffer (the behaviour relies on it, e.g. digit buffers).
    void clear() { std::memset(buf, 0, N); }

    // Replaces the contents; cut at capacity(). Returns the length stored.
    std::size_t assign(std::string_view s) {
        std::size_t n = s.size() < N - 1 ? s.size() : N - 1;
        if (n != 0) std::memmove(buf, s.data(), n);
        buf[n] = '\0';
        return n;
    }

    // Appends; cut at capacity(). Returns the new length.
    std::size_t append(std::string_view s) {
        std::size_t len = size();
        std::size_t room = N - 1 - len;
        std::size_t n = s.size() < room ? s.size() : room;
        if (n != 0) std::memmove(buf + len, s.data(), n);
        buf[len + n] = '\0';
        return len + n;
    }
    std::size_t push_back(char c) { return append(std::string_view(&c, 1)); }

    // printf into the buffer, cut at capacity(). Returns the length stored.
    __attribute__((format(printf, 2, 3))) std::size_t format(const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        std::size_t n = vformat_at(0, fmt, ap);
        va_end(ap);
        return n;
    }
    __attribute__((format(printf, 2, 3))) std::size_t appendf(const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        std::size_t n = vformat_at(size(), fmt, ap);
        va_end(ap);
        return n;
    }

    bool operator==(std::string_view s) const { return view() == s; }

private:
    std::size_t vformat_at(std::size_t at, const char* fmt, va_list ap) {
        int r = std::vsnprintf(buf + at, N - at, fmt, ap);
        if (r < 0) {
            buf[at] = '\0';
            return at;
        }
        std::size_t want = at + static_cast<std::size_t>(r);
        return want < N - 1 ? want : N - 1;
    }
};

// Copies s into a raw buffer of n bytes, cut to n - 1 characters; always terminates.
inline std::size_t copy_cut(char* dst, std::size_t n, std::string_view s) {
    if (n == 0) return 0;
    std::size_t k = s.size() < n - 1 ? s.size() : n - 1;
    if (k != 0) std::memmove(dst, s.data(), k);
    dst[k] = '\0';
    return k;
}

}  // namespace ata
