// The float, double and string set and get on simulated sensors of every product family: registers and
// their conversions, the per-family rules, stored settings with their ranges, and the string names.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "SlowBuild.h"
#include "TestWorld.h"
#include "Worlds.h"
#include "api/Globals.h"
#include "reception/ImageReception.h"
#include "yoxa/yoxa.h"
#include "yoxa/yoxabase.h"
#include "yoxasim.h"

namespace {

using Writes = std::vector<std::pair<int, unsigned>>;

// Indexes kSensors and kIds in the same order. kUnknownCamera equals kSensorCount, so it lies past
// both arrays: Id maps it to an id that no simulated sensor has, and the test loop logs kCam in
// its place.
enum Sensor { kSkarvel, kCam, kTarn, kSensorCount, kUnknownCamera = kSensorCount };

// Builds one simulated sensor. n is appended to the MAC, IP and serial strings, so each sensor
// built with a different n is distinct. A max width and height of 0 are the defaults; only the
// QvTarn passes a real window.
SensorDescription Describe(const char* model, int n, const char* firmware, int maxWidth = 0,
                           int maxHeight = 0) {
    SensorDescription sensor;
    sensor.model = model;
    sensor.mac = "00:1f:0a:00:00:0" + std::to_string(n);
    sensor.ip = "192.168.1.1" + std::to_string(n);
    sensor.firmware = firmware;
    sensor.serial = std::string("QX2500000") + std::to_string(n);
    sensor.maxWidth = maxWidth;
    sensor.maxHeight = maxHeight;
    return sensor;
}

// One sensor per family, in enum order. The MAC digits 1, 2 and 4 are what make the ids in kIds
// match.
const SensorDescription kSensors[kSensorCount] = {
    Describe("QVSkarvel", 1, "2.7 (3)"),
    Describe("QVCAM_V2", 2, "4.9 (2)"),
    Describe("QvTarn", 4, "1.1.2 ", 2112, 1440),
};
// The ids the library reports for these sensors, in enum order. Each is the sensor's MAC with
// leading zeros dropped from every group; Record looks cameras up by these.
const char* const kIds[kSensorCount] = {"0:1f:a:0:0:1", "0:1f:a:0:0:2", "0:1f:a:0:0:4"};

// The const_cast only adapts the literal to the library's char* parameter type.
char* Id(Sensor s) {
    return const_cast<char*>(s == kUnknownCamera ? "1:2:3:4:5:6" : kIds[s]);
}
const char* Mac(Sensor s) {
    return kSensors[s].mac.c_str();
}

// With null buffers and a count of 0, the simulator only answers how many register writes it has
// logged for that MAC.
int LogLength(Sensor s) {
    return yoxasimRegisterLog(Mac(s), nullptr, nullptr, 0);
}

// Fetches the whole log, then keeps only the entries from index `from` on. For example, if 5
// writes were logged before an operation that writes twice, total is 7 and entries 5 and 6 are
// returned. If `from` equals total, the result is empty.
Writes WritesSince(Sensor s, int from) {
    int total = LogLength(s);
    std::vector<int> regs(total);
    std::vector<unsigned> values(total);
    yoxasimRegisterLog(Mac(s), regs.data(), values.data(), total);
    Writes writes;
    for (int i = from; i < total; ++i) writes.emplace_back(regs[i], values[i]);
    return writes;
}

// Gives the raw bit pattern a float register holds, so expected writes can be compared as unsigned
// values; for example, Bits(1.0f) is 0x3F800000.
unsigned Bits(float value) {
    return std::bit_cast<unsigned>(value);
}

// Every test in the suite shares one simulated world, one open library and the same connected
// sensors, so settings one test leaves are visible to the tests after it.
class TypedParameters : public testing::Test {
protected:
    // The world must exist before _Open discovers the sensors, and all three must be found. The
    // log capture is created before connecting, so the lines the connections log are kept for
    // ConnectingLogsNoUnsupportedParameter.
    static void SetUpTestSuite() {
        std::vector<SensorDescription> sensors(std::begin(kSensors), std::end(kSensors));
        world_ = std::make_unique<TestWorld>(WorldJson(sensors));
        ASSERT_TRUE(world_->ok());
        int count = 0;
        char** ids = nullptr;
        ASSERT_EQ(_Open(&count, &ids, 500), CS_SUCCESS);
        ASSERT_EQ(count, kSensorCount);
        // Record needs CImageReception's lookup methods, which the global reaches only through
        // this cast; a null result stops the suite here.
        reception_ = dynamic_cast<CImageReception*>(g_ImageReception);
        ASSERT_NE(reception_, nullptr);
        log_ = std::make_unique<LogCapture>();
        for (int p = 0; p < count; ++p)
            ASSERT_EQ(ConnectStatus(_Connect(ids[p], nullptr), CS_SUCCESS), CS_SUCCESS) << ids[p];
    }

