// Recipes: file names and folders, the file text, checking a file before anything is applied, and a
// camera's whole parameter set carried from one simulated sensor to another. HOME points at a scratch
// folder for the whole program.
#include "recipes/Recipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "SlowBuild.h"
#include "TempDir.h"
#include "TestWorld.h"
#include "Worlds.h"
#include "api/Globals.h"
#include "reception/ImageReception.h"
#include "recipes/RecipeFile.h"
#include "yoxa/yoxa.h"
#include "yoxasim.h"

namespace {

// Reads back the whole text of a file so a test can search it for exact lines of a saved recipe.
std::string Slurp(const std::string& path) {
    return TempDir::Read(path);
}

// ---------------------------------------------------------------- names, folders and text

TEST(RecipePaths, NamesBecomeJsonFiles) {
    Recipe recipe;
    recipe.SetRecipeFolder("/recipes/", false);
    // Each pair is a name and the path CheckPath makes of it. A bare name gets the folder set
    // above. A name with its own folder or drive prefix keeps it. A trailing extension gives way
    // to .json, so run.txt and run.yaml both land on run.json, while a name already ending in
    // .json is left alone.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"line1", "/recipes/line1.json"},
        {"/tmp/r", "/tmp/r.json"},
        {"C:x.cfg", "C:x.json"},
        {"run.txt", "/recipes/run.json"},
        {"run.yaml", "/recipes/run.json"},
        {"a.b/run", "/recipes/a.jsonn"},
        {"/abs/run.json", "/abs/run.json"},
        {"ab", "/recipes/ab.json"},
    };
    for (const auto& [name, expected] : cases) {
        std::string path;
        // CheckPath reports through its second argument; only that path is checked here, not the
        // return value.
        recipe.CheckPath(name, path);
        EXPECT_EQ(path, expected) << name;
    }
}

TEST(RecipePaths, FolderBelowHomeAndMadeWithParents) {
    TempDir scratch;
    // HOME is saved and pointed at a scratch folder that does not exist yet, so the test can show
    // the Recipe constructor deriving its folder from HOME and making every missing parent down to
    // recipes/.
    const char* saved = std::getenv("HOME");
    const std::string previous = saved != nullptr ? saved : "";
    setenv("HOME", scratch.File("home").c_str(), 1);
    Recipe recipe;
    EXPECT_EQ(recipe.RecipeFolder(), scratch.File("home") + "/.local/share/qvsdk/recipes/");
    EXPECT_TRUE(std::filesystem::is_directory(recipe.RecipeFolder()));
    // HOME goes back before the _mkdir checks, which do not depend on it.
    setenv("HOME", previous.c_str(), 1);

    // _mkdir makes all parents and accepts a trailing slash. A folder that already exists still
    // counts as success. It returns -1 when a path runs through a regular file, names that file,
    // is empty, or is 4096 characters long.
    EXPECT_EQ(_mkdir(scratch.File("a/b/c/").c_str(), 0755), 0);
    EXPECT_TRUE(std::filesystem::is_directory(scratch.File("a/b/c")));
    EXPECT_EQ(_mkdir(scratch.File("a/b/c").c_str(), 0755), 0);  // exists already
    scratch.Write("file", "x");
    EXPECT_EQ(_mkdir(scratch.File("file/sub").c_str(), 0755), -1);
    EXPECT_EQ(_mkdir(scratch.File("file").c_str(), 0755), -1);
    EXPECT_EQ(_mkdir("", 0755), -1);
    EXPECT_EQ(_mkdir(std::string(4096, 'a').c_str(), 0755), -1);
}

