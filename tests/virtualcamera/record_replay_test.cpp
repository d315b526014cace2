// Recording a simulated sensor and playing the recording back through the virtual camera: the frames
// that come back are the frames the sensor delivered, point for point.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "SlowBuild.h"
#include "TestWorld.h"
#include "VcTestFiles.h"
#include "api/Globals.h"
#include "virtualcamera/RecordingWriter.h"
#include "virtualcamera/VirtualCamera.h"
#include "yoxa/yoxa.h"

namespace {

using namespace std::chrono_literals;
using Frame = std::vector<STRUCT_POINT>;

constexpr size_t kFrames = 12;

// gFrames is filled by the profile callback and read by the test thread, so every access holds
// gMutex.
std::mutex gMutex;
std::vector<Frame> gFrames;

// Copies the *count points out of the callback's buffer while the callback runs; the buffer itself
// is not kept.
void OnProfile(char*, STRUCT_POINT* points, int* count, HEADER*) {
    std::lock_guard lock(gMutex);
    gFrames.emplace_back(points, points + *count);
}

// Polls every 2 ms and returns false once 30 seconds pass without n frames having arrived.
bool WaitForFrames(size_t n) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        {
            std::lock_guard lock(gMutex);
            if (gFrames.size() >= n) return true;
        }
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
}

std::vector<Frame> TakeFrames(size_t n) {
    std::lock_guard lock(gMutex);
    // Keeps only the first n frames; any that arrived before grabbing stopped are dropped, and
    // clearing the list leaves it empty for the next grab or replay.
    std::vector<Frame> frames(gFrames.begin(), gFrames.begin() + static_cast<std::ptrdiff_t>(n));
    gFrames.clear();
    return frames;
}

// What a default simulated sensor delivers, as a client sees it: the truth of the round trip.
std::vector<Frame> Grab() {
    TestWorld world;
    EXPECT_TRUE(world.ok());
    int count = 0;
    char** ids = nullptr;
    EXPECT_EQ(_Open(&count, &ids, 500), CS_SUCCESS);
    // With no sensor found this returns no frames, and SetUp's size check then fails every test.
    if (count < 1) return {};
    EXPECT_EQ(ConnectStatus(_Connect(ids[0], nullptr), CS_SUCCESS), CS_SUCCESS);
    EXPECT_EQ(_SetProfileCallback(ids[0], OnProfile), CS_SUCCESS);
    EXPECT_EQ(_StartGrabbing(ids[0]), CS_SUCCESS);
    EXPECT_TRUE(WaitForFrames(kFrames));
    _StopGrabbing(ids[0]);
    _Close();
    return TakeFrames(kFrames);
}

std::vector<Frame> Replay(const std::string& folder) {
    EXPECT_EQ(_UseVirtualCamera(const_cast<char*>(folder.c_str()), ';'), CS_SUCCESS);
    // The pause between PCD loads is set to zero only when the reception object is a
    // VirtualCamera.
    if (auto* camera = dynamic_cast<VirtualCamera*>(g_ImageReception)) camera->SetPcdLoadPause(0ms);
    int count = 0;
    char** ids = nullptr;
    EXPECT_EQ(_Discover(&count, &ids, 0), CS_SUCCESS);
    EXPECT_EQ(_SetProfileCallback(nullptr, OnProfile), CS_SUCCESS);
    EXPECT_EQ(_SetIntParameter(nullptr, "reg_pulse_freq", 500), CS_SUCCESS);
    EXPECT_EQ(_StartGrabbing(nullptr), CS_SUCCESS);
    EXPECT_TRUE(WaitForFrames(kFrames));
    _Close();
    return TakeFrames(kFrames);
}

// Compares x and z exactly, point by point; y is not compared. Intensity must match only when the
// recording keeps it, otherwise every played point must carry kPcdIntensity.
void ExpectSame(const std::vector<Frame>& recorded, const std::vector<Frame>& played, bool intensity) {
    ASSERT_EQ(played.size(), recorded.size());
    for (size_t f = 0; f < recorded.size(); ++f) {
        ASSERT_EQ(played[f].size(), recorded[f].size()) << "frame " << f;
        for (size_t i = 0; i < recorded[f].size(); ++i) {
            ASSERT_EQ(played[f][i].x, recorded[f][i].x) << "frame " << f << " point " << i;
            ASSERT_EQ(played[f][i].z, recorded[f][i].z) << "frame " << f << " point " << i;
            if (intensity) {
                ASSERT_EQ(played[f][i].intensity, recorded[f][i].intensity)
                    << "frame " << f << " point " << i;
            } else {
                ASSERT_EQ(played[f][i].intensity, virtualcamera::kPcdIntensity);
            }
        }
    }
}

class RecordReplay : public testing::Test {
protected:
    // The sensor is grabbed once per suite, and every test replays this same recording.
    static void SetUpTestSuite() { recorded = new std::vector<Frame>(Grab()); }
    static void TearDownTestSuite() {
        delete recorded;
        recorded = nullptr;
        TestWorld reset;
    }
    void SetUp() override {
        // A short or pointless recording fails here, so an empty round trip can't pass.
        ASSERT_EQ(recorded->size(), kFrames);
        size_t points = 0;
        for (const Frame& f : *recorded) points += f.size();
        ASSERT_GT(points, 0u) << "the simulated sensor delivered no points";
    }
    static std::vector<Frame>* recorded;
};
std::vector<Frame>* RecordReplay::recorded = nullptr;

}  // namespace

TEST_F(RecordReplay, TextFilePerFrame) {
    TempFolder folder;
    for (size_t f = 0; f < recorded->size(); ++f) {
        std::string error;
        // Writes one text file per frame with ';' as the separator, the same separator Replay
        // passes to _UseVirtualCamera.
        ASSERT_TRUE(virtualcamera::WriteTextFrame(folder.Path(), f, (*recorded)[f].data(),
                                                  (*recorded)[f].size(), ';', &error))
            << error;
    }
    ExpectSame(*recorded, Replay(folder.Path()), true);
}

TEST_F(RecordReplay, OnePcdPerRun) {
    TempFolder folder;
    {
        // The block ends the writer's life before the folder is counted and replayed.
        virtualcamera::PcdRunWriter writer(folder.Path() + "/run.pcd");
        ASSERT_TRUE(writer.Ok());
        for (size_t f = 0; f < recorded->size(); ++f) {
            writer.Add((*recorded)[f].data(), (*recorded)[f].size(), f);
        }
        std::string error;
        ASSERT_TRUE(writer.Finish(&error)) << error;
    }
    // Finishing must leave exactly one entry in the folder.
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), 1)
        << "only the finished file remains";
    // Intensity is not compared because PCD playback gives every point kPcdIntensity.
    ExpectSame(*recorded, Replay(folder.Path()), false);
}