    static void TearDownTestSuite() {
        // Removed after every thread of the library has ended: the logging library does not guard its
        // callback list against a thread logging meanwhile (stopped cameras still log discarded frames).
        _Close();
        // Runs only after _Close has ended the library's threads, as the comment above requires.
        log_.reset();
        world_.reset();
        TestWorld builtIn;
    }

    // Returns the library's own properties record by reference, so tests can set state in it
    // directly or inspect it. It uses EXPECT rather than ASSERT because gtest's ASSERT macros need
    // a void function.
    static CamProperties& Record(Sensor s) {
        int index = -1;
        EXPECT_EQ(reception_->GetCameraIndex(kIds[s], &index), CS_SUCCESS);
        return *reception_->GetCameraProperties(index);
    }

    static inline std::unique_ptr<TestWorld> world_;
    static inline std::unique_ptr<LogCapture> log_;
    static inline CImageReception* reception_ = nullptr;
};

// Connecting runs the grabbing self test, which sets the LED pulse through the float parameters.
TEST_F(TypedParameters, ConnectingLogsNoUnsupportedParameter) {
    // Sees the connection lines only while no earlier test has cleared the capture, so it depends
    // on running first.
    EXPECT_FALSE(log_->Contains("Not supported parameter"));
}

// kSet narrows the value to float before calling _SetFloatParameter; kSetDouble passes the double
// unchanged; kGet is the float get.
enum class Op { kSet, kGet, kSetDouble };

// The value is a double so that kSetDouble rows can carry values such as 1e300, which would become
// infinity when narrowed to float.
struct Case {
    Sensor sensor;
    const char* name;
    double value = 0;
    Op op = Op::kSet;
    int status = CS_SUCCESS;
    // An empty Writes{} asserts that nothing was written; an absent value leaves the writes
    // unchecked.
    std::optional<Writes> writes = std::nullopt;
    // The float get of the name afterwards (for kGet: the value the get answers).
    std::optional<float> readBack = std::nullopt;
    // A substring that must appear in the lines logged during the operation.
    const char* log = nullptr;
};

// NaN and the infinities are used to check that values which are not numbers are refused.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST_F(TypedParameters, SetAndGetByName) {
    // clang-format off
    const std::vector<Case> cases = {
        // Plain registers; the double set is the float set.
        {.sensor = kCam, .name = "exposure", .value = 100.0, .op = Op::kSetDouble, .writes = Writes{{25, Bits(100.0f)}},
         .readBack = 100.0f},
        {.sensor = kUnknownCamera, .name = "exposure", .value = 1.0, .status = CS_UNKNOWN_CAMERA},
        {.sensor = kCam, .name = "sensor_temperature", .value = 1.0, .status = CS_READ_ONLY, .writes = Writes{},
         .log = "Read only parameter"},
        {.sensor = kCam, .name = "heartbeat", .value = 1.0, .status = CS_WRONG_TYPE,
         .log = "Invalid param type, parameter: heartbeat is not float"},

        // Values that are not numbers never reach a register or a setting, stored-only names included.
        {.sensor = kCam, .name = "exposure", .value = kNaN, .status = CS_OUT_OF_RANGE, .writes = Writes{}},
        {.sensor = kCam, .name = "exposure", .value = kInf, .op = Op::kSetDouble, .status = CS_OUT_OF_RANGE,
         .writes = Writes{}},
        {.sensor = kCam, .name = "exposure", .value = 1e300, .op = Op::kSetDouble, .status = CS_OUT_OF_RANGE,
         .writes = Writes{}},
        {.sensor = kCam, .name = "encoder_pulse_width", .value = kNaN, .status = CS_OUT_OF_RANGE, .readBack = 4.0f},
        {.sensor = kCam, .name = "fill_gap_x_max", .value = -kInf, .status = CS_OUT_OF_RANGE, .readBack = 0.0f},
        {.sensor = kCam, .name = "hdr_kp1_pos_float", .value = kNaN, .status = CS_OUT_OF_RANGE, .writes = Writes{}},
        {.sensor = kCam, .name = "gain", .value = kNaN, .status = CS_OUT_OF_RANGE, .writes = Writes{}},

        // Gain: QvTarn sensors amplify at least twofold.
        {.sensor = kTarn, .name = "gain", .value = 1.5, .writes = Writes{{32, Bits(2.0f)}}, .readBack = 2.0f,
         .log = "Minimum value 2.0 used for parameter gain"},
        {.sensor = kTarn, .name = "gain", .value = 3.25, .writes = Writes{{32, Bits(3.25f)}}, .readBack = 3.25f},
        {.sensor = kCam, .name = "gain", .value = 1.5, .writes = Writes{{32, Bits(1.5f)}}, .readBack = 1.5f},

        // Stored settings and their range edges.
        {.sensor = kCam, .name = "fill_gap_x_max", .value = -1.0, .status = CS_OUT_OF_RANGE, .readBack = 0.0f},
        {.sensor = kCam, .name = "fill_gap_x_max", .value = 18000.0, .status = CS_OUT_OF_RANGE, .readBack = 0.0f},
        {.sensor = kCam, .name = "fill_gap_x_max", .value = -0.5, .readBack = -0.5f},
        {.sensor = kCam, .name = "fill_gap_x_max", .value = 17999.5, .readBack = 17999.5f},
        {.sensor = kCam, .name = "average_z_filter_size", .value = 18000.0, .status = CS_OUT_OF_RANGE},
        {.sensor = kCam, .name = "average_intensity_filter_size", .value = 3.0, .readBack = 3.0f},
        {.sensor = kCam, .name = "interleavetargetintensity", .value = 255.0, .readBack = 255.0f},
        {.sensor = kCam, .name = "interleavetargetintensity", .value = 255.5, .status = CS_OUT_OF_RANGE,
         .readBack = 255.0f},
        {.sensor = kCam, .name = "interleavetargetintensity", .value = -0.5, .status = CS_OUT_OF_RANGE},
        {.sensor = kCam, .name = "z_compensation_x_bright_to_dark_mul", .op = Op::kGet, .readBack = 1.0f},
        {.sensor = kCam, .name = "encoder_pulse_width", .op = Op::kGet, .readBack = 4.0f},
        {.sensor = kCam, .name = "detect_missing_first_layer_min_length", .value = 12.5, .readBack = 12.5f},
        {.sensor = kCam, .name = "clustering_distance_z", .value = 7.0, .writes = Writes{}, .readBack = 7.0f},
        // The mirror origins are write-only.
        {.sensor = kCam, .name = "flip_x_x0", .value = 5.0},
        {.sensor = kCam, .name = "flip_x_x0", .op = Op::kGet, .status = CS_UNKNOWN_PARAMETER},

        // Pulse currents: 0..1, and not on QVSkarvel sensors.
        {.sensor = kCam, .name = "pulse_current_middle", .value = 1.2, .status = CS_OUT_OF_RANGE, .writes = Writes{},
         .log = "Invalid current value"},
        {.sensor = kCam, .name = "pulse_current_edges", .value = -0.1, .status = CS_OUT_OF_RANGE, .writes = Writes{}},
        {.sensor = kCam, .name = "pulse_current_middle", .value = 1.0, .writes = Writes{{20060, Bits(1.0f)}},
         .readBack = 1.0f},
        {.sensor = kCam, .name = "pulse_current_edges", .value = 0.25, .writes = Writes{{20064, Bits(0.25f)}},
         .readBack = 0.25f},
        {.sensor = kSkarvel, .name = "pulse_current_middle", .value = 0.5, .status = CS_NOT_SUPPORTED,
         .writes = Writes{}},
        {.sensor = kSkarvel, .name = "pulse_current_middle", .op = Op::kGet, .status = CS_NOT_SUPPORTED},

        // HDR float names fall back to the integer registers, rounded half away from zero.
        {.sensor = kCam, .name = "hdr_kp1_pos_float", .value = 2.5, .writes = Writes{{30, 3}}, .readBack = 3.0f},
        {.sensor = kCam, .name = "HDR_KP2_POS_FLOAT", .value = 97.49, .writes = Writes{{31, 97}}},

        // The float pulse width: QVSkarvel sensors get the write unchecked, but do not read it.
        {.sensor = kCam, .name = "reg_pulse_width_float", .value = 3.5, .writes = Writes{{20092, Bits(3.5f)}},
         .readBack = 3.5f},
        {.sensor = kSkarvel, .name = "reg_pulse_width_float", .op = Op::kGet, .status = CS_NOT_SUPPORTED},

        // Names the float set does not handle.
        {.sensor = kCam, .name = "layer_max_thickness", .value = 1.0, .status = CS_NOT_ALLOWED,
         .log = "Not supported parameter"},
        // The connection's self test built pixel line processors (step 1); a resolution below 0.1 does
        // not resample, so the lines keep that step.
        {.sensor = kCam, .name = "line_callback_xres", .op = Op::kGet, .readBack = 1.0f},
        {.sensor = kCam, .name = "resample_line_x_resolution", .value = 0.05, .readBack = 0.05f},
        {.sensor = kCam, .name = "line_callback_xres", .op = Op::kGet, .readBack = 1.0f},
        {.sensor = kCam, .name = "average_x_pixel_size", .op = Op::kGet, .readBack = 0.0f},
        {.sensor = kCam, .name = "layer_min_thickness", .value = 0.3, .readBack = 0.3f},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The unknown camera has no MAC, so its trace and write log use kCam. Its row sets no
        // writes, so the log length taken here is never compared.
        const Sensor logged = c.sensor == kUnknownCamera ? kCam : c.sensor;
        SCOPED_TRACE(testing::Message() << kSensors[logged].model << " " << c.name << " " << c.value);
        char* camera = Id(c.sensor);
        // Rows run in list order on the shared sensors and are not reset, so later rows see what
        // earlier ones set. For example, the second line_callback_xres row checks the state after
        // the resample row.
        const int before = LogLength(logged);
        log_->Clear();
        // A sentinel that a get which never writes its output cannot match.
        float got = -12345.0f;
        // Narrowing under kSet keeps NaN as NaN, but 1e300 would turn into infinity; that is why
        // the overflow row uses kSetDouble.
        int status = c.op == Op::kSet ? _SetFloatParameter(camera, c.name, static_cast<float>(c.value))
                     : c.op == Op::kSetDouble ? _SetDoubleParameter(camera, c.name, c.value)
                                              : _GetFloatParameter(camera, c.name, &got);
        EXPECT_EQ(status, c.status);
        // Writes are compared as a whole ordered sequence, so an extra, missing or reordered write
        // fails the row.
        if (c.writes) {
            EXPECT_EQ(WritesSince(logged, before), *c.writes);
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(log_->Contains(c.log)) << "no log line \"" << c.log << "\"";
        }
        if (c.readBack && c.op == Op::kGet) {
            EXPECT_FLOAT_EQ(got, *c.readBack);
        }
        // For a failed set, the read-back checks that the previous value stayed. The name is read
        // back exactly as the row gives it, so "HDR_KP2_POS_FLOAT" is deliberately given no
        // read-back.
        if (c.readBack && c.op != Op::kGet) {
            double value = -1.0;
            EXPECT_EQ(_GetDoubleParameter(camera, c.name, &value), CS_SUCCESS);
            // EXPECT_FLOAT_EQ allows a difference of up to 4 ULPs, which covers values that float
            // cannot hold exactly, such as 0.3.
            EXPECT_FLOAT_EQ(static_cast<float>(value), *c.readBack);
        }
    }
}