TEST(RecipeText, NumbersAsSavedText) {
    // FloatText keeps six significant digits and switches to exponent form from 1e6, so 1234567
    // becomes 1.23457e+06 and 12.3456789 becomes 12.3457. Whole numbers below that keep a ".0", as
    // in 3.0 and 100000.0. Negative zero keeps its sign.
    const std::vector<std::pair<float, std::string>> cases = {
        {0.1f, "0.1"},
        {2.5f, "2.5"},
        {1234567.0f, "1.23457e+06"},
        {3.0f, "3.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {2.0f, "2.0"},
        {12.3456789f, "12.3457"},
        {-1.5e-5f, "-1.5e-05"},
        {100000.0f, "100000.0"},
        {1.0e6f, "1e+06"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(recipe::FloatText(value), text) << value;
}

TEST(RecipeText, LayoutOfADocument) {
    nlohmann::json document = nlohmann::json::object();
    document["gain"] = 2.0;
    document["peak_treshold"] = 30;
    document["Layer 0"]["layer_refractive_index"] = 1.5;
    document["Layer 0"]["layer_intensity_type"] = 2;
    document["DynamicSensorParams 2"]["dyn_ctrl_location"] = 30u;
    document["DynamicSensorParams 10"]["dyn_ctrl_location"] = 110u;
    // Format indents by four spaces, ends with a newline and orders keys by their bytes. So
    // "DynamicSensorParams 10" comes before "DynamicSensorParams 2", and capitalised keys come
    // before lower-case ones. A double that holds a whole number keeps its ".0", as in gain 2.0.
    const std::string expected =
        "{\n"
        "    \"DynamicSensorParams 10\": {\n"
        "        \"dyn_ctrl_location\": 110\n"
        "    },\n"
        "    \"DynamicSensorParams 2\": {\n"
        "        \"dyn_ctrl_location\": 30\n"
        "    },\n"
        "    \"Layer 0\": {\n"
        "        \"layer_intensity_type\": 2,\n"
        "        \"layer_refractive_index\": 1.5\n"
        "    },\n"
        "    \"gain\": 2.0,\n"
        "    \"peak_treshold\": 30\n"
        "}\n";
    EXPECT_EQ(recipe::Format(document), expected);
    // An empty object is written as null, which is what a save that read no value produces.
    EXPECT_EQ(recipe::Format(nlohmann::json::object()), "null\n");
}

// One file text for Parse, the status it must give, and, on success, how many integers, floats and
// dynamic points it must yield.
struct ParseCase {
    const char* name;
    std::string text;
    int status;
    size_t ints = 0, floats = 0, points = 0;
};

TEST(RecipeText, FilesAreCheckedWhole) {
    // Builds 101 well-formed points, indices 0 to 100, so the count alone is what makes this file
    // fail.
    std::string tooManyPoints = "{";
    for (int i = 0; i <= 100; ++i)
        tooManyPoints += (i ? "," : "") + std::string("\"DynamicSensorParams ") + std::to_string(i) +
                         "\": {\"dyn_ctrl_location\": " + std::to_string(i + 1) + "}";
    tooManyPoints += "}";
    // clang-format off
    const std::vector<ParseCase> cases = {
        {"not JSON", "{\"gain\": ", CS_FILE_OPEN_FAILED},
        {"an array", "[1, 2]", CS_FILE_OPEN_FAILED},
        {"a number", "3", CS_FILE_OPEN_FAILED},
        {"null holds nothing", "null\n", CS_SUCCESS},
        {"gain only", R"({"gain": 3.0})", CS_SUCCESS, 0, 1},
        {"text for a number", R"({"gain": "3"})", CS_FILE_OPEN_FAILED},
        {"float for an integer", R"({"image_height": 3.5})", CS_FILE_OPEN_FAILED},
        {"integer beyond 32 bits", R"({"image_height": 4294967296})", CS_FILE_OPEN_FAILED},
        {"negative integer beyond 32 bits", R"({"image_offsety": -2147483649})", CS_FILE_OPEN_FAILED},
        {"smallest 32-bit integer", R"({"image_offsety": -2147483648})", CS_SUCCESS, 1},
        {"float beyond single precision", R"({"gain": 1e39})", CS_FILE_OPEN_FAILED},
        {"integer for a float", R"({"gain": 3, "image_height": 400})", CS_SUCCESS, 1, 1},
        {"layer that is not an object", R"({"Layer 0": 5})", CS_FILE_OPEN_FAILED},
        {"layer value of the wrong type", R"({"Layer 3": {"layer_intensity_type": true}})", CS_FILE_OPEN_FAILED},
        {"unknown keys are ignored", R"({"colour": "red", "Layer 12": 1})", CS_SUCCESS},
        {"point that is not an object", R"({"DynamicSensorParams 0": []})", CS_FILE_OPEN_FAILED},
        {"negative location", R"({"DynamicSensorParams 0": {"dyn_ctrl_location": -1}})", CS_FILE_OPEN_FAILED},
        {"points 0 and 2 load point 0",
         R"({"DynamicSensorParams 0": {"dyn_ctrl_location": 5}, "DynamicSensorParams 2": {"dyn_ctrl_location": 9}})",
         CS_SUCCESS, 0, 0, 1},
        {"more than 100 points", tooManyPoints, CS_FILE_OPEN_FAILED},
        {"a point index beyond any number", R"({"DynamicSensorParams 99999999999999999999": {}})",
         CS_FILE_OPEN_FAILED},
    };
    // clang-format on
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        recipe::Values values;
        EXPECT_EQ(recipe::Parse(c.text, &values), c.status);
        // A refused file is judged by its status only; what Parse left in values is not looked at.
        if (c.status != CS_SUCCESS) continue;
        EXPECT_EQ(values.ints.size(), c.ints);
        EXPECT_EQ(values.floats.size(), c.floats);
        EXPECT_EQ(values.points.size(), c.points);
        // missing holds each of the 67 listed integer and float names that the file did not give.
        // A gain-only file leaves 66, and null leaves all 67.
        EXPECT_EQ(values.missing.size(), 67 - c.ints - c.floats);
    }
}

// ---------------------------------------------------------------- on simulated sensors

using Writes = std::vector<std::pair<int, unsigned>>;

// Two simulated sensors of the same model and firmware that differ only in address, IP and serial,
// so a recipe can pass from one to the other.
const SensorDescription kFrom = {.model = "QVCAM_V2",
                                 .mac = "00:1f:0a:00:17:01",
                                 .ip = "192.168.1.71",
                                 .firmware = "4.9 (2)",
                                 .serial = "QC21000171"};
const SensorDescription kTo = {.model = "QVCAM_V2",
                               .mac = "00:1f:0a:00:17:02",
                               .ip = "192.168.1.72",
                               .firmware = "4.9 (2)",
                               .serial = "QC21000172"};
// The library's id text for each sensor is its MAC with leading zeros dropped from each group.
// These are writable arrays because the interface takes char*.
char kFromId[] = "0:1f:a:0:17:1";
char kToId[] = "0:1f:a:0:17:2";

// Asked with null buffers, the simulator returns the length of its register log. The second call
// fills both arrays, and only entries from the index from onwards are kept. A mark taken with
// LogLength just before an action therefore yields exactly the writes that action caused.
Writes WritesSince(const SensorDescription& s, int from) {
    int total = yoxasimRegisterLog(s.mac.c_str(), nullptr, nullptr, 0);
    std::vector<int> regs(total);
    std::vector<unsigned> values(total);
    yoxasimRegisterLog(s.mac.c_str(), regs.data(), values.data(), total);
    Writes writes;
    for (int i = from; i < total; ++i) writes.emplace_back(regs[i], values[i]);
    return writes;
}
int LogLength(const SensorDescription& s) {
    return yoxasimRegisterLog(s.mac.c_str(), nullptr, nullptr, 0);
}
// The raw bit pattern of a float, in the form a float parameter is written to a register.
unsigned Bits(float value) {
    return std::bit_cast<unsigned>(value);
}

class Recipes : public testing::Test {
protected:
    // HOME is set before any Recipe exists, so folder_ matches the folder the library derives. The
    // two sensors are found and connected once and shared by every test, which means values set by
    // one test stay on the sensors for the next.
    static void SetUpTestSuite() {
        home_ = std::make_unique<TempDir>();
        setenv("HOME", home_->File("home").c_str(), 1);
        folder_ = home_->File("home") + "/.local/share/qvsdk/recipes/";
        world_ = std::make_unique<TestWorld>(WorldJson({kFrom, kTo}));
        ASSERT_TRUE(world_->ok());
        int count = 0;
        char** ids = nullptr;
        ASSERT_EQ(_Open(&count, &ids, 500), CS_SUCCESS);
        ASSERT_EQ(count, 2);
        for (char* id : {kFromId, kToId})
            ASSERT_EQ(ConnectStatus(_Connect(id, nullptr), CS_SUCCESS), CS_SUCCESS);
    }
    static void TearDownTestSuite() {
        // The library is closed before the world it connected to is destroyed, and the scratch
        // home is removed last.
        _Close();
        world_.reset();
        TestWorld builtIn;
        home_.reset();
    }
    // A recipe file written by hand into the recipe folder.
    static void Put(const std::string& name, const std::string& text) {
        // The folder is made here as well, so a test can put a file before anything in the library
        // has created it. The temporary ofstream is flushed and closed at the end of the
        // statement, before the load that follows.
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ + name) << text;
    }
    static std::set<int> WrittenRegisters(const SensorDescription& s, int from) {
        // Only the set of registers is kept, so order and repeated writes do not matter.
        std::set<int> regs;
        for (const auto& w : WritesSince(s, from)) regs.insert(w.first);
        return regs;
    }

    static inline std::unique_ptr<TempDir> home_;
    static inline std::unique_ptr<TestWorld> world_;
    static inline std::string folder_;
};

TEST_F(Recipes, GainOnlyFile) {
    // With image_height at 600, loading a gain-only file still writes registers 3 and 5, starting
    // with 300 in register 3. Gain comes last, as its float bits in register 32.
    ASSERT_EQ(_SetIntParameter(kToId, "image_height", 600), CS_SUCCESS);
    Put("gain.json", "{\"gain\": 3.0}\n");
    const int mark = LogLength(kTo);
    EXPECT_EQ(_SetStringParameter(kToId, "load_recipe", const_cast<char*>("gain")), CS_SUCCESS);
    EXPECT_EQ(WrittenRegisters(kTo, mark), (std::set<int>{3, 5, 32}));
    const Writes writes = WritesSince(kTo, mark);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), std::make_pair(3, 300u));
    EXPECT_EQ(writes.back(), std::make_pair(32, Bits(3.0f)));
    double gain = 0;
    EXPECT_EQ(_GetDoubleParameter(kToId, "gain", &gain), CS_SUCCESS);
    EXPECT_DOUBLE_EQ(gain, 3.0);
}

