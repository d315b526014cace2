// Reading recorded point files: text lines, PCD frames, hostile files, the real PCD files of the shared
// test data, and the order in which a folder plays.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "LogCapture.h"
#include "VcTestFiles.h"
#include "virtualcamera/FileHandler.h"
#include "virtualcamera/RecordedFiles.h"

using virtualcamera::Frame;

namespace {

// Non-finite values placed in PCD records, so that the hostile cases can check such points are
// dropped and do not start or split frames.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The part of a played point the tests compare: x, z and intensity. The y of a PCD record only
// decides its frame, so it has no field here.
struct P {
    float x, z, intensity;
};

// The size check is an ASSERT, so on a mismatch it returns from this helper before any index past
// the end of the frame is read. Each point must also carry an extra value of 0. The what text
// labels every failure with the case name.
void ExpectPoints(const Frame& frame, const std::vector<P>& expected, const std::string& what) {
    ASSERT_EQ(frame.size(), expected.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_FLOAT_EQ(frame[i].x, expected[i].x) << what << " point " << i;
        EXPECT_FLOAT_EQ(frame[i].z, expected[i].z) << what << " point " << i;
        EXPECT_FLOAT_EQ(frame[i].intensity, expected[i].intensity) << what << " point " << i;
        EXPECT_EQ(frame[i].extra, 0u) << what << " point " << i;
    }
}

// Collects the size of every frame in order, so that the whole split of a cloud into frames is
// compared in one EXPECT_EQ, for example {3, 2, 1}.
std::vector<size_t> FrameSizes(const virtualcamera::PcdCloud& cloud) {
    std::vector<size_t> sizes;
    for (size_t f = 0; f < cloud.FrameCount(); ++f) sizes.push_back(cloud.FrameAt(f).size());
    return sizes;
}

}  // namespace

// Empty fields are kept, so a line always gives one field more than it has separators: "" gives
// one empty field and ";;" gives three.
TEST(TextFiles, SplitKeepsEmptyFields) {
    struct Case {
        const char* line;
        std::vector<std::string_view> fields;
    } cases[] = {
        {"a;b;c", {"a", "b", "c"}}, {"", {""}}, {";;", {"", "", ""}}, {"a;", {"a", ""}}, {"abc", {"abc"}},
    };
    for (const Case& c : cases) EXPECT_EQ(virtualcamera::Split(c.line, ';'), c.fields) << c.line;
}

// Leading blanks are skipped and the number ends at the first character it cannot use, so "100abc"
// gives 100 and "1,5" gives 1. Text that yields no digits is refused, and so are inf, nan and
// 1e400, which is too large for a double.
TEST(TextFiles, NumbersReadLikeTheCLibrary) {
    struct Case {
        const char* field;
        bool ok;
        double value;
    } cases[] = {
        {"1.5", true, 1.5},  {"  1.5", true, 1.5},    {"\t-3e2", true, -300.0}, {"+2", true, 2.0},
        {".25", true, 0.25}, {"100abc", true, 100.0}, {"7 ", true, 7.0},        {"", false, 0},
        {"abc", false, 0},   {"+-1", false, 0},       {"-", false, 0},          {"inf", false, 0},
        {"nan", false, 0},   {"1e400", false, 0},     {"1,5", true, 1.0},
    };
    for (const Case& c : cases) {
        // This sentinel is written before each call and compared only for cases that succeed, so a
        // refused field may leave the value as it was.
        double value = -12345.0;
        EXPECT_EQ(virtualcamera::ParseNumber(c.field, &value), c.ok) << '"' << c.field << '"';
        if (c.ok) {
            EXPECT_DOUBLE_EQ(value, c.value) << '"' << c.field << '"';
        }
    }
}

