// Writes Z-compensation files for tests, such as a model that removes the false steps of the simulator's
// stripes scene. The layout is the one the library reads: magic, sensor type, 32-byte identifier, then
// the X block and the Y block (entries, ranges, scale, coefficient count, k1 and k2 rows, offset rows).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// One direction: `entries` columns sharing the polynomials k1 (dark to bright) and k2 (bright to dark),
// coefficients from the constant term up, over heights lo..hi; offsets (same length) is the intensity
// offset polynomial, empty for none. No entries: an empty block.
struct ZCompensationDirection {
    uint64_t entries = 0;
    float lo = -10000.0f;
    float hi = 10000.0f;
    std::vector<double> k1{0.0};
    std::vector<double> k2{0.0};
    std::vector<double> offsets;
};

// Empty string on success, else the reason. Written through a temporary name and a rename.
inline std::string WriteZCompensationFile(const std::string& path, int64_t sensorType,
                                          const std::string& identifier, const ZCompensationDirection& x,
                                          const ZCompensationDirection& y) {
    constexpr uint64_t kMagic = 0x551ECCFAEAB73ull;
    std::string bytes;
    auto put = [&bytes](const auto& v) { bytes.append(reinterpret_cast<const char*>(&v), sizeof v); };
    put(kMagic);
    put(sensorType);
    char id[32] = {};
    std::strncpy(id, identifier.c_str(), sizeof id - 1);
    bytes.append(id, sizeof id);
    for (const ZCompensationDirection* d : {&x, &y}) {
        put(d->entries);
        if (d->entries == 0) continue;
        if (d->k1.empty() || d->k2.size() != d->k1.size() ||
            (!d->offsets.empty() && d->offsets.size() != d->k1.size()))
            return "k1, k2 and offsets need the same number of coefficients";
        for (uint64_t e = 0; e < d->entries; ++e) {
            put(d->lo);
            put(d->hi);
        }
        put(1.0);  // scale
        put(static_cast<uint64_t>(d->k1.size()));
        for (uint64_t e = 0; e < d->entries; ++e) {
            for (double v : d->k1) put(v);
            for (double v : d->k2) put(v);
        }
        put(static_cast<uint64_t>(d->offsets.empty() ? 0 : d->entries));
        for (uint64_t e = 0; e < d->entries && !d->offsets.empty(); ++e)
            for (double v : d->offsets) put(v);
    }
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            std::remove(temporary.c_str());
            return "cannot write '" + temporary + "'";
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return "cannot rename to '" + path + "'";
    }
    return "";
}
