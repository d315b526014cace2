// Batch collection: lines stacked by frame number, delivered when a batch is full or after the
// time-out, each line exactly once.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "profile/BatchCollector.h"

namespace {

// Twice the width of every line the tests add, so columns 2 and 3 of each delivered row must stay
// at kNoHeight, which Record checks.
constexpr int kWidth = 4;

struct Delivery {
    int layer;
    int width;
    int height;
    std::vector<uint32_t> rows;  // frame number of each row, 0 for an empty row
    bool rowsConsistent;         // every row holds its own frame's line, or nothing
};

// The callbacks are plain function pointers with no user argument, so Record reaches the test's
// vector through this pointer; each test points it at a local vector first and sets it back to
// nullptr at the end.
std::vector<Delivery>* g_deliveries = nullptr;

// One instance per layer (0 and 9 below), so a callback registered for a layer also checks that
// the collector calls it with that same layer number.
template <int Layer>
void Record(char* camera, int layer, float* z, float* intensity, int width, int height, double step,
            HEADER* headers) {
    (void)step;
    EXPECT_STREQ("cam", camera);
    EXPECT_EQ(Layer, layer);
    Delivery d{layer, width, height, {}, true};
    for (int r = 0; r < height; ++r) {
        const uint32_t frame = headers[r].frameNumber;
        d.rows.push_back(frame);
        for (int c = 0; c < width; ++c) {
            // Row-major: row r of the batch starts at r * width, where width is the batch width
            // kWidth, not the line's 2.
            const float zv = z[r * width + c], iv = intensity[r * width + c];
            // A line of frame f carries heights 10 f + c and intensity f + layer in its first two columns.
            const bool ok = frame == 0 ? (zv == BatchBuffer::kNoHeight && iv == 0.0f)
                                       : (c < 2 ? zv == 10.0f * frame + c && iv == float(frame + layer)
                                                : zv == BatchBuffer::kNoHeight);
            // Ands over every sample, so a single wrong value marks the whole delivery.
            d.rowsConsistent = d.rowsConsistent && ok;
        }
    }
    g_deliveries->push_back(d);
}

// A frame number arriving at a time, or (frame 0) a time-out check at that time.
struct Event {
    uint32_t frame;
    int64_t at;
};

// The layer, row count and per-row frame numbers that one delivery must show, listed in delivery
// order.
struct Expected {
    int layer;
    int height;
    std::vector<uint32_t> rows;
};

}  // namespace