// Only lines of exactly three numeric fields give points. After an "X [mm]" header, x and z are
// multiplied by 1000 but intensity is not, so 1.5;2;100 gives 1500, 2000, 100. A value beyond
// float range is skipped, including 1e36 mm, which becomes 1e39 after scaling. The garbage string
// has an explicit length of 6 so that its leading NUL byte is kept. It splits into three fields,
// none of them a number, so it gives no points.
TEST(TextFiles, LinesGivePoints) {
    struct Case {
        const char* name;
        std::string text;
        char separator;
        std::vector<P> points;
    } cases[] = {
        {"millimetre header", "X [mm];Z [mm];Intensity\n1.5;2;100\n", ';', {{1500, 2000, 100}}},
        {"values before the header as they are", "1;2;3\nX [mm]\n1;2;3\n", ';', {{1, 2, 3}, {1000, 2000, 3}}},
        {"no header: as they are", "0.5;7;9", ';', {{0.5f, 7, 9}}},
        {"other field counts skipped", "1;2\n1;2;3;4\n\n5;6;7\n", ';', {{5, 6, 7}}},
        {"field without a number skipped", "a;2;3\n4;;6\n4;5;6\n", ';', {{4, 5, 6}}},
        {"trailing characters ignored", "1.5abc; 2 ;3x\n", ';', {{1.5f, 2, 3}}},
        {"CRLF line ends", "1;2;3\r\n4;5;6\r\n", ';', {{1, 2, 3}, {4, 5, 6}}},
        {"non-finite or too large for float skipped",
         "nan;1;2\ninf;1;2\n1e39;1;1\n1;-1e39;1\n1;2;3\n",
         ';',
         {{1, 2, 3}}},
        {"millimetres overflowing float skipped", "X [mm]\n1e36;1;1\n2;1;1\n", ';', {{2000, 1000, 1}}},
        {"comma separator", "1,2,3\n", ',', {{1, 2, 3}}},
        {"empty file", "", ';', {}},
        {"binary garbage", std::string("\0\xff;\x01;\n", 6), ';', {}},
    };
    for (const Case& c : cases) {
        ExpectPoints(virtualcamera::ParseTextPoints(c.text, c.separator), c.points, c.name);
    }
}

// A decimal-comma locale must not change what "1.5" means. The locale is compiled for the test when the
// system has the locale sources.
TEST(TextFiles, NumbersIgnoreTheLocale) {
    // The compiled locale goes into a temporary folder. A non-zero exit from localedef, whether
    // the tool or the locale sources are missing, skips the test.
    TempFolder locales;
    const std::string command =
        "localedef -i de_DE -f UTF-8 " + locales.Path() + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "no decimal-comma locale can be built here";
    // LOCPATH is saved so that the environment can be put back exactly, including being unset if
    // it was unset before.
    const char* old = std::getenv("LOCPATH");
    const std::string previousPath = old != nullptr ? old : "";
    setenv("LOCPATH", locales.Path().c_str(), 1);
    // The current locale name is copied into a std::string, because the pointer setlocale returns
    // can be overwritten by the next setlocale call.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    const bool switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    // The C library's own reading of "1.5" under the switched locale. It is checked at the end to
    // prove that the locale really reads decimal commas.
    const double cLibrary = std::strtod("1.5", nullptr);
    const Frame frame = virtualcamera::ParseTextPoints("1.5;2.25;100.5\n", ';');
    // The locale and LOCPATH are restored before any skip or assertion can return early, so later
    // tests never run under the decimal-comma locale.
    std::setlocale(LC_NUMERIC, previous.c_str());
    if (old != nullptr) {
        setenv("LOCPATH", previousPath.c_str(), 1);
    } else {
        unsetenv("LOCPATH");
    }
    if (!switched) GTEST_SKIP() << "the decimal-comma locale could not be selected";
    // If strtod still read 1.5 here, the locale had no effect and the parse above would prove
    // nothing.
    ASSERT_EQ(cLibrary, 1.0) << "the locale reads decimal commas";
    ExpectPoints(frame, {{1.5f, 2.25f, 100.5f}}, "under de_DE");
}

// A new frame begins each time y changes: y 0, 1 and 2 give frames of 3, 2 and 1 points. Every
// point gets intensity 128 whatever its w, and asking for frame 3, past the last frame, gives an
// empty frame.
TEST(PcdFiles, FramesFollowY) {
    virtualcamera::PcdCloud cloud;
    std::string error;
    ASSERT_TRUE(virtualcamera::ParsePcd(
        PcdFile({{0, 0, 10, 1}, {1, 0, 11, 1}, {2, 0, 12, 1}, {0, 1, 20, 1}, {1, 1, 21, 1}, {0, 2, 30, 1}}),
        &cloud, &error))
        << error;
    ASSERT_EQ(FrameSizes(cloud), (std::vector<size_t>{3, 2, 1}));
    ExpectPoints(cloud.FrameAt(0), {{0, 10, 128}, {1, 11, 128}, {2, 12, 128}}, "frame 0");
    ExpectPoints(cloud.FrameAt(1), {{0, 20, 128}, {1, 21, 128}}, "frame 1");
    ExpectPoints(cloud.FrameAt(2), {{0, 30, 128}}, "frame 2");
    EXPECT_TRUE(cloud.FrameAt(3).empty());
}

