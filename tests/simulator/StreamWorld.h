// Worlds of a few sensors, acquisition start and the true calibration, for tests that read the stream.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "SimTest.h"
#include "StreamDecoder.h"

inline std::string SensorMac(int i) {
    return "02:00:00:00:00:0" + std::to_string(i);
}

inline std::string SensorJson(int i, const std::string& model, const std::string& firmware,
                              const std::string& extra) {
    return R"({"mac": ")" + SensorMac(i) + R"(", "model": ")" + model + R"(", "firmware": ")" + firmware +
           "\"" + extra + "}";
}

inline std::string WorldJson(const std::vector<std::string>& sensors) {
    std::string json = R"({"sensors": [)";
    for (size_t i = 0; i < sensors.size(); ++i) json += (i ? "," : "") + sensors[i];
    return json + "]}";
}

// Starts acquisition and drains what an earlier acquisition left, as a frame grabber does.
inline void StartClean(int32_t handle) {
    ASSERT_EQ(yoxaStartImageAcquisition(handle), 0);
    while (yoxaGetPendingImageCount(handle, false) == -1)
        yoxaPopImage(handle, false, yoxaGetNextImage(handle, false));
}

struct TrueCalibrationTables {
    CalibrationTable x, z;
    int marginX = 0, marginY = 0;
    // Micrometres of a decoded point: column relative to the window, row as the sensor reports it.
    bool ToMicrometres(const Point& p, double* xUm, double* zUm) const {
        double column = p.x - marginX;
        double row = p.z - marginY;
        if (column < 0 || column >= 2048 || row < 0 || row >= static_cast<double>(x.lines())) return false;
        *xUm = x.At(static_cast<int>(row), column);
        *zUm = z.At(static_cast<int>(column), row);
        return true;
    }
};

inline TrueCalibrationTables LoadTrueCalibration(int i, int maxWidth, int maxHeight, int rows) {
    TrueCalibrationTables cal;
    std::string base = std::filesystem::temp_directory_path() / ("yoxasim-cal-" + std::to_string(getpid()));
    EXPECT_EQ(yoxasimWriteCalibration(SensorMac(i).c_str(), (base + ".x").c_str(), (base + ".z").c_str()), 0);
    EXPECT_TRUE(cal.x.Load(base + ".x"));
    EXPECT_TRUE(cal.z.Load(base + ".z"));
    std::filesystem::remove(base + ".x");
    std::filesystem::remove(base + ".z");
    cal.marginX = (maxWidth - 2048) / 2;
    cal.marginY = (maxHeight - rows) / 2;
    return cal;
}