TEST(BatchCollector, DeliversEveryLineOnce) {
    // Trace of the ring case: frames 10, 11 and 12 fill the first batch of three rows, 13, 14 and
    // 15 the second, and 16 comes back to the first; 17 is lost, so its row must read frame 0
    // although that row held 11 before, and 19, one past the batch, sends {16, 0, 18}.
    const struct {
        const char* name;
        std::vector<int> layers;
        std::vector<Event> events;
        std::vector<Expected> expected;
    } cases[] = {
        {"three consecutive frames", {0}, {{10, 0}, {11, 10}, {12, 20}, {0, 500}}, {{0, 3, {10, 11, 12}}}},
        {"a lost frame leaves its row empty; the next line starts the next batch",
         {0},
         {{10, 0}, {11, 10}, {13, 20}, {0, 60}, {0, 120}, {0, 400}},
         {{0, 3, {10, 11, 0}}, {0, 1, {13}}}},
        {"two lines then the time-out",
         {0},
         {{10, 0}, {11, 10}, {0, 109}, {0, 110}, {0, 500}},
         {{0, 2, {10, 11}}}},
        {"a partial batch covers its last placed row",
         {0},
         {{10, 0}, {12, 10}, {0, 200}},
         {{0, 3, {10, 0, 12}}}},
        {"after a time-out, later lines form a new batch",
         {0},
         {{10, 0}, {0, 100}, {11, 110}, {12, 120}, {13, 130}},
         {{0, 1, {10}}, {0, 3, {11, 12, 13}}}},
        {"a line from before the batch start is dropped",
         {0},
         {{10, 0}, {9, 1}, {11, 2}, {12, 3}},
         {{0, 3, {10, 11, 12}}}},
        {"the last layer advances the ring once",
         {0, 9},
         {{10, 0}, {11, 10}, {13, 20}, {14, 30}, {15, 40}},
         {{0, 3, {10, 11, 0}}, {9, 3, {10, 11, 0}}, {0, 3, {13, 14, 15}}, {9, 3, {13, 14, 15}}}},
        {"a lost frame's row is empty when the ring comes back to a used batch",
         {0},
         {{10, 0}, {11, 1}, {12, 2}, {13, 3}, {14, 4}, {15, 5}, {16, 6}, {18, 7}, {19, 8}},
         {{0, 3, {10, 11, 12}}, {0, 3, {13, 14, 15}}, {0, 3, {16, 0, 18}}}},
        {"no time-out before the first line", {0}, {{0, 1000}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Delivery> deliveries;
        g_deliveries = &deliveries;
        std::unique_ptr<BatchCollector> collector;
        // Each case gets a fresh collector: 2 for the argument the range test calls frames, batch
        // width kWidth, 3 rows per batch and a time-out of 100 in the events' time units.
        ASSERT_EQ(CS_SUCCESS, BatchCollector::Create("cam", 2, kWidth, 3, 100, &collector));
        BatchCallback callbacks[BatchCollector::kLayers] = {};
        // Layers without a callback stay null; in the case with layers 0 and 9, each batch goes to
        // layer 0 and then to layer 9, and the next batch is the same for both.
        for (int l : c.layers) callbacks[l] = l == 0 ? Record<0> : Record<9>;
        // Scratch arrays reused for every event; each line points into them.
        float z[BatchCollector::kLayers][2], intensity[BatchCollector::kLayers][2];
        for (const Event& e : c.events) {
            if (e.frame == 0) {
                collector->CheckTimeout(callbacks, e.at);
                continue;
            }
            BatchLine line;
            line.width = 2;  // narrower than the batch: the rest of the row stays empty
            line.step = 5.0;
            for (int l = 0; l < BatchCollector::kLayers; ++l) {
                // Values that encode the frame, matching Record's check: frame 11 on layer 9 gives
                // heights 110 and 111 and intensity 20.
                z[l][0] = 10.0f * e.frame;
                z[l][1] = 10.0f * e.frame + 1;
                intensity[l][0] = intensity[l][1] = float(e.frame + l);
                line.z[l] = z[l];
                line.intensity[l] = intensity[l];
            }
            HEADER header{};
            header.frameNumber = e.frame;
            collector->AddLine(line, header, callbacks, e.at);
        }
        // ASSERT rather than EXPECT, because the loop below indexes expected by the positions of
        // the deliveries.
        ASSERT_EQ(c.expected.size(), deliveries.size());
        for (size_t i = 0; i < deliveries.size(); ++i) {
            EXPECT_EQ(c.expected[i].layer, deliveries[i].layer) << i;
            // Every delivery is as wide as the batch, even though each line is only 2 wide.
            EXPECT_EQ(kWidth, deliveries[i].width) << i;
            EXPECT_EQ(c.expected[i].height, deliveries[i].height) << i;
            EXPECT_EQ(c.expected[i].rows, deliveries[i].rows) << i;
            EXPECT_TRUE(deliveries[i].rowsConsistent) << i;
        }
    }
    g_deliveries = nullptr;
}

TEST(BatchCollector, ClearForgetsTheCurrentBatch) {
    std::vector<Delivery> deliveries;
    g_deliveries = &deliveries;
    std::unique_ptr<BatchCollector> collector;
    ASSERT_EQ(CS_SUCCESS, BatchCollector::Create("cam", 2, kWidth, 3, 100, &collector));
    // Only layer 0 has a callback; the rest of the array is zero.
    BatchCallback callbacks[BatchCollector::kLayers] = {Record<0>};
    float z[2] = {100, 101}, intensity[2] = {10, 10};
    BatchLine line;
    line.z[0] = z;
    line.intensity[0] = intensity;
    line.width = 2;
    HEADER header{};
    header.frameNumber = 10;
    collector->AddLine(line, header, callbacks, 0);
    // Clear drops the line of frame 10 before its time-out, so the check at 1000, far past the
    // limit of 100, must neither deliver anything nor report true.
    collector->Clear();
    EXPECT_FALSE(collector->CheckTimeout(callbacks, 1000));
    EXPECT_TRUE(deliveries.empty());
    g_deliveries = nullptr;
}

TEST(BatchCollector, SizesOutOfRangeAreAStatus) {
    const struct {
        int frames, width, height;
    } cases[] = {{2, 0, 3}, {2, 2049, 3}, {2, 2048, 0}, {2, 2048, -5}, {1, 2048, 3}, {2, 2048, 1 << 24}};
    // Each row changes one size away from a valid set: 1 for the first argument, 0 or 2049 for the
    // width, and 0, -5 or 1 << 24 for the rows.
    for (const auto& c : cases) {
        std::unique_ptr<BatchCollector> collector;
        EXPECT_EQ(CS_OUT_OF_RANGE,
                  BatchCollector::Create("cam", c.frames, c.width, c.height, 100, &collector))
            << c.width << " x " << c.height;
        // A refused size must also leave the output pointer null.
        EXPECT_EQ(nullptr, collector);
    }
}