// Every hostile or unsupported PCD file: what it gives, or why it is refused.
struct PcdCase {
    const char* name;
    std::string bytes;
    std::vector<size_t> frames;  // sizes of the frames when the file plays
    const char* refusal;         // part of the reason when it does not
};

// Builds the case table fresh on each call. Two tests use it: one parses each file directly and
// one places each refused file in a folder.
std::vector<PcdCase> HostilePcdCases() {
    // Three 16-byte records with y 0, 0 and 5, so any file built on them that plays gives frames
    // of 2 and 1 points.
    const std::string three = PcdRecords({{0, 0, 1, 0}, {1, 0, 1, 0}, {2, 5, 1, 0}});
    // Unlike PcdHeader, this lambda lets a case set FIELDS, SIZE, TYPE, POINTS and DATA freely, to
    // describe records the reader must refuse.
    auto header = [](const std::string& fields, const std::string& size, const std::string& type,
                     const std::string& points, const std::string& data) {
        return "VERSION 0.7\nFIELDS " + fields + "\nSIZE " + size + "\nTYPE " + type + "\nPOINTS " + points +
               "\nDATA " + data + "\n";
    };
    // A single 5000-character comment line, which is refused as a line that is too long.
    std::string longLine = "# " + std::string(5000, 'a') + "\n";
    std::string longHeader;
    // One hundred lines of about 1000 bytes each. No single line is refused, because the expected
    // reason is "header longer", not "line longer", yet together they are refused as a header that
    // is too long.
    for (int i = 0; i < 100; ++i) longHeader += "# " + std::string(1000, 'b') + "\n";
    // Worked cases: with POINTS 2 followed by three records and padding, only two records play,
    // giving {2}. Cutting the records at 40 bytes leaves two whole records, giving {2}. In the
    // non-finite case, the points with a NaN y, a NaN or infinite x, or a NaN z are dropped,
    // leaving (0,0), (2,0) and (4,1), which give {2, 1}.
    return {
        {"comment naming DATA does not end the header",
         "# DATA ascii follows\n" + PcdHeader(3) + three,
         {2, 1},
         nullptr},
        {"keyword inside a line is no keyword",
         "# POINTS 99\nX POINTS 99\n" + PcdHeader(3) + three,
         {2, 1},
         nullptr},
        {"DATA ascii", PcdHeader(3, "ascii") + "0 0 1 0\n1 0 1 0\n2 5 1 0\n", {}, "ascii"},
        {"DATA binary_compressed", PcdHeader(3, "binary_compressed") + three, {}, "binary_compressed"},
        {"no DATA line", "VERSION 0.7\nFIELDS x y z w\nSIZE 4 4 4 4\nTYPE F F F F\nPOINTS 3\n", {}, "DATA"},
        {"DATA without a kind", header("x y z w", "4 4 4 4", "F F F F", "3", "") + three, {}, "DATA"},
        {"no POINTS line", "FIELDS x y z w\nSIZE 4 4 4 4\nTYPE F F F F\nDATA binary\n" + three, {}, "POINTS"},
        {"POINTS not a number",
         header("x y z w", "4 4 4 4", "F F F F", "many", "binary") + three,
         {},
         "POINTS"},
        {"POINTS negative", header("x y z w", "4 4 4 4", "F F F F", "-3", "binary") + three, {}, "POINTS"},
        {"records of 28 bytes",
         header("x y z a b c d", "4 4 4 4 4 4 4", "F F F F F F F", "3", "binary") + three,
         {},
         "28 bytes"},
        {"records of 12 bytes", header("x y z", "4 4 4", "F F F", "3", "binary") + three, {}, "12 bytes"},
        {"fields in another order",
         header("y x z w", "4 4 4 4", "F F F F", "3", "binary") + three,
         {},
         "x y z"},
        {"x as a double", header("x y z", "8 4 4", "F F F", "3", "binary") + three, {}, "4-byte floats"},
        {"z as an integer",
         header("x y z w", "4 4 4 4", "F F U F", "3", "binary") + three,
         {},
         "4-byte floats"},
        {"SIZE shorter than FIELDS",
         header("x y z w", "4 4 4", "F F F F", "3", "binary") + three,
         {},
         "SIZE"},
        {"a huge SIZE",
         header("x y z w", "4 4 4 99999999999999999999", "F F F F", "3", "binary") + three,
         {},
         "SIZE"},
        {"a fourth field of any 4-byte type",
         header("x y z rgb", "4 4 4 4", "F F F U", "3", "binary") + three,
         {2, 1},
         nullptr},
        {"POINTS far beyond the data", PcdHeader(1000000000000) + three, {2, 1}, nullptr},
        {"POINTS beyond 64 bits",
         header("x y z w", "4 4 4 4", "F F F F", "99999999999999999999999", "binary"),
         {},
         "POINTS"},
        {"partial last record dropped", PcdHeader(3) + three.substr(0, 40), {2}, nullptr},
        {"padding after POINTS records ignored", PcdHeader(2) + three + std::string(64, '\0'), {2}, nullptr},
        {"no records", PcdHeader(0), {}, nullptr},
        {"header line too long", longLine + PcdHeader(3) + three, {}, "line longer"},
        {"header too long", longHeader + PcdHeader(3) + three, {}, "header longer"},
        {"non-finite points dropped, a NaN y starts no frame",
         PcdFile({{0, 0, 1, 0},
                  {1, kNaN, 1, 0},
                  {2, 0, 1, 0},
                  {kNaN, 7, 1, 0},
                  {kInf, 0, 1, 0},
                  {3, 0, kNaN, 0},
                  {4, 1, 1, 0}}),
         {2, 1},
         nullptr},
        {"empty file", "", {}, "DATA"},
        {"only a newline", "\n", {}, "DATA"},
    };
}