TEST_F(TypedParameters, PulseWidthIsKeptWhenTheWriteFails) {
    // While the fault is set, the simulator answers writes to 20092 with no response, which the
    // library reports as CS_NOT_CONNECTED. Setting the fault to 0 clears it again for later tests.
    ASSERT_EQ(yoxasimSetRegisterFault(Mac(kCam), 20092, YOXA_STATUS_NO_RESPONSE), 0);
    EXPECT_EQ(_SetFloatParameter(Id(kCam), "reg_pulse_width_float", 4.5f), CS_NOT_CONNECTED);
    yoxasimSetRegisterFault(Mac(kCam), 20092, 0);
    EXPECT_FLOAT_EQ(Record(kCam).pulseWidth, 4.5f);
}

// Several layer thicknesses are read per layer; the float get of the name refuses them.
TEST_F(TypedParameters, LayerMinThicknessOfSeveralLayers) {
    // With ten per-layer values stored, the single float get refuses with CS_WRONG_TYPE. The
    // mixed-case set that follows succeeds, and the next get answers 0.4, so after that set the
    // name reads as one value.
    Record(kCam).layerLists.Update([](LayerLists& lists) { lists.layer_min_thickness.assign(10, 0.2f); });
    float value = 0.0f;
    EXPECT_EQ(_GetFloatParameter(Id(kCam), "layer_min_thickness", &value), CS_WRONG_TYPE);
    EXPECT_EQ(_SetFloatParameter(Id(kCam), "Layer_Min_Thickness", 0.4f), CS_SUCCESS);
    EXPECT_EQ(_GetFloatParameter(Id(kCam), "layer_min_thickness", &value), CS_SUCCESS);
    EXPECT_FLOAT_EQ(value, 0.4f);
}

