// Firmware package handling: the CRC over component files and the package tree reader.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "firmware/Crc.h"
#include "firmware/DataTree.h"

namespace {

// The fixed seed 5 gives the same content every run. Each byte is the low 8 bits of one 64-bit
// draw.
std::vector<unsigned char> RandomBytes(size_t n) {
    std::mt19937_64 random(5);
    std::vector<unsigned char> bytes(n);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    return bytes;
}

void BM_Crc32(benchmark::State& state) {
    // The buffer size comes from the benchmark argument, which is 64 KiB or 64 MiB.
    const std::vector<unsigned char> bytes = RandomBytes(static_cast<size_t>(state.range(0)));
    uint32_t crc = 0;
    for (auto _ : state) {
        // The checksum is computed over the whole buffer, starting from 0 each time.
        crc = yoxa_crc32(0, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(crc);
    }
    // Setting the bytes processed makes the library report throughput in bytes per second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(64 << 10)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// One 64 MiB firmware image, announced with its size: the reader must not look into it.
void BM_ReadSingleLeaf64MiB(benchmark::State& state) {
    const std::vector<unsigned char> image = RandomBytes(64u << 20);
    // The random image can contain any byte, tag characters included. The text therefore reads
    // back correctly only if the size attribute decides where the data ends.
    std::string text =
        "<files>\n  <num size=1>1</num>\n  <0>\n    <data size=" + std::to_string(image.size()) + ">";
    text.append(reinterpret_cast<const char*>(image.data()), image.size());
    text += "</data>\n  </0>\n</files>\n";
    for (auto _ : state) {
        DataTree tree;
        // A failed read marks the benchmark as errored, so a partial parse is not reported as a
        // valid timing.
        if (!tree.deserialize(text.data(), text.size())) state.SkipWithError("not read");
        benchmark::DoNotOptimize(tree.getFirstChild());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadSingleLeaf64MiB)->Unit(benchmark::kMillisecond);

// 100,000 sibling leaves: appending a sibling must not walk the ones before it.
void BM_ReadSiblings100k(benchmark::State& state) {
    std::string text = "<files>\n";
    // Every value has 8 digits (10000000 to 10099999), which matches size=8.
    for (int i = 0; i < 100000; ++i) text += "  <leaf size=8>" + std::to_string(10000000 + i) + "</leaf>\n";
    text += "</files>\n";
    for (auto _ : state) {
        DataTree tree;
        if (!tree.deserialize(text.data(), text.size())) state.SkipWithError("not read");
        benchmark::DoNotOptimize(tree.getFirstChild());
    }
    // The rate is reported as leaves per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100000);
}
BENCHMARK(BM_ReadSiblings100k)->Unit(benchmark::kMillisecond);

}  // namespace