TEST(PcdFiles, HostileHeadersAndData) {
    for (const PcdCase& c : HostilePcdCases()) {
        virtualcamera::PcdCloud cloud;
        std::string error;
        const bool ok = virtualcamera::ParsePcd(c.bytes, &cloud, &error);
        // The error text is printed even when parsing succeeds, so that an unexpected success or
        // failure shows its reason.
        EXPECT_EQ(ok, c.refusal == nullptr) << c.name << ": " << error;
        if (c.refusal != nullptr) {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << c.name << ": " << error;
            // A refused file must leave the cloud with no frames, so that nothing from a half-read
            // file can be played.
            EXPECT_EQ(cloud.FrameCount(), 0u) << c.name;
        } else {
            EXPECT_EQ(FrameSizes(cloud), c.frames) << c.name;
        }
    }
}

// Each hostile file as it sits in a folder beside a good text file: playback goes on with the good file,
// and the bad one is reported once with its name and reason.
TEST(PcdFiles, HostileFilesInAFolderAreSkipped) {
    LogCapture log;
    for (const PcdCase& c : HostilePcdCases()) {
        // Only refused files are used here; a file that plays would add its own frames to the
        // sequence.
        if (c.refusal == nullptr) continue;
        TempFolder folder;
        const std::string bad = folder.Write("a.pcd", c.bytes);
        folder.Write("b.txt", "1;2;3\n");
        // The log is cleared for each case so that the warnings are counted for this file alone.
        log.Clear();
        CFileHandler handler(folder.Path().c_str(), ';');
        // Four calls in a row each give b's single point, because the bad file gives no frame on
        // its turn. loaded stays false because no PCD file begins playing.
        for (int call = 0; call < 4; ++call) {
            bool loaded = true;
            ExpectPoints(handler.GetNextPoints(&loaded), {{1, 2, 3}},
                         std::string(c.name) + " call " + std::to_string(call));
            EXPECT_FALSE(loaded) << c.name;
        }
        int warnings = 0;
        for (const std::string& line : log.Lines()) {
            // A warning counts only when it names the full path of the bad file. Its reason must
            // appear in the same line, and over the four calls it must be logged exactly once.
            if (line.find("skips " + bad + ": ") != std::string::npos) {
                ++warnings;
                EXPECT_NE(line.find(c.refusal), std::string::npos) << line;
            }
        }
        EXPECT_EQ(warnings, 1) << c.name;
    }
}

