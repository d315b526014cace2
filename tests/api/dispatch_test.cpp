// The exported functions: creation, status mapping, the connection pre-check and teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "LogCapture.h"
#include "TestWorld.h"
#include "api/Globals.h"
#include "reception/ImageReception.h"
#include "yoxa/yoxa.h"

namespace {

// Builds a world description with one sensor and the given API version and init status. The second
// raw string uses the delimiter json because the firmware text "4.9 (2)" contains )", which would
// end a plain R"( literal.
std::string WorldWith(const std::string& apiVersion, int initStatus) {
    return R"({"api_version": ")" + apiVersion + R"(", "init_status": )" + std::to_string(initStatus) +
           R"json(, "sensors": [{"model": "QVCAM_V2", "mac": "00:1f:0a:12:34:05", "ip": "192.168.1.10",
               "firmware": "4.9 (2)", "serial": "QC21000123", "device_version": "B"}]})json";
}

class Dispatch : public testing::Test {
protected:
    // Closing here leaves g_ImageReception null after every test, even one that stops early, and
    // the first test asserts that null state before opening anything. A default TestWorld is then
    // built and dropped at the end of the scope.
    void TearDown() override {
        _Close();
        TestWorld reset;
    }
};

}  // namespace

// Before any _Open, the pre-checked exports answer CS_NOT_CONNECTED. The exception is
// _IntensityCalibrationProgress, which returns a double and reports 2.0 instead.
TEST_F(Dispatch, PreCheckedCallsBeforeOpenAnswerNotConnected) {
    ASSERT_EQ(g_ImageReception, nullptr);
    EXPECT_EQ(_StartGrabbing(const_cast<char*>("x")), CS_NOT_CONNECTED);
    EXPECT_EQ(_IsConnected(nullptr), CS_NOT_CONNECTED);
    EXPECT_DOUBLE_EQ(_IntensityCalibrationProgress(nullptr, nullptr), 2.0);
    char id[18];
    EXPECT_EQ(_GetCameraID(0, id), CS_NOT_CONNECTED);
    _Close();
    _Close();  // harmless without an object
}

// Both 0x02000000 and 0x02010000 open, and 0x01FF0000 is refused as incompatible. Any nonzero init
// status, negative or positive, ends as CS_NOT_CONNECTED.
TEST_F(Dispatch, CreationMapsTransportFailures) {
    struct Case {
        const char* apiVersion;
        int initStatus;
        int expected;
    } cases[] = {
        {"0x02000000", 0, CS_SUCCESS},       {"0x02010000", 0, CS_SUCCESS},
        {"0x01FF0000", 0, CS_INCOMPATIBLE},  {"0x02000000", -1, CS_NOT_CONNECTED},
        {"0x02000000", 7, CS_NOT_CONNECTED},
    };
    for (const Case& c : cases) {
        TestWorld world(WorldWith(c.apiVersion, c.initStatus));
        ASSERT_TRUE(world.ok());
        int count = -1;
        char** ids = nullptr;
        EXPECT_EQ(_Open(&count, &ids, 100), c.expected) << c.apiVersion << " init " << c.initStatus;
        // A failed creation leaves no object in the global.
        EXPECT_EQ(g_ImageReception != nullptr, c.expected == CS_SUCCESS);
        if (c.expected == CS_SUCCESS) {
            EXPECT_EQ(count, 1);
            // The sensor's MAC 00:1f:0a:12:34:05 printed with "%x" loses its leading zeros, so 00
            // becomes 0, 0a becomes a and 05 becomes 5.
            EXPECT_STREQ(ids[0], "0:1f:a:12:34:5");
        }
        // Closing inside the loop lets the next row create a fresh object against its own world.
        _Close();
        EXPECT_EQ(g_ImageReception, nullptr);
    }
}

TEST_F(Dispatch, CameraLookupAfterDiscovery) {
    TestWorld world;
    int count = -1;
    char** ids = nullptr;
    ASSERT_EQ(_Open(&count, &ids, 100), CS_SUCCESS);
    // The default TestWorld yields two discovered cameras.
    ASSERT_EQ(count, 2);
    // A second creating call reuses the object.
    IImageReception* first = g_ImageReception;
    ASSERT_EQ(_Open(&count, &ids, 100), CS_SUCCESS);
    EXPECT_EQ(g_ImageReception, first);

    // A discovered camera is known by its id before it is connected.
    EXPECT_EQ(_IsConnected(ids[0]), CS_NOT_CONNECTED);
    // A well-formed id that no discovered camera has gives CS_UNKNOWN_CAMERA. Null and empty ids
    // are answered as not connected rather than unknown.
    EXPECT_EQ(_IsConnected(const_cast<char*>("0:0:0:0:0:1")), CS_UNKNOWN_CAMERA);
    EXPECT_EQ(_IsConnected(nullptr), CS_NOT_CONNECTED);
    EXPECT_EQ(_IsConnected(const_cast<char*>("")), CS_NOT_CONNECTED);
    EXPECT_EQ(_Connect(const_cast<char*>("1:2:3:4:5:6"), nullptr), CS_UNKNOWN_CAMERA);

    char id[18];
    // Valid positions run from 0 to count - 1, so both count itself and -1 are out of range.
    EXPECT_EQ(_GetCameraID(count, id), CS_UNKNOWN_CAMERA);
    EXPECT_EQ(_GetCameraID(-1, id), CS_UNKNOWN_CAMERA);
}

