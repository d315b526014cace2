// The layer processor gives the same bits as the recorded outputs in data/profile_golden.txt, over varied
// lines: the benchmark's line, the known scene, random lines of 1, 2, 4 and 10 layers, both camera kinds,
// several setting sets, sorting orders, mirrored lines, the cross-line filter and resampling.
// The file guards rewrites made for speed; YOXA_PROFILE_GOLDEN_WRITE=<file> records a new one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "SceneLine.h"
#include "profile/ProfileHandler.h"

namespace {

// Hashes bytes in the FNV-1a manner: each byte is xored into the state, which is then multiplied
// by a fixed odd number, so the digest depends on every bit and on the order of the bytes.
class Digest {
public:
    void Add(const void* data, size_t bytes) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < bytes; ++i) {
            hash ^= p[i];
            hash *= 0x100000001b3ULL;
        }
    }
    // Hashes the int's bytes in native order and size, so a digest also depends on how the
    // platform lays out an int.
    void Add(int value) { Add(&value, sizeof value); }
    std::string Hex() const {
        // Sixteen hex digits for 64 bits, plus the terminating zero.
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
        return text;
    }

private:
    uint64_t hash = 0xcbf29ce484222325ULL;
};

// Every layer's heights and intensities, and each layer resampled coarser and finer than native.
void DigestOutputs(ProfileHandler& p, int layers, bool resample, Digest& d) {
    // Hashes all MAX_LAYERS layers, not only the requested ones, so values left in unused layers
    // by an earlier line change the digest; floats go in as raw bits, so even the sign of a zero
    // counts.
    const int width = p.GetOutputWidth();
    for (int l = 0; l < ProfileHandler::MAX_LAYERS; ++l) {
        d.Add(p.GetZOutput(l), sizeof(float) * width);
        d.Add(p.GetIntensityOutput(l), sizeof(float) * width);
    }
    if (!resample) return;
    for (int l = 0; l < layers; ++l) {
        // Factors of 1.5 and 0.7 of the output step give one coarser and one finer resampling; the
        // resampled length is hashed along with the samples.
        for (double factor : {1.5, 0.7}) {
            p.Resample(l, factor * p.GetOutputStep());
            d.Add(p.GetResampledLength());
            d.Add(p.GetResampledZ(), sizeof(float) * p.GetResampledLength());
            d.Add(p.GetResampledIntensity(), sizeof(float) * p.GetResampledLength());
        }
    }
}