TEST_F(Recipes, LoadingStopsAtTheFirstRefusedValue) {
    Put("span.json",
        R"({"peak_treshold": 33, "reordering_span": 0, "reordering_deviation": 77, "gain": 2.0})");
    // Gain and reordering_deviation are given values that differ from the file's first. Finding
    // them unchanged shows that loading stopped at reordering_span, the refused 0, and never
    // reached them, while peak_treshold before it stays at 33.
    ASSERT_EQ(_SetDoubleParameter(kToId, "gain", 1.0), CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(kToId, "reordering_deviation", 3000), CS_SUCCESS);
    EXPECT_EQ(_SetStringParameter(kToId, "load_recipe", const_cast<char*>("span")), CS_OUT_OF_RANGE);
    int value = 0;
    EXPECT_EQ(_GetIntParameter(kToId, "peak_treshold", &value), CS_SUCCESS);
    EXPECT_EQ(value, 33);
    EXPECT_EQ(_GetIntParameter(kToId, "reordering_deviation", &value), CS_SUCCESS);
    EXPECT_EQ(value, 3000);
    double gain = 0;
    EXPECT_EQ(_GetDoubleParameter(kToId, "gain", &gain), CS_SUCCESS);
    EXPECT_DOUBLE_EQ(gain, 1.0);
}

