// The per-layer settings of one camera: what each layer reports, its thickness range and its
// refractive index. Client threads change them; the line workers copy them for every line.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class ProfileHandler;

struct LayerLists {
    // At most kMaxLayers entries each; index = layer. Empty until the first layer set of the name.
    std::vector<int32_t> layer_intensity_type;
    std::vector<float> layer_max_thickness;
    std::vector<float> layer_min_thickness;  // a single entry applies to every layer
    std::vector<double> layer_refractive_index;
};

// The lists as one immutable value: a change builds a new value and swaps it in, so a worker holding a
// snapshot never sees storage released or resized under it.
class GuardedLayerLists {
public:
    GuardedLayerLists() : lists_(std::make_shared<const LayerLists>()) {}
    GuardedLayerLists(const GuardedLayerLists&) = delete;
    GuardedLayerLists& operator=(const GuardedLayerLists&) = delete;

    std::shared_ptr<const LayerLists> Snapshot() const {
        std::lock_guard lock(mutex_);
        return lists_;
    }
    // Runs change(lists) on a copy and publishes it; changes from two threads never lose each other.
    template <typename F>
    void Update(F&& change) {
        std::lock_guard update(updateMutex_);
        auto next = std::make_shared<LayerLists>(*Snapshot());
        change(*next);
        std::shared_ptr<const LayerLists> old;
        {
            std::lock_guard lock(mutex_);
            old = std::exchange(lists_, std::move(next));
        }
    }
    void Clear() {
        Update([](LayerLists& lists) { lists = LayerLists{}; });
    }

private:
    mutable std::mutex mutex_;
    std::mutex updateMutex_;
    std::shared_ptr<const LayerLists> lists_;
};

// Gives a layer processor the camera's per-layer values (each list as long as it is).
void ApplyLayerLists(const LayerLists& lists, ProfileHandler& handler);
