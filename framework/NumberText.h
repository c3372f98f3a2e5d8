// Integer text as the framework reads it: decimal with an optional sign, or hexadecimal
// after a leading "$".
#pragma once

#include <cstdint>
#include <string_view>

bool TryParseInt32(std::string_view text, int32_t& value);
bool TryParseInt64(std::string_view text, int64_t& value);
