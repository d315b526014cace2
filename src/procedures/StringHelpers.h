// Text helpers of the calibration file readers.
#pragma once

#include <string>

// 0 when the texts are equal ignoring letter case (characters that differ only in bit 0x20), else -1
// or 1 as the first differing character of a, with bit 0x20 set, is smaller or larger.
int StringCompare(const char* a, const char* b);
// The leading decimal integer of the text (after white space); 0 when there is none or it does not fit.
int StringToInt(const std::string& text);
// The leading decimal number of the text (after white space); 0 when there is none. May be non-finite
// ("inf", "nan"): readers check.
double StringToDouble(const std::string& text);

// Checked conversions: the whole text (surrounding white space allowed) must be one number in range.
bool ParseInt(const char* begin, const char* end, int* value);
bool ParseFiniteDouble(const char* begin, const char* end, double* value);