// The benchmark's line of a linear camera: two surfaces with jitter and gaps, plus noise.
std::vector<kConfocalPoint> BenchLine(std::mt19937& rng) {
    // mt19937 is fixed by the standard, but the results of the distributions are left to each
    // standard library, so the recorded digests hold for the library that wrote them.
    std::normal_distribution<float> jitter(0.0f, 1.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<kConfocalPoint> points;
    for (int c = 0; c < 2048; ++c) {
        const float x = static_cast<float>(c);
        const float top = 700.0f + 40.0f * std::sin(c / 150.0f) + jitter(rng);
        const float bottom = 400.0f + (c > 1024 ? 60.0f : 0.0f) + jitter(rng);
        // Because of &&, the dropout number is drawn only for columns 60..1989, so the sequence of
        // draws, and with it every later line from the same generator, depends on this exact order
        // of calls.
        if (c >= 60 && c < 1990 && unit(rng) > 0.02f) points.push_back({x, top, 120 + 10 * jitter(rng), 0});
        if (unit(rng) > 0.02f) points.push_back({x, bottom, 90 + 10 * jitter(rng), 0});
        // About 3% of columns get a stray point at any height from 0 to 1000, with a dim intensity
        // of 20.
        if (unit(rng) < 0.03f) points.push_back({x, 1000.0f * unit(rng), 20, 0});
    }
    return points;
}

// `layers` surfaces that start and end at random, with steps, gaps, dim run edges and noise. Binned
// cameras see several peaks per bin at positions within the bin.
std::vector<kConfocalPoint> RandomLine(std::mt19937& rng, int layers, bool linear, double step) {
    std::normal_distribution<float> jitter(0.0f, 1.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> column(0, 2047);
    std::vector<kConfocalPoint> points;
    struct Surface {
        int from, to;
        float base, slope, stepAt, stepBy, gapRate;
    };
    std::vector<Surface> surfaces;
    for (int l = 0; l < layers; ++l) {
        // Half the surfaces span the whole width; the others run between two random columns.
        int a = column(rng), b = column(rng);
        if (unit(rng) < 0.5f) a = 0, b = 2047;
        // Surface l sits near 900 - 80 l plus up to 30, so layer 0 is the highest: for l = 2 the
        // base lies between 740 and 770. The slope stays within ±0.025 per column, the step is up
        // to ±30 at a random column, and up to 10% of samples are dropped.
        surfaces.push_back({std::min(a, b), std::max(a, b), 900.0f - 80.0f * l + 30.0f * unit(rng),
                            0.05f * (unit(rng) - 0.5f), static_cast<float>(column(rng)),
                            60.0f * (unit(rng) - 0.5f), 0.1f * unit(rng)});
    }
    // Binned cameras get three peaks per bin.
    const int perColumn = linear ? 1 : 3;
    for (int c = 0; c < 2048; ++c) {
        for (int l = 0; l < layers; ++l) {
            const Surface& s = surfaces[l];
            if (c < s.from || c > s.to) continue;
            for (int k = 0; k < perColumn; ++k) {
                if (unit(rng) < s.gapRate) continue;
                const float z = s.base + s.slope * c + (c > s.stepAt ? s.stepBy : 0.0f) + 2.0f * jitter(rng);
                // Intensity scale near a run end: 0.1 at the first or last column, 0.25 one column
                // in, and 1.0 from six columns in (0.1 + 0.15 × 6).
                const float ramp = std::min(1.0f, 0.1f + 0.15f * std::min(c - s.from, s.to - c));
                // For binned lines, peak k of column c lands at (c + (k + u) / 3) × step with u in
                // [0, 1), so each peak gets its own third of the bin; with step 2.5, c = 10 and k
                // = 1, x lies in 25.83..26.67.
                const float x = linear ? static_cast<float>(c)
                                       : static_cast<float>((c + (k + unit(rng)) / perColumn) * step);
                points.push_back({x, z, ramp * (60 + 120 * unit(rng)) + 5 * jitter(rng), 200 * unit(rng)});
            }
        }
        // Stray points in about 5% of columns, at any height up to 1200.
        if (unit(rng) < 0.05f) {
            const float x = linear ? static_cast<float>(c) : static_cast<float>((c + unit(rng)) * step);
            points.push_back({x, 1200.0f * unit(rng), 30 * unit(rng), 0});
        }
    }
    // Points beyond both ends of the output.
    points.push_back({linear ? 2100.0f : static_cast<float>(2100 * step), 500, 100, 0});
    points.push_back({linear ? -3.0f : static_cast<float>(-3 * step), 500, 100, 0});
    // Half the lines are shuffled and half keep column order, so both input orders are covered.
    if (unit(rng) < 0.5f) std::shuffle(points.begin(), points.end(), rng);
    return points;
}

// Setting sets: 0 none, 1 the benchmark's, 2 missing first layer by neighbours with edges trimmed and
// refractive layers, 3 missing first layer by labels in thickness mode, 4 everything at once.
void Configure(ProfileHandler& p, int set) {
    switch (set) {
        case 1:
            p.SetNoiseRemoval(true);
            p.SetClusteringDistances(3, 10);
            p.SetClusterMinimumLength(20);
            p.SetFillGapXMax(5);
            p.SetMedianFilterSizes(5, 5);
            p.SetAverageFilterSizes(3, 3);
            break;
        case 2: {
            const double indexes[] = {1.5, 1.4, 1.3};
            const float thickest[] = {200, 150};
            const float thinnest[] = {12};
            p.SetRefractiveIndexes(indexes, 3);
            p.SetMaxThicknesses(thickest, 2);
            p.SetMinThicknesses(thinnest, 1);
            p.SetDetectMissingFirstLayer(20, 0, 0);
            p.SetTrimEdges(true);
            p.SetFillGapXMax(8);
            p.SetMedianFilterSizes(4, 0);
            break;
        }
        case 3: {
            const int types[] = {1, 0, 1};
            p.SetLayerIntensityTypes(types, 3);
            p.SetThicknessMode(true);
            p.SetDetectMissingFirstLayer(25, 6, 30);
            p.SetClusteringDistances(5, 15);
            p.SetClusterMinimumLength(10);
            p.SetAverageFilterSizes(7, 0);
            break;
        }
        case 4: {
            const double indexes[] = {1.5};
            const float thickest[] = {300, 300, 300};
            const float thinnest[] = {5, 20};
            p.SetRefractiveIndexes(indexes, 1);
            p.SetMaxThicknesses(thickest, 3);
            p.SetMinThicknesses(thinnest, 2);
            p.SetNoiseRemoval(true);
            p.SetClusteringDistances(2, 8);
            p.SetClusterMinimumLength(15);
            p.SetDetectMissingFirstLayer(30, 4, 20);
            p.SetTrimEdges(true);
            p.SetFillGapXMax(12);
            p.SetMedianFilterSizes(3, 7);
            p.SetAverageFilterSizes(5, 5);
            break;
        }
        default:
            break;
    }
}

std::map<std::string, std::string> Compute() {
    std::map<std::string, std::string> got;
    // Joins the base and each part with '_' through a fold over the stream; bools print as 0 or 1,
    // so name("scene", 2, true) gives scene_2_1.
    auto name = [](const std::string& base, auto... parts) {
        std::ostringstream s;
        s << base;
        ((s << '_' << parts), ...);
        return s.str();
    };

    {
        // The benchmark's lines in sequence on one processor.
        ProfileHandler_QVSDK p(1.0, 2048, true);
        // One processor serves all four lines, so state carried from one line to the next shows up
        // in the later digests; the return value of SetPoints is hashed too.
        Configure(p, 1);
        std::mt19937 rng(2);
        for (int k = 0; k < 4; ++k) {
            const std::vector<kConfocalPoint> line = BenchLine(rng);
            Digest d;
            d.Add(p.SetPoints(line.data(), static_cast<int>(line.size()), 0, 2, false));
            p.Sort(true);
            DigestOutputs(p, 2, true, d);
            got[name("bench", k)] = d.Hex();
        }
    }
    for (int set = 0; set <= 4; ++set) {
        // The known scene, straight and mirrored.
        for (bool flip : {false, true}) {
            // A fresh processor for each set and each mirroring, so these digests start from a
            // clean state.
            ProfileHandler_QVSDK p(1.0, 2048, true);
            Configure(p, set);
            const std::vector<kConfocalPoint> line = Scene();
            Digest d;
            d.Add(p.SetPoints(line.data(), static_cast<int>(line.size()), 0, 3, flip));
            p.Sort(true);
            DigestOutputs(p, 3, true, d);
            got[name("scene", set, flip)] = d.Hex();
        }
    }
    for (bool linear : {true, false}) {
        for (int layers : {1, 2, 4, 10}) {
            for (int set = 0; set <= 4; ++set) {
                const double step = linear ? 1.0 : 2.5;
                // Set 3 runs on an output 1500 wide, while the points still reach column 2047 and
                // beyond.
                const int width = set == 3 ? 1500 : 2048;
                // A distinct seed for each combination: 1000 per layer count, 10 per set and 1 for
                // linear, so 4 layers, set 2, binned gives 4020; set and linear together stay
                // below 1000, so no two seeds collide.
                std::mt19937 rng(static_cast<unsigned>(1000 * layers + 10 * set + linear));
                ProfileHandler_QVSDK p(step, width, linear);
                Configure(p, set);
                // A line with more layers first, so that its leftovers would show in the next ones.
                for (int k = 0; k < 3; ++k) {
                    // Line k = 0 always has and requests 10 layers, ahead of the lines with the
                    // tested count.
                    const int requested = k == 0 ? 10 : layers;
                    // Cycles the sorting order through 0..3 over k, set and layer count: set 2, k
                    // 1 and 4 layers give order 3.
                    const int order = (set + k + layers) % 4;
                    const bool flip = k == 2;
                    const std::vector<kConfocalPoint> line =
                        RandomLine(rng, k == 0 ? 10 : layers, linear, step);
                    if (linear && k == 1) p.SetXPixels(line.data(), static_cast<int>(line.size()) / 2);
                    Digest d;
                    d.Add(p.SetPoints(line.data(), static_cast<int>(line.size()), order, requested, flip));
                    d.Add(p.ColumnCount());
                    p.Sort(true);
                    DigestOutputs(p, requested, k > 0, d);
                    got[name(linear ? "linear" : "binned", layers, set, k)] = d.Hex();
                }
            }
        }
    }
    for (bool linear : {true, false}) {
        // The cross-line filter on the middle of three lines, then its sort and filter.
        const double step = linear ? 1.0 : 2.5;
        std::mt19937 rng(linear ? 7 : 8);
        std::vector<std::unique_ptr<ProfileHandler_QVSDK>> three;
        for (int k = 0; k < 3; ++k) {
            three.push_back(std::make_unique<ProfileHandler_QVSDK>(step, 2048, linear));
            Configure(*three.back(), 4);
            const std::vector<kConfocalPoint> line = RandomLine(rng, 3, linear, step);
            // All three lines are set before any filtering; only the middle one is filtered and
            // hashed, with the last and the first passed to FilterY in that order.
            three.back()->SetPoints(line.data(), static_cast<int>(line.size()), 0, 3, false);
        }
        int removed = 0, added = 0;
        // removed and added come back through references and go into the digest ahead of the
        // outputs.
        three[1]->FilterY(*three[2], *three[0], removed, added);
        three[1]->Sort(true);
        Digest d;
        d.Add(removed);
        d.Add(added);
        DigestOutputs(*three[1], 3, true, d);
        got[name("yfilter", linear)] = d.Hex();
    }
    return got;
}

TEST(ProfileGolden, OutputsMatchTheRecordedOnes) {
    const std::map<std::string, std::string> got = Compute();
    // A set, non-empty variable writes one key and hex per line, sorted by key as std::map
    // iterates, and skips the comparison.
    if (const char* out = std::getenv("YOXA_PROFILE_GOLDEN_WRITE"); out != nullptr && *out != '\0') {
        std::ofstream file(out);
        for (const auto& [key, hex] : got) file << key << ' ' << hex << '\n';
        GTEST_SKIP() << "recorded " << got.size() << " digests in " << out;
    }
    std::ifstream file(YOXA_PROFILE_GOLDEN);
    // A missing recorded file fails here and reports its path.
    ASSERT_TRUE(file) << YOXA_PROFILE_GOLDEN;
    std::map<std::string, std::string> expected;
    std::string key, hex;
    while (file >> key >> hex) expected[key] = hex;
    // Equal sizes, plus every expected key being found in got, mean that both maps hold exactly
    // the same keys, so an added or dropped case fails too; a key repeated in the file counts
    // once, and its last hex wins.
    ASSERT_EQ(expected.size(), got.size());
    for (const auto& [k, h] : expected) {
        const auto it = got.find(k);
        ASSERT_NE(it, got.end()) << k;
        // EXPECT, so every differing key is reported, not only the first one.
        EXPECT_EQ(it->second, h) << k;
    }
}

}  // namespace
