// A calibration model held in shared ownership: replaced whole by one thread while others convert.
// Readers take a snapshot and keep the model alive for as long as they use it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

template <typename T>
class SharedModel {
public:
    std::shared_ptr<const T> Get() const {
        std::lock_guard lock(mutex_);
        return model_;
    }
    void Set(std::shared_ptr<const T> model) {
        std::shared_ptr<const T> old;
        {
            std::lock_guard lock(mutex_);
            old = std::exchange(model_, std::move(model));
        }
        // The old model is released outside the lock (possibly by its last reader instead).
    }
    void Reset() { Set(nullptr); }
    bool Loaded() const { return Get() != nullptr; }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const T> model_;
};
