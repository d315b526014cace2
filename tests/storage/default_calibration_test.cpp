// A default simulated sensor connected on a host without calibration files: the connection fetches
// the calibration from the sensor and the client gets micrometres without giving a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "SlowBuild.h"
#include "TempDir.h"
#include "TestWorld.h"
#include "api/Globals.h"
#include "calibration/ZCalibration.h"
#include "reception/ImageReception.h"
#include "yoxa/yoxa.h"
#include "yoxasim.h"

namespace {

char* C(const char* s) {
    return const_cast<char*>(s);
}

TEST(DefaultCalibration, FetchedAtConnectionOnACleanHost) {
    TempDir dir;
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.File(""));
    TestWorld world;
    ASSERT_TRUE(world.ok());
    struct Case {
        const char* mac;
        const char* id;
        const char* file;
    } cases[] = {
        {"00:1f:0a:12:34:05", "0:1f:a:12:34:5", "001f0a123405"},
        {"00:1f:0a:12:35:17", "0:1f:a:12:35:17", "001f0a123517"},
    };
    int count = 2;
    char** ids = nullptr;
    ASSERT_EQ(_Open(&count, &ids, 200), CS_SUCCESS);
    for (const Case& c : cases) {
        ASSERT_EQ(ConnectStatus(_Connect(C(c.id), nullptr), CS_SUCCESS), CS_SUCCESS) << c.id;
        EXPECT_TRUE(
            std::filesystem::exists(dir.File(std::string("Calibration/x-calibration_") + c.file + ".dat")));
        EXPECT_TRUE(
            std::filesystem::exists(dir.File(std::string("Calibration/z-calibration_") + c.file + ".dat")));
        int inFlash = 0;
        ASSERT_EQ(_GetIntParameter(C(c.id), "sensor_data_in_flash", &inFlash), CS_SUCCESS);
        EXPECT_EQ(inFlash, 1) << c.id;

        // The simulator's true calibration is the reference.
        const std::string x = dir.File("true.x"), z = dir.File("true.z");
        ASSERT_EQ(yoxasimWriteCalibrationFiles(c.mac, x.c_str(), z.c_str(), -1, 0, 2048), 0);
        const CZCalibration tx(x.c_str()), tz(z.c_str());
        // The fetched files load as selected ones do: through the selection, which also places the X
        // origin for the sensor's type (a mirrored axis counts from its far end).
        ASSERT_EQ(_SetIntParameter(C(c.id), "peak_y_unit", 1), CS_SUCCESS) << c.id;
        ASSERT_EQ(_SetIntParameter(C(c.id), "peak_x_unit", 1), CS_SUCCESS) << c.id;
        // flip_x_x0 cannot be read through the parameters: the camera record holds it.
        auto* reception = dynamic_cast<CImageReception*>(g_ImageReception);
        int index = -1;
        ASSERT_EQ(reception->GetCameraIndex(c.id, &index), CS_SUCCESS);
        const float x0 = reception->GetCameraProperties(index)->flip_x_x0;
        int mirrored = 0;
        ASSERT_EQ(_GetIntParameter(C(c.id), "flip_x_enabled", &mirrored), CS_SUCCESS);
        for (auto [column, row] : {std::pair{100.0f, 200.0f}, {1024.0f, 544.0f}, {2000.0f, 1000.0f}}) {
            float px = column, pz = row;
            ASSERT_EQ(_ConvertPixelsToMicrometers(C(c.id), &px, &pz), CS_SUCCESS) << c.id;
            EXPECT_NEAR(pz, tz.GetCalibratedY(static_cast<int>(column), row), 1e-2) << c.id << " " << column;
            const float x = tx.GetCalibratedY(static_cast<int>(row), column);
            EXPECT_NEAR(px, mirrored ? x0 - x : x - x0, 1e-2) << c.id << " " << column;
        }
    }
    _Close();
    std::filesystem::current_path(previous);
}

}  // namespace