// A malformed file gets its turn again: once repaired, it plays.
TEST(FolderPlayback, RepairedFilePlaysOnItsNextTurn) {
    TempFolder folder;
    // An ascii PCD file is refused, so the first call falls through to b.txt.
    folder.Write("a.pcd", PcdHeader(2, "ascii"));
    folder.Write("b.txt", "1;2;3\n");
    CFileHandler handler(folder.Path().c_str(), ';');
    ExpectPoints(handler.GetNextPoints(), {{1, 2, 3}}, "bad a skipped");
    // Rewritten with two frames at y 0 and y 1. On the next call a is tried again, now parses, and
    // its first frame reports loaded as true.
    folder.Write("a.pcd", PcdFile({{5, 0, 6, 0}, {7, 1, 8, 0}}));
    bool loaded = false;
    ExpectPoints(handler.GetNextPoints(&loaded), {{5, 6, 128}}, "a repaired");
    EXPECT_TRUE(loaded);
    ExpectPoints(handler.GetNextPoints(&loaded), {{7, 8, 128}}, "a frame 2");
    EXPECT_FALSE(loaded);
    ExpectPoints(handler.GetNextPoints(), {{1, 2, 3}}, "then b");
}

// A single PCD file repeats; kept in memory while unchanged, read again once it changes.
TEST(FolderPlayback, SinglePcdRepeatsAndFollowsChanges) {
    TempFolder folder;
    folder.Write("run.pcd", PcdFile({{1, 0, 0, 0}, {2, 1, 0, 0}}));
    CFileHandler handler(folder.Path().c_str(), ';');
    std::vector<float> firstX;
    std::vector<bool> loads;
    auto next = [&] {
        bool loaded = false;
        Frame f = handler.GetNextPoints(&loaded);
        // -1 records an empty frame, so that a missing frame shows up in the sequence instead of
        // causing an out-of-range read.
        firstX.push_back(f.empty() ? -1.0f : f[0].x);
        loads.push_back(loaded);
    };
    for (int i = 0; i < 4; ++i) next();
    // The rewrite comes after four calls, at the end of a pass through the two frames. The next
    // call therefore starts a pass with the new three-frame contents, and loaded is true for it.
    folder.Write("run.pcd", PcdFile({{7, 0, 0, 0}, {8, 1, 0, 0}, {9, 2, 0, 0}}));
    for (int i = 0; i < 3; ++i) next();
    EXPECT_EQ(firstX, (std::vector<float>{1, 2, 1, 2, 7, 8, 9}));
    // loaded is true only on the first frame of each pass through the file, both before and after
    // the change.
    EXPECT_EQ(loads, (std::vector<bool>{true, false, true, false, true, false, false}));
}

TEST(FolderPlayback, FilesCycleByTimeThenName) {
    TempFolder folder;
    folder.Write("b.csv", "2;0;0\n");
    folder.Write("a.csv", "1;0;0\n");
    folder.Write("scan", "3;0;0\n");  // no extension: a text file
    // Make the three share one status-change second, so that only their names order them.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // chmod updates each file's status-change time. The files are touched again, up to three
        // times, until all three fall in the same second, so that the name order a.csv, b.csv,
        // scan decides the cycle.
        for (const char* name : {"a.csv", "b.csv", "scan"}) chmod((folder.Path() + "/" + name).c_str(), 0644);
        const time_t t = CFileHandler::GetCreationTime(folder.Path() + "/a.csv");
        if (CFileHandler::GetCreationTime(folder.Path() + "/scan") == t &&
            CFileHandler::GetCreationTime(folder.Path() + "/b.csv") == t) {
            break;
        }
    }
    CFileHandler handler(folder.Path().c_str(), ';');
    std::vector<float> order;
    for (int i = 0; i < 6; ++i) {
        Frame f = handler.GetNextPoints();
        ASSERT_EQ(f.size(), 1u);
        order.push_back(f[0].x);
    }
    // The file without an extension is read as text. Six calls give the three files twice, in the
    // same order each time.
    EXPECT_EQ(order, (std::vector<float>{1, 2, 3, 1, 2, 3}));
}

