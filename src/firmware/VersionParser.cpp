#include "firmware/VersionParser.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "firmware/DataTree.h"

namespace {

// Decimal digits as a number, 255 for anything above (including numbers too long for any type).
uint32_t ClampedNumber(const std::string& digits) {
    if (digits.empty()) return 0;
    uint64_t n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (r.ec == std::errc::result_out_of_range) return 255;
    if (r.ec != std::errc{}) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(n, 255));
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

TarnwickFwVersionParser::TarnwickFwVersionParser()
    : versionPattern(
          "^([0-9]+)(?:[._-]([0-9]+))(?:((?:[-._]?(?:rc)?[-._]?){1}[0-9]+)?((?:[-._]?(?:rc)?[-._]?){1}[0-9]+)"
          "?)?",
          std::regex::ECMAScript | std::regex::icase),
      candidateMarker("rc", std::regex::ECMAScript | std::regex::icase) {}

bool TarnwickFwVersionParser::setData(DataTree* tree) {
    if (tree == nullptr) return false;
    data = tree;
    return true;
}

std::string TarnwickFwVersionParser::trimNonDigit(std::string text) {
    auto first = std::find_if(text.begin(), text.end(), IsDigit);
    text.erase(text.begin(), first);
    auto last = std::find_if(text.rbegin(), text.rend(), IsDigit);
    text.erase(last.base(), text.end());
    return text;
}

uint32_t TarnwickFwVersionParser::parseVersionFromString(std::string text) const {
    if (text.empty()) return 0;
    if (text.size() > kMaxTextLength) text.resize(kMaxTextLength);
    text = trimNonDigit(text);
    std::smatch match;
    if (!std::regex_search(text, match, versionPattern)) return 0;
    uint32_t packed = 0;
    bool candidate = false;
    for (int k = 1; k <= 4; ++k) {
        const std::string group = match[k].matched ? match[k].str() : std::string();
        if (std::regex_search(group, candidateMarker)) candidate = true;
        const uint32_t number = match[k].matched ? ClampedNumber(trimNonDigit(group)) : 0;
        // A release candidate's number takes the last byte, after at most three version numbers.
        const int slot = candidate && k == 3 ? 4 : k;
        packed |= number << (8 * (4 - slot));
        if (slot == 4) break;
    }
    return packed;
}

uint32_t TarnwickFwVersionParser::fileVersion() const {
    if (data == nullptr) return 0;
    std::string text;
    if (!data->get("version", &text) || text.empty()) return 0;
    return parseVersionFromString(text);
}

int CompatibilityVerdict(uint32_t sensor, uint32_t file, int8_t memoryType) {
    if (file == 0 && memoryType == 1) return 1;
    if (sensor >= kFwVersionFirstNewLayout && sensor <= kFwVersionLastOfSeries &&
        file <= kFwVersionLastOldLayout)
        return 2;
    if (sensor > kFwVersionLastOfSeries && memoryType == 1 && file <= kFwVersionLastOldLayout) return 1;
    return 0;
}
