// Temporary: the rate-limited input log until the platform's limiter is merged.
#pragma once

#include <cstdint>

#include "platform/log.hpp"

#ifndef ATA_LOG_INPUT
namespace ata {
enum class log_input : uint8_t { datagram, pipe, module, sms, media };
}
#define ATA_LOG_INPUT(kind, level, ...) ((void)(kind), ATA_LOG((level), __VA_ARGS__))
#endif
