/*
 * Parses decimal or $-prefixed hexadecimal integers with an optional sign, accepting a result only
 * when the whole text is consumed.
 */
#include "NumberText.h"

#include <charconv>
#include <limits>

namespace {

template <typename T>
bool TryParse(std::string_view text, T& value) {
    if (text.empty()) return false;
    bool negative = false;
    size_t pos = 0;
    if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        pos = 1;
    }
    int base = 10;
    if (pos < text.size() && text[pos] == '$') {
        base = 16;
        ++pos;
    }
    if (pos >= text.size()) return false;
    using U = std::make_unsigned_t<T>;
    U magnitude = 0;
    const char* first = text.data() + pos;
    const char* last = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(first, last, magnitude, base);
    // Trailing characters leave ptr short of last, so "12x" fails; a second sign fails because
    // from_chars rejects it for unsigned types.
    if (ec != std::errc() || ptr != last) return false;
    // Unsigned hex skips the signed range check: "$FFFFFFFF" into int32 gives -1.
    if (base == 16 && !negative) {
        // Hexadecimal text may spell the full bit pattern ($FFFFFFFF is -1).
        value = static_cast<T>(magnitude);
        return true;
    }
    // A negative value may reach one past max: "-2147483648" passes against limit 2147483648,
    // while "2147483648" fails.
    const U limit = negative ? static_cast<U>(std::numeric_limits<T>::max()) + 1
                             : static_cast<U>(std::numeric_limits<T>::max());
    if (magnitude > limit) return false;
    value = negative ? static_cast<T>(U(0) - magnitude) : static_cast<T>(magnitude);
    return true;
}

}  // namespace

bool TryParseInt32(std::string_view text, int32_t& value) {
    return TryParse(text, value);
}

bool TryParseInt64(std::string_view text, int64_t& value) {
    return TryParse(text, value);
}
