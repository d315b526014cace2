// What the line output keeps per camera: the line processors, the batch collector, and the hand-over of
// new processors from client threads.
#pragma once

#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

class CProfile;
class BatchCollector;

// Whether lines of native step `step` are resampled to `resolution`: not below 0.1 nor within 0.01 of
// the step. The delivery and the parameters that announce its length and step follow the same rule.
inline bool ResamplesLines(double resolution, double step) {
    return resolution >= 0.1 && std::abs(resolution - step) >= 0.01;
}

// Line processors and the batch collector are used by the camera's peak poller and its workers only.
// A client thread builds new ones aside and leaves them here; the poller adopts them between two
// deliveries, so that nothing is released while a worker or a delivery still uses it.
struct LineOutputHandoff {
    LineOutputHandoff();
    ~LineOutputHandoff();
    LineOutputHandoff(const LineOutputHandoff&) = delete;
    LineOutputHandoff& operator=(const LineOutputHandoff&) = delete;

    std::mutex mutex;
    bool processorsPending = false;
    std::vector<std::unique_ptr<CProfile>> processors;
    bool collectorPending = false;
    std::unique_ptr<BatchCollector> collector;
};
