/*
 * Builds the line processor through ProfileCreate and the per-column gradient buffer, and frees
 * the processor through ProfileFree.
 */
#include "profile/Profile.h"

#include <new>

#include "yoxa/profile.h"

void CProfile::Free::operator()(ProfileHandler* h) const {
    ProfileFree(h);
}

CProfile::CProfile(double step, int width, bool linearCamera)
    : handler(ProfileCreate(width, linearCamera, step)),
      gradients(std::make_unique<ZCompensation::GradientType[]>(static_cast<size_t>(width > 0 ? width : 1))) {
    if (handler == nullptr) throw std::bad_alloc();
    // This is below HasFrame's threshold, so nothing is delivered before a first frame.
    header.durationUs = -999.0f;
}