TEST(FolderPlayback, OlderFileFirstWhateverItsName) {
    TempFolder folder;
    const std::string first = folder.Write("z.csv", "1;0;0\n");
    // Wait for the clock to pass the first file's second (file times are whole seconds).
    const time_t t = CFileHandler::GetCreationTime(first);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // File times are whole seconds, so the second file is written only after the clock moves past
    // t. The deadline caps the wait at three seconds.
    while (std::time(nullptr) <= t && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    folder.Write("a.csv", "2;0;0\n");
    // Unless a.csv really is newer, the order checked below could come from the names alone and
    // would prove nothing.
    ASSERT_GT(CFileHandler::GetCreationTime(folder.Path() + "/a.csv"), t);
    const std::vector<std::string> files = CFileHandler::GetFileList(folder.Path().c_str());
    // GetFileList returns full paths, with older files first even when their names sort later.
    EXPECT_EQ(files, (std::vector<std::string>{folder.Path() + "/z.csv", folder.Path() + "/a.csv"}));
}

// A PCD file plays all its frames before the next file takes its turn, then the folder repeats.
TEST(FolderPlayback, MixedFolderDoesNotInterleave) {
    TempFolder folder;
    // Three frames, at y 0, 1 and 2, with first x 1, 2 and 3.
    folder.Write("a.pcd", PcdFile({{1, 0, 0, 0}, {2, 1, 0, 0}, {3, 2, 0, 0}}));
    folder.Write("b.txt", "10;0;0\n");
    // Two frames: 20 and 21 share y 0, and 22 at y 3 forms the second frame.
    folder.Write("c.pcd", PcdFile({{20, 0, 0, 0}, {21, 0, 0, 0}, {22, 3, 0, 0}}));
    CFileHandler handler(folder.Path().c_str(), ';');
    std::vector<float> firstX;
    std::vector<bool> loads;
    for (int i = 0; i < 12; ++i) {
        bool loaded = false;
        Frame f = handler.GetNextPoints(&loaded);
        ASSERT_FALSE(f.empty()) << "call " << i;
        firstX.push_back(f[0].x);
        loads.push_back(loaded);
    }
    // One cycle is a's three frames, b's one frame and c's two frames, six in all, and the second
    // cycle repeats them exactly.
    EXPECT_EQ(firstX, (std::vector<float>{1, 2, 3, 10, 20, 22, 1, 2, 3, 10, 20, 22}));
    EXPECT_EQ(loads, (std::vector<bool>{true, false, false, false, true, false, true, false, false, false,
                                        true, false}));
}

TEST(FolderPlayback, NothingToPlay) {
    // A null folder throws, while a missing folder gives an object with no files whose frames are
    // empty.
    EXPECT_THROW(CFileHandler(nullptr, ';'), std::invalid_argument);
    CFileHandler missing("/nonexistent/yoxa-folder", ';');
    EXPECT_TRUE(missing.Files().empty());
    EXPECT_TRUE(missing.GetNextPoints().empty());
    TempFolder folder;
    // The subfolder is not counted as a file, and the only file is empty, so it gives an empty
    // frame.
    std::filesystem::create_directory(folder.Path() + "/sub");
    folder.Write("empty.txt", "");
    CFileHandler onlyEmpty(folder.Path().c_str(), ';');
    EXPECT_EQ(onlyEmpty.Files().size(), 1u) << "folders are not files";
    EXPECT_TRUE(onlyEmpty.GetNextPoints().empty());
}

// ------------------------------------------------------------------ the real files

namespace {

// YOXA_SHARED_PCD_DIR is given by the build as the folder of the shared PCD files.
std::string SharedPcd(const std::string& name) {
    return std::string(YOXA_SHARED_PCD_DIR) + "/" + name;
}

// The file is read whole in binary mode, so binary records reach the parser byte for byte. A file
// that cannot be opened gives empty bytes, which the parser refuses.
bool LoadReal(const std::string& name, virtualcamera::PcdCloud* cloud, std::string* error) {
    std::ifstream in(SharedPcd(name), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return virtualcamera::ParsePcd(bytes.str(), cloud, error);
}

}  // namespace

class RealPcdFiles : public testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp skips the test body, so these tests do not fail on a machine without
        // the shared data.
        if (!std::filesystem::is_directory(YOXA_SHARED_PCD_DIR)) {
            GTEST_SKIP() << "the shared PCD test data is not at " << YOXA_SHARED_PCD_DIR;
        }
    }
};

TEST_F(RealPcdFiles, OrganizedCloudPlaysRowByRow) {
    virtualcamera::PcdCloud cloud;
    std::string error;
    ASSERT_TRUE(LoadReal("lena_binary.pcd", &cloud, &error)) << error;
    // An organized cloud of 256 rows of 256 points each; every row is one frame, with x running
    // from 1 to 256.
    ASSERT_EQ(cloud.FrameCount(), 256u);
    for (size_t f = 0; f < cloud.FrameCount(); ++f) {
        Frame row = cloud.FrameAt(f);
        ASSERT_EQ(row.size(), 256u) << "row " << f;
        EXPECT_EQ(row.front().x, 1.0f);
        EXPECT_EQ(row.back().x, 256.0f);
    }
}

