// Firmware version texts of the QvTarn family and the compatibility rule between a package and a sensor.
#pragma once

#include <cstdint>
#include <regex>
#include <string>

class DataTree;

// Packed versions: four numbers of at most 255, the first in bits 24 to 31. 0 means no version.
class TarnwickFwVersionParser {
public:
    // Longer version texts are cut to this many characters before any pattern sees them.
    static constexpr size_t kMaxTextLength = 64;

    TarnwickFwVersionParser();

    bool setData(DataTree* tree);
    uint32_t parseVersionFromString(std::string text) const;
    static std::string trimNonDigit(std::string text);
    // The packed "version" of the tree; 0 without tree, key or text.
    uint32_t fileVersion() const;

private:
    DataTree* data = nullptr;
    std::regex versionPattern;
    std::regex candidateMarker;
};

// Sensor firmware from 1.3.3 on refuses packages up to 1.3.2.255.
constexpr uint32_t kFwVersionFirstNewLayout = 0x01030300;
constexpr uint32_t kFwVersionLastOldLayout = 0x010302FF;
constexpr uint32_t kFwVersionLastOfSeries = 0x0103FFFF;

// The verdict for a package of packed version file on a sensor of packed version sensor (not 0):
// 0 compatible, 1 package not compatible, 2 sensor firmware too new for it.
int CompatibilityVerdict(uint32_t sensor, uint32_t file, int8_t memoryType);