// The QvTarn gain cannot change while grabbing; the other families take it.
TEST_F(TypedParameters, GainWhileGrabbing) {
    // Grabbing is started and stopped for each sensor in turn. The writes are taken before
    // _StopGrabbing, so anything stopping writes is not counted.
    for (Sensor s : {kTarn, kCam}) {
        SCOPED_TRACE(kSensors[s].model);
        ASSERT_EQ(_StartGrabbing(Id(s)), CS_SUCCESS);
        const int before = LogLength(s);
        const int status = _SetFloatParameter(Id(s), "gain", 2.5f);
        const Writes writes = WritesSince(s, before);
        EXPECT_EQ(_StopGrabbing(Id(s)), CS_SUCCESS);
        if (s == kTarn) {
            EXPECT_EQ(status, CS_NOT_ALLOWED);
            EXPECT_EQ(writes, Writes{});
        } else {
            EXPECT_EQ(status, CS_SUCCESS);
            EXPECT_EQ(writes, (Writes{{32, Bits(2.5f)}}));
        }
    }
}

// The interleave factor writes register 128 and halves the FIR length from before interleaving, once;
// factor 1 brings that length back. QvTarn sensors do not interleave.
TEST_F(TypedParameters, InterleaveFactor) {
    // Shadows the outer Case. With the starting length of 16, factor 2 gives 8, a further 1.5
    // leaves it at 8, and a following 1 restores 16.
    struct Case {
        const char* what;
        std::vector<float> factors;
        unsigned firLength;  // register 30008 afterwards
    } cases[] = {
        {"factor 2 halves", {2.0f}, 8},
        {"a second factor does not halve again", {2.0f, 1.5f}, 8},
        {"factor 1 brings the length back", {2.0f, 1.0f}, 16},
        {"factor 1 alone keeps it", {1.0f}, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // From: no interleaving, FIR length 16.
        ASSERT_EQ(_SetFloatParameter(Id(kCam), "interleavefactor", 1.0f), CS_SUCCESS);
        ASSERT_EQ(_SetIntParameter(Id(kCam), "peak_fir_length", 16), CS_SUCCESS);
        for (float f : c.factors) EXPECT_EQ(_SetFloatParameter(Id(kCam), "interleavefactor", f), CS_SUCCESS);
        float factor = 0.0f;
        EXPECT_EQ(_GetFloatParameter(Id(kCam), "interleavefactor", &factor), CS_SUCCESS);
        // The last factor applied is the one the get must answer; every case lists at least one
        // factor.
        EXPECT_FLOAT_EQ(factor, c.factors.back());
        unsigned length = 0;
        EXPECT_EQ(yoxasimPeekRegister(Mac(kCam), 30008, &length), 0);
        EXPECT_EQ(length, c.firLength);
    }
    // Leaves the camera without interleaving for later tests.
    EXPECT_EQ(_SetFloatParameter(Id(kCam), "interleavefactor", 1.0f), CS_SUCCESS);

    const int before = LogLength(kTarn);
    // The QvTarn accepts the factor, but no register write follows.
    EXPECT_EQ(_SetFloatParameter(Id(kTarn), "interleavefactor", 2.0f), CS_SUCCESS);
    EXPECT_EQ(WritesSince(kTarn, before), Writes{});
}

TEST_F(TypedParameters, StringNames) {
    char* camera = Id(kCam);
    char text[1100];
    // A sentinel that shows whether the get wrote into the buffer.
    std::strcpy(text, "untouched");
    // Nothing read from the sensor's flash yet: the buffer stays as it is.
    EXPECT_EQ(_GetStringParameter(camera, "device_serial_number", text), CS_SUCCESS);
    EXPECT_STREQ(text, "untouched");
    // Stands in for a serial number read from the sensor's flash. It is cleared again afterwards,
    // so later code sees the empty state.
    std::strcpy(Record(kCam).deviceSerialNumber, "SN-0042");
    EXPECT_EQ(_GetStringParameter(camera, "device_serial_number", text), CS_SUCCESS);
    EXPECT_STREQ(text, "SN-0042");
    Record(kCam).deviceSerialNumber[0] = '\0';

    // A writable array, because the library takes char*.
    char value[] = "x";
    log_->Clear();
    EXPECT_EQ(_SetStringParameter(camera, "device_serial_number", value), CS_WRONG_TYPE);
    EXPECT_TRUE(log_->Contains("Not supported parameter"));
    EXPECT_EQ(_SetStringParameter(camera, "exposure", value), CS_WRONG_TYPE);
    EXPECT_EQ(_GetStringParameter(camera, "exposure", text), CS_WRONG_TYPE);
    // The unknown camera is refused before the name is considered.
    EXPECT_EQ(_SetStringParameter(Id(kUnknownCamera), "sensor_calibration_file", value), CS_UNKNOWN_CAMERA);
    EXPECT_EQ(_GetStringParameter(camera, "load_recipe", text), CS_UNKNOWN_PARAMETER);
    EXPECT_EQ(_SetStringParameter(camera, "load_recipe", nullptr), CS_NOT_ALLOWED);

    // Nothing loaded: empty names.
    for (const char* name : {"sensor_calibration_file", "sensor_x_calibration_file",
                             "sensor_intensity_calibration_file", "sensor_z_compensation_file"}) {
        // The sentinel is reset on each pass, so an empty result cannot be left over from the
        // previous name.
        std::strcpy(text, "untouched");
        EXPECT_EQ(_GetStringParameter(camera, name, text), CS_SUCCESS) << name;
        EXPECT_STREQ(text, "") << name;
    }
}

}  // namespace