// The binary scan against its ASCII original, read here on its own: the same frames, point for point.
TEST_F(RealPcdFiles, BinaryScanMatchesItsAsciiOriginal) {
    virtualcamera::PcdCloud cloud;
    std::string error;
    ASSERT_TRUE(LoadReal("sac_plane_test_binary.pcd", &cloud, &error)) << error;
    // The file ends with zero padding after its records, and only the 3283 records are played.
    EXPECT_EQ(cloud.points.size(), 3283u) << "the zero padding after the last point is not played";

    std::ifstream ascii(SharedPcd("sac_plane_test.pcd"));
    std::string line;
    // Skips the header up to and including the DATA line; rfind with position 0 tests whether the
    // line starts with "DATA".
    while (std::getline(ascii, line) && line.rfind("DATA", 0) != 0) {
    }
    std::vector<size_t> sizes;
    std::vector<P> points;
    double previousY = 0.0;
    double x, y, z, w;
    while (ascii >> x >> y >> z >> w) {
        // A new frame starts when y, rounded to float, differs from the previous rounded y by more
        // than 0.0001. The parser's frame sizes must match the sizes found this way.
        if (sizes.empty() || std::fabs(static_cast<double>(static_cast<float>(y)) - previousY) > 0.0001) {
            sizes.push_back(0);
        }
        previousY = static_cast<float>(y);
        ++sizes.back();
        // The intensity here is never compared; only x and z are checked below, to within 1e-6.
        points.push_back({static_cast<float>(x), static_cast<float>(z), 128});
    }
    ASSERT_EQ(points.size(), 3283u);
    EXPECT_EQ(FrameSizes(cloud), sizes);
    for (size_t i = 0; i < points.size(); ++i) {
        ASSERT_NEAR(cloud.points[i].x, points[i].x, 1e-6) << i;
        ASSERT_NEAR(cloud.points[i].z, points[i].z, 1e-6) << i;
    }
}

TEST_F(RealPcdFiles, UnsupportedFilesAreRefusedWithTheReason) {
    struct Case {
        const char* file;
        const char* reason;
    } cases[] = {
        {"bun0_binary.pcd", "28 bytes"},
        {"sac_plane_test_binary_compressed.pcd", "binary_compressed"},
        {"sac_plane_test.pcd", "ascii"},
    };
    for (const Case& c : cases) {
        virtualcamera::PcdCloud cloud;
        std::string error;
        EXPECT_FALSE(LoadReal(c.file, &cloud, &error)) << c.file;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.file << ": " << error;
    }
}

// The whole shared folder through the file handler: one cycle gives lena's 256 rows and the scan's frames;
// the files it cannot play take no frames.
TEST_F(RealPcdFiles, FolderPlaysEveryPlayableFile) {
    CFileHandler handler(YOXA_SHARED_PCD_DIR, ';');
    // The six files are lena, the binary scan, the 28-byte file, the compressed file, the ascii
    // file and README.md.
    ASSERT_EQ(handler.Files().size(), 6u);
    virtualcamera::PcdCloud scan;
    std::string error;
    ASSERT_TRUE(LoadReal("sac_plane_test_binary.pcd", &scan, &error)) << error;
    size_t rows = 0, scanFrames = 0, points = 0;
    // The three refused files give no frame of their own, so one cycle is lena's 256 rows, the
    // scan's frames and one empty frame from README.md.
    const size_t cycle = 256 + scan.FrameCount() + 1;  // and README.md, a text file without points
    for (size_t i = 0; i < cycle; ++i) {
        Frame f = handler.GetNextPoints();
        points += f.size();
        // A frame counts as one of lena's rows when it has 256 points starting at x 1. Any other
        // non-empty frame counts as a scan frame.
        if (f.size() == 256 && f.front().x == 1.0f) {
            ++rows;
        } else if (!f.empty()) {
            ++scanFrames;
        }
    }
    EXPECT_EQ(rows, 256u);
    EXPECT_EQ(scanFrames, scan.FrameCount());
    // 65536 is 256 rows of 256 points each, added to the scan's 3283 points.
    EXPECT_EQ(points, 65536u + 3283u);
}