TEST_F(Dispatch, IdAndSerialTextsOfASlot) {
    TestWorld world;
    int count = -1;
    char** ids = nullptr;
    ASSERT_EQ(_Open(&count, &ids, 100), CS_SUCCESS);
    // The cast reaches GetCameraIndex, GetCameraProperties and FirMap, which the test calls on the
    // concrete class.
    auto* reception = dynamic_cast<CImageReception*>(g_ImageReception);
    ASSERT_NE(reception, nullptr);
    ASSERT_EQ(count, 2);

    // The built-in world's sensors have the MACs 00 1F 0A 12 34 05 and 00 1F 0A 12 35 17.
    const char* ids_[] = {"0:1f:a:12:34:5", "0:1f:a:12:35:17"};
    const char* serials[] = {"00:1f:0a:12:34:05", "00:1f:0a:12:35:17"};
    for (int position = 0; position < 2; ++position) {
        char id[18];
        ASSERT_EQ(_GetCameraID(position, id), CS_SUCCESS);
        EXPECT_STREQ(id, ids_[position]);
        int index = -1;
        EXPECT_EQ(reception->GetCameraIndex(id, &index), CS_SUCCESS);
        EXPECT_EQ(index, position);
        char serial[256];
        // The serial text is the MAC in two-digit form, unlike the id.
        ASSERT_EQ(_GetSerialNumber(id, serial), CS_SUCCESS);
        EXPECT_STREQ(serial, serials[position]);
    }
    int index = -1;
    EXPECT_NE(reception->GetCameraIndex("0:1F:a:12:34:5", &index), CS_SUCCESS);  // case-sensitive
    // Repeated lookups of slot 10 agree, and slots 11 and -1 have no properties.
    EXPECT_EQ(reception->GetCameraProperties(10), reception->GetCameraProperties(10));
    EXPECT_EQ(reception->GetCameraProperties(11), nullptr);
    EXPECT_EQ(reception->GetCameraProperties(-1), nullptr);
}

TEST_F(Dispatch, FirMapSelectsLengthsByNibbles) {
    TestWorld world;
    int count = -1;
    char** ids = nullptr;
    ASSERT_EQ(_Open(&count, &ids, 100), CS_SUCCESS);
    auto* reception = dynamic_cast<CImageReception*>(g_ImageReception);
    const auto& fir = reception->FirMap();
    // Eight entries are expected. The sampled keys, with one, five and eight leading 1-nibbles,
    // map to lengths 2, 10 and 16.
    EXPECT_EQ(fir.size(), 8u);
    EXPECT_EQ(fir.at(0x10000000u), 2);
    EXPECT_EQ(fir.at(0x11111000u), 10);
    EXPECT_EQ(fir.at(0x11111111u), 16);
}

namespace {
class ThrowingReception : public CImageReception {
public:
    // Overriding Discover to throw lets the test reach the exception handling at the C boundary.
    CameraStatus Discover(int*, char***, int) override { throw std::runtime_error("discovery blew up"); }
};
}  // namespace

// An exception turned into a status at the C boundary is logged with the export's name and its text.
TEST_F(Dispatch, ExceptionBecomesUnknownErrorAndIsLogged) {
    TestWorld world;
    // Placing the object straight into the global makes _Discover dispatch to the throwing
    // override. TearDown's _Close runs on it afterwards.
    g_ImageReception = std::make_unique<ThrowingReception>().release();
    LogCapture log;
    int count = -1;
    char** ids = nullptr;
    EXPECT_EQ(_Discover(&count, &ids, 100), CS_UNKNOWN_ERROR);
    EXPECT_TRUE(log.Contains("_Discover: exception: discovery blew up"));
}

// Ids as the C library's "%x" and "%02x" conversions write them, cut to the buffer like snprintf.
TEST(CameraIdText, FormatsLikePrintf) {
    // size is the buffer size passed to FormatCameraId. A size of 6 leaves room for five
    // characters and the terminator, and a size of 1 only for the terminator.
    const struct {
        uint8_t mac[6];
        bool twoDigits;
        size_t size;
        const char* expected;
    } cases[] = {
        {{0x00, 0x1f, 0x0a, 0x12, 0x34, 0x05}, false, 18, "0:1f:a:12:34:5"},
        {{0x00, 0x1f, 0x0a, 0x12, 0x34, 0x05}, true, 18, "00:1f:0a:12:34:05"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, false, 18, "ff:ff:ff:ff:ff:ff"},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false, 18, "0:0:0:0:0:0"},
        {{0x00, 0x1f, 0x0a, 0x12, 0x34, 0x05}, true, 6, "00:1f"},
        {{0x00, 0x1f, 0x0a, 0x12, 0x34, 0x05}, false, 1, ""},
    };
    for (const auto& c : cases) {
        char text[18];
        // Filling with X first makes any byte written past the given size show up in the check
        // below.
        std::fill(std::begin(text), std::end(text), 'X');
        FormatCameraId(c.mac, text, c.size, c.twoDigits);
        EXPECT_STREQ(c.expected, text);
        // Nothing written past the size given.
        for (size_t i = c.size; i < sizeof(text); ++i) EXPECT_EQ('X', text[i]) << i;
    }
}
