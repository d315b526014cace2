// One line processor of a camera: a layer processor with the header of the frame it last worked on and
// the gradient buffer of the Z-compensation along its lines.
#pragma once

#include <atomic>
#include <memory>

#include "calibration/ZCompensation.h"
#include "profile/ProfileHandler.h"
#include "yoxa/yoxa.h"

class CProfile {
public:
    // Throws std::bad_alloc when the processor cannot be built.
    CProfile(double step, int width, bool linearCamera);
    CProfile(const CProfile&) = delete;
    CProfile& operator=(const CProfile&) = delete;

    ProfileHandler* Handler() const { return handler.get(); }
    HEADER GetHeader() const { return header; }
    void SetHeader(const HEADER& frame) { header = frame; }
    // False until the processor has worked on a frame: such a processor has nothing to deliver.
    bool HasFrame() const { return header.durationUs > -0.1f; }
    ZCompensation::GradientType* Gradients() { return gradients.get(); }

    std::atomic<bool> ready{false};

private:
    struct Free {
        void operator()(ProfileHandler* h) const;
    };
    std::unique_ptr<ProfileHandler, Free> handler;
    HEADER header{};
    std::unique_ptr<ZCompensation::GradientType[]> gradients;
};