TEST_F(Recipes, RefusedFilesApplyNothing) {
    // Each file also holds a valid gain, yet no register is written. This shows the whole file is
    // checked before the first value is applied: broken text, text for a number, and an integer
    // beyond 32 bits.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"broken.json", "{\"gain\": 2.0, "},
        {"typed.json", R"({"gain": 2.0, "image_height": "400"})"},
        {"wide.json", R"({"gain": 2.0, "image_height": 4294967696})"},
    };
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        Put(name, text);
        const int mark = LogLength(kTo);
        EXPECT_EQ(_SetStringParameter(kToId, "load_recipe", const_cast<char*>(name.c_str())),
                  CS_FILE_OPEN_FAILED);
        EXPECT_EQ(WritesSince(kTo, mark), Writes{});
    }
    EXPECT_EQ(_SetStringParameter(kToId, "load_recipe", const_cast<char*>("absent")), CS_FILE_OPEN_FAILED);
    // A null name is refused for loading and saving alike, with a status other than a file
    // failure.
    EXPECT_EQ(_SetStringParameter(kToId, "load_recipe", nullptr), CS_NOT_ALLOWED);
    EXPECT_EQ(_SetStringParameter(kToId, "save_recipe", nullptr), CS_NOT_ALLOWED);
    const std::string longName(4096, 'n');
    EXPECT_EQ(_SetStringParameter(kToId, "save_recipe", const_cast<char*>(longName.c_str())),
              CS_FILE_OPEN_FAILED);
}

