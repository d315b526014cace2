/*
 * Text helpers for the calibration file readers. StringCompare compares texts without regard to
 * letter case. StringToInt and StringToDouble are lenient: they read a leading number and give 0
 * when there is none. ParseInt and ParseFiniteDouble are checked: they take an unterminated
 * character range, copy it into a bounded stack buffer so that strtol and strtod see a terminated
 * string, and refuse anything except one in-range number with white space around it. On refusal
 * they leave *value untouched.
 */
#include "procedures/StringHelpers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

int StringCompare(const char* a, const char* b) {
    size_t i = 0;
    while (a[i] != '\0') {
        if (b[i] == '\0') break;
        // Letters match across case by flipping bit 0x20 of a's character. For example, 'A' (0x41)
        // ^ 0x20 is 'a' (0x61). The loop stops at the end of either text or at the first pair that
        // differs in any other way.
        if (a[i] != b[i] && (a[i] ^ 0x20) != b[i]) break;
        ++i;
    }
    if (a[i] == b[i]) return 0;
    // The order is decided with bit 0x20 set on both characters. So 'B' (0x42) against 'c' (0x63)
    // compares 0x62 with 0x63 and gives -1.
    const unsigned char ca = static_cast<unsigned char>(a[i]) | 0x20;
    const unsigned char cb = static_cast<unsigned char>(b[i]) | 0x20;
    if (ca == cb && a[i] != '\0' && b[i] != '\0') return 0;
    return ca < cb ? -1 : 1;
}

int StringToInt(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // errno is cleared first, so an ERANGE seen afterwards comes from this strtol call. Where long
    // is wider than int, values beyond int's range are turned into 0 as well.
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < std::numeric_limits<int>::min() ||
        value > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(value);
}

double StringToDouble(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    // Only a text with no number at all gives 0.0. Trailing characters are ignored, so "1.5mm"
    // gives 1.5.
    return end == begin ? 0.0 : value;
}

namespace {
bool OnlySpace(const char* p, const char* end) {
    for (; p < end; ++p) {
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
    }
    return true;
}
}  // namespace

bool ParseInt(const char* begin, const char* end, int* value) {
    char buffer[32];
    const size_t n = static_cast<size_t>(end - begin);
    // Ranges of 32 characters or more are refused, which keeps room for the terminator written at
    // buffer[n].
    if (begin == nullptr || end < begin || n == 0 || n >= sizeof buffer) return false;
    std::memcpy(buffer, begin, n);
    buffer[n] = '\0';
    char* stop = nullptr;
    errno = 0;
    const long v = std::strtol(buffer, &stop, 10);
    // strtol skips leading white space, and OnlySpace accepts trailing white space. Anything else
    // after the digits is refused: "12 " parses, "12x" does not.
    if (stop == buffer || errno == ERANGE || !OnlySpace(stop, buffer + n) ||
        v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return false;
    *value = static_cast<int>(v);
    return true;
}

bool ParseFiniteDouble(const char* begin, const char* end, double* value) {
    char buffer[1100];
    const size_t n = static_cast<size_t>(end - begin);
    if (begin == nullptr || end < begin || n == 0 || n >= sizeof buffer) return false;
    std::memcpy(buffer, begin, n);
    buffer[n] = '\0';
    char* stop = nullptr;
    const double v = std::strtod(buffer, &stop);
    // Texts too long for the 1100-byte buffer are refused, and so are infinities and NaNs, even
    // when they are written out in full.
    if (stop == buffer || !OnlySpace(stop, buffer + n) || !std::isfinite(v)) return false;
    *value = v;
    return true;
}
