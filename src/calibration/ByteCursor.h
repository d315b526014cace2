// Little-endian fields read from a bounded buffer: the binary calibration readers never read past
// what the file holds.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

// Every advance is checked against the remaining bytes first, so pos_ never passes size_ and size_
// - pos_ cannot wrap.
class ByteCursor {
public:
    ByteCursor(const unsigned char* data, size_t size) : data_(data), size_(size) {}
    template <typename T>
    bool Read(T* value) {
        if (size_ - pos_ < sizeof(T)) return false;
        std::memcpy(value, data_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return true;
    }
    bool Read(char* dst, size_t n) {
        if (size_ - pos_ < n) return false;
        std::memcpy(dst, data_ + pos_, n);
        pos_ += n;
        return true;
    }
    // count doubles, all finite.
    bool ReadDoubles(std::vector<double>* out, size_t count) {
        // Dividing the remainder instead of multiplying count keeps a huge count from overflowing.
        if ((size_ - pos_) / sizeof(double) < count) return false;
        out->resize(count);
        if (count > 0) std::memcpy(out->data(), data_ + pos_, count * sizeof(double));
        pos_ += count * sizeof(double);
        // The finiteness check comes after the copy, so a false here leaves the cursor past the
        // doubles and out filled.
        for (double v : *out) {
            if (!std::isfinite(v)) return false;
        }
        return true;
    }
    size_t Left() const { return size_ - pos_; }
    bool AtEnd() const { return pos_ == size_; }
    const unsigned char* Here() const { return data_ + pos_; }

private:
    const unsigned char* data_;
    size_t size_;
    size_t pos_ = 0;
};