TEST_F(Recipes, NothingReadableSavesNullWhichLoadsOnlyTheRoom) {
    // Written for an id the library does not know, the save reads no value and so stores null.
    // Loading that file still writes registers 3 and 5, and image_height reads 250 afterwards,
    // where it had been set to 500.
    Recipe recipe;
    char unknown[] = "1:2:3:4:5:6";
    ASSERT_EQ(recipe.Write("empty", unknown, nullptr), CS_SUCCESS);
    EXPECT_EQ(Slurp(folder_ + "empty.json"), "null\n");
    ASSERT_EQ(_SetIntParameter(kToId, "image_height", 500), CS_SUCCESS);
    const int mark = LogLength(kTo);
    EXPECT_EQ(_SetStringParameter(kToId, "load_recipe", const_cast<char*>("empty")), CS_SUCCESS);
    EXPECT_EQ(WrittenRegisters(kTo, mark), (std::set<int>{3, 5}));
    int height = 0;
    EXPECT_EQ(_GetIntParameter(kToId, "image_height", &height), CS_SUCCESS);
    EXPECT_EQ(height, 250);
}

// A failed save leaves what was there: the file is written aside and renamed over it.
TEST_F(Recipes, FailedSaveKeepsTheExistingFile) {
    // A folder standing where the file should go makes the save fail and is left in place. A path
    // whose folder does not exist fails the same way. Neither case may leave a .tmp file in the
    // recipe folder.
    std::filesystem::create_directories(folder_ + "taken.json");
    EXPECT_EQ(_SetStringParameter(kFromId, "save_recipe", const_cast<char*>("taken")), CS_FILE_OPEN_FAILED);
    EXPECT_TRUE(std::filesystem::is_directory(folder_ + "taken.json"));
    const std::string missingFolder = home_->File("no/such/folder/r");
    EXPECT_EQ(_SetStringParameter(kFromId, "save_recipe", const_cast<char*>(missingFolder.c_str())),
              CS_FILE_OPEN_FAILED);
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// Every listed value of one sensor, saved and loaded into another, reads back the same there.
TEST_F(Recipes, CarriedFromOneSensorToAnother) {
    // clang-format off
    const std::vector<std::pair<const char*, int>> ints = {
        {"peak_treshold", 30}, {"image_height", 400}, {"image_offsety", 100}, {"hdr_enable", 1},
        {"x_limit_min", 10}, {"x_limit_max", 2000}, {"max_point_count", 5000}, {"heartbeat", 6000},
        {"reg_pulse_freq", 400}, {"reordering", 1}, {"reordering_span", 200}, {"reordering_deviation", 1000},
        {"batch_length", 100}, {"batch_timeout", 500}, {"median_z_filter_size", 3}, {"noise_removal", 1},
        {"trim_edges", 1}, {"dyn_sensor_control_enable", 1}, {"peak_x_filter", 5}, {"mtu", 1400}, {"ifg", 300},
    };
    // 12.3456789 is there to show that six-digit rounding in the file still reads back within the
    // tolerance checked below.
    const std::vector<std::pair<const char*, double>> floats = {
        {"gain", 2.5}, {"reg_pulse_width_float", 3.0}, {"resample_line_x_resolution", 12.3456789},
        {"fill_gap_x_max", 50.0}, {"clustering_distance_x", 4.0}, {"encoder_pulse_width", 6.0},
        {"z_compensation_x_bright_to_dark_mul", 1.25}, {"average_z_filter_size", 5.0},
    };
    // clang-format on
    for (const auto& [name, value] : ints)
        ASSERT_EQ(_SetIntParameter(kFromId, name, value), CS_SUCCESS) << name;
    for (const auto& [name, value] : floats)
        ASSERT_EQ(_SetDoubleParameter(kFromId, name, value), CS_SUCCESS) << name;
    ASSERT_EQ(_SetLayerFloatParameter(kFromId, 3, "layer_refractive_index", 1.5f), CS_SUCCESS);
    ASSERT_EQ(_SetLayerFloatParameter(kFromId, 0, "layer_min_thickness", 20.0f), CS_SUCCESS);
    ASSERT_EQ(_SetLayerIntParameter(kFromId, 1, "layer_intensity_type", 2), CS_SUCCESS);
    // Three dynamic control points. The last is all zeros except its location, which must survive
    // as a point rather than be dropped.
    std::vector<DynSensorControl> points = {
        {100, 200, 10, 3.0f, 0}, {300, 150, 20, -1.0f, 0}, {700, 0, 0, 0.0f, 0}};
    ASSERT_EQ(_DynamicSensorCtrlParameters(kFromId, 3, points.data()), CS_SUCCESS);

    ASSERT_EQ(_SetStringParameter(kFromId, "save_recipe", const_cast<char*>("line1")), CS_SUCCESS);
    const std::string text = Slurp(folder_ + "line1.json");
    EXPECT_NE(text.find("\"gain\": 2.5,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"resample_line_x_resolution\": 12.3457,\n"), std::string::npos);
    // Points are saved under their index from 0, so the third point appears as
    // "DynamicSensorParams 2".
    EXPECT_NE(text.find("\"DynamicSensorParams 2\": {\n        \"dyn_ctrl_height\": 0,"), std::string::npos);

    const int mark = LogLength(kTo);
    // Loading by "line1.txt" reaches line1.json, since CheckPath replaces the extension.
    ASSERT_EQ(_SetStringParameter(kToId, "load_recipe", const_cast<char*>("line1.txt")), CS_SUCCESS);

    for (const auto& [name, value] : ints) {
        int b = -7;
        EXPECT_EQ(_GetIntParameter(kToId, name, &b), CS_SUCCESS) << name;
        EXPECT_EQ(b, value) << name;
    }
    // Every listed integer name is compared on status as well as value. A name one sensor refuses
    // must be refused by the other too.
    for (const std::string& name : recipe::IntNames()) {
        int a = -7, b = -7;
        const int sa = _GetIntParameter(kFromId, name.c_str(), &a),
                  sb = _GetIntParameter(kToId, name.c_str(), &b);
        EXPECT_EQ(sa, sb) << name;
        EXPECT_EQ(a, b) << name;
    }
    for (const std::string& name : recipe::FloatNames()) {
        double a = -7, b = -7;
        const int sa = _GetDoubleParameter(kFromId, name.c_str(), &a),
                  sb = _GetDoubleParameter(kToId, name.c_str(), &b);
        EXPECT_EQ(sa, sb) << name;
        // Six significant digits survive the file.
        EXPECT_NEAR(a, b, std::fabs(a) * 1e-5) << name;
    }
    // All ten layers are compared, not only the three that were set, so defaults must carry over
    // unchanged as well.
    for (int layer = 0; layer < 10; ++layer) {
        for (const std::string& name : recipe::LayerFloatNames()) {
            float a = -7, b = -7;
            EXPECT_EQ(_GetLayerFloatParameter(kFromId, layer, name.c_str(), &a),
                      _GetLayerFloatParameter(kToId, layer, name.c_str(), &b));
            EXPECT_EQ(a, b) << name << " " << layer;
        }
        int a = -7, b = -7;
        EXPECT_EQ(_GetLayerIntParameter(kFromId, layer, "layer_intensity_type", &a),
                  _GetLayerIntParameter(kToId, layer, "layer_intensity_type", &b));
        EXPECT_EQ(a, b) << layer;
    }
    std::vector<DynSensorControl> a(40), b(40);
    // On entry ca and cb give the room in the buffers, 40 points; on return they hold the number
    // of points the sensor has.
    int ca = 40, cb = 40;
    ASSERT_EQ(_GetDynamicSensorCtrlParameters(kFromId, &ca, a.data()), CS_SUCCESS);
    ASSERT_EQ(_GetDynamicSensorCtrlParameters(kToId, &cb, b.data()), CS_SUCCESS);
    ASSERT_EQ(ca, 3);
    ASSERT_EQ(cb, 3);
    EXPECT_EQ(b[1].location, 300u);
    for (int i = 0; i < 3; ++i) {
        using Words = std::array<uint32_t, 5>;
        // Each point is compared as five 32-bit words, so a float such as -1.0 must match bit for
        // bit rather than merely compare equal.
        EXPECT_EQ(std::bit_cast<Words>(a[i]), std::bit_cast<Words>(b[i])) << i;
    }
    // The sensors hold the same values in every register the recipe reached.
    for (const auto& [reg, value] : WritesSince(kTo, mark)) {
        unsigned from = 0, to = 0;
        // A result of 0 means the simulator could read that register on the sensor.
        ASSERT_EQ(yoxasimPeekRegister(kFrom.mac.c_str(), reg, &from), 0) << reg;
        ASSERT_EQ(yoxasimPeekRegister(kTo.mac.c_str(), reg, &to), 0) << reg;
        EXPECT_EQ(from, to) << "register " << reg;
    }
}

// An offset the library derived from the calibration's zero height is saved as -1, to be derived
// again by the sensor that loads it.
TEST_F(Recipes, OffsetFromTheZeroHeightIsSavedAsMinusOne) {
    const std::string x = home_->File("x.dat"), z = home_->File("z.dat");
    ASSERT_EQ(yoxasimWriteCalibrationFiles(kFrom.mac.c_str(), x.c_str(), z.c_str(), -1, 0, 2048), 0);
    ASSERT_EQ(_SetStringParameter(kFromId, "sensor_calibration_file", const_cast<char*>(z.c_str())),
              CS_SUCCESS);
    ASSERT_EQ(_SetIntParameter(kFromId, "image_offsety", -1), CS_SUCCESS);
    ASSERT_EQ(_SetStringParameter(kFromId, "save_recipe", const_cast<char*>("zero")), CS_SUCCESS);
    EXPECT_NE(Slurp(folder_ + "zero.json").find("\"image_offsety\": -1,\n"), std::string::npos);
    // An offset set explicitly is saved as it stands, so the same file, saved again, now holds 7.
    ASSERT_EQ(_SetIntParameter(kFromId, "image_offsety", 7), CS_SUCCESS);
    ASSERT_EQ(_SetStringParameter(kFromId, "save_recipe", const_cast<char*>("zero")), CS_SUCCESS);
    EXPECT_NE(Slurp(folder_ + "zero.json").find("\"image_offsety\": 7,\n"), std::string::npos);
}

}  // namespace

namespace {

// The legacy start-up by recipe name reads no file (a null name included): it connects the cameras and
// counts them.
TEST_F(Recipes, InitializeByRecipeNameConnectsTheCameras) {
    // count starts at -1 so the test sees that the call wrote it; with both simulated sensors
    // connected it must be 2.
    int count = -1;
    EXPECT_EQ(_InitializeByRecipe(nullptr, &count), CS_SUCCESS);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(_IsConnected(kToId), CS_SUCCESS);
}

}  // namespace
