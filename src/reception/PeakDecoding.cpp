#include "reception/PeakDecoding.h"

#include <immintrin.h>

#include <algorithm>
#include <utility>

#include "logging/Log.h"
#include "reception/CamProperties.h"

namespace {

uint64_t LoadRecord(const uint8_t* record) {
    uint64_t v;
    std::memcpy(&v, record, sizeof v);
    return v;
}

// Runs `parse` over every record and keeps the points it accepts. A rejected point is overwritten by the
// next one, so the loop needs no branch on the outcome; the slot written is never beyond the record
// index, so `points` needs no more room than there are records.
template <typename Parse>
int Compact(const uint8_t* records, int count, STRUCT_POINT* points, Parse parse) {
    int kept = 0;
    for (int k = 0; k < count; ++k) {
        kept += parse(LoadRecord(records + k * PEAK_RECORD_SIZE), points[kept]) ? 1 : 0;
    }
    return kept;
}

// Fields shared by formats A and B: 12-bit intensity across the two words, row and column.
struct RowColumnIntensity {
    uint32_t intensity;
    uint32_t row;
    uint32_t column;
};

RowColumnIntensity SplitHigh(uint32_t w0, uint32_t w1) {
    return {(w0 >> 30) | ((w1 & 0x3FF) << 2), (w1 >> 10) & 0x7FF, w1 >> 21};
}

// Formats A and B sum the intensity over the FIR window; `scale` brings it back to one sample.
float ScaledIntensity(uint32_t intensity, float scale) {
    return std::min(static_cast<float>(intensity) / 16.0f * scale, 255.0f);
}

int32_t SignExtend24(uint32_t v) {
    return static_cast<int32_t>(v << 8) >> 8;
}

int DecodeFormatA(const uint8_t* records, int count, float scale, STRUCT_POINT* points) {
    return Compact(records, count, points, [scale](uint64_t v, STRUCT_POINT& p) {
        const auto w0 = static_cast<uint32_t>(v);
        const auto w1 = static_cast<uint32_t>(v >> 32);
        const int32_t numerator = static_cast<int32_t>(w0 & 0x7FFF);
        // Always negative, so the divisor below is never 0.
        const int32_t denominator = static_cast<int32_t>((w0 >> 15) & 0x3FFF) - 16384;
        const RowColumnIntensity f = SplitHigh(w0, w1);
        p.x = static_cast<float>(f.column);
        p.z = static_cast<float>(f.row) -
              static_cast<float>(numerator) / static_cast<float>(denominator - numerator);
        p.intensity = ScaledIntensity(f.intensity, scale);
        p.extra = 0;
        return f.intensity != 0;
    });
}

struct FormatB {
    float offset;
    float fraction;
    RowColumnIntensity f;
};

FormatB SplitFormatB(uint64_t v) {
    const auto w0 = static_cast<uint32_t>(v);
    const auto w1 = static_cast<uint32_t>(v >> 32);
    const int32_t numerator = static_cast<int32_t>((w0 >> 8) & 0x7FF);
    const int32_t denominator = static_cast<int32_t>((w0 >> 19) & 0x7FF) - 2048;  // always negative
    return {static_cast<float>(w0 & 0xFF),
            static_cast<float>(numerator) / static_cast<float>(denominator - numerator), SplitHigh(w0, w1)};
}

int DecodeFormatB(const uint8_t* records, int count, float scale, STRUCT_POINT* points) {
    return Compact(records, count, points, [scale](uint64_t v, STRUCT_POINT& p) {
        const FormatB b = SplitFormatB(v);
        p.x = static_cast<float>(b.f.column);
        p.z = static_cast<float>(b.f.row) - b.offset / 2.0f - b.fraction;
        p.intensity = ScaledIntensity(b.f.intensity, scale);
        p.extra = 0;
        return b.f.intensity != 0;
    });
}

// Two rows are read out together: the record's row counts half rows, and its parity tells the row.
int DecodeFormatBDoubleRow(const uint8_t* records, int count, float scale, STRUCT_POINT* points) {
    return Compact(records, count, points, [scale](uint64_t v, STRUCT_POINT& p) {
        const FormatB b = SplitFormatB(v);
        p.x = static_cast<float>(b.f.column);
        p.z = 2.0f * (static_cast<float>(b.f.row) / 2.0f - b.offset / 2.0f - b.fraction) - 8.5f;
        p.intensity = ScaledIntensity(b.f.intensity, scale);
        p.extra = b.f.row & 1u;
        return b.f.intensity != 0;
    });
}

// Layout W: z in bytes 0..2 and x in bytes 3..5 (signed, 1/512 pixel), intensity in bytes 6..7.
void SplitFormatW(uint64_t v, float zOffset, STRUCT_POINT& p) {
    p.x = static_cast<float>(SignExtend24(static_cast<uint32_t>(v >> 24))) / 512.0f;
    p.z = static_cast<float>(SignExtend24(static_cast<uint32_t>(v))) / 512.0f - zOffset;
    p.intensity = static_cast<float>(static_cast<uint32_t>(v >> 48)) / 16.0f;
    p.extra = 0;
}

int DecodeFormatW(const uint8_t* records, int count, STRUCT_POINT* points) {
    return Compact(records, count, points, [](uint64_t v, STRUCT_POINT& p) {
        SplitFormatW(v, 0.0f, p);
        return (v >> 48) != 0;
    });
}

int DecodeQvTarn(const uint8_t* records, int count, int32_t offsetY, STRUCT_POINT* points) {
    const auto zOffset = static_cast<float>(offsetY);
    return Compact(records, count, points, [zOffset](uint64_t v, STRUCT_POINT& p) {
        SplitFormatW(v, zOffset, p);
        return (v >> 32) != 0;
    });
}

}  // namespace

PeakArray::PeakArray(PeakArray&& other) noexcept
    : points(std::exchange(other.points, nullptr)),
      owned(std::move(other.owned)),
      count(std::exchange(other.count, 0)),
      header(other.header),
      acquisition(other.acquisition) {}

PeakArray& PeakArray::operator=(PeakArray&& other) noexcept {
    if (this != &other) {
        points = std::exchange(other.points, nullptr);
        owned = std::move(other.owned);
        count = std::exchange(other.count, 0);
        header = other.header;
        acquisition = other.acquisition;
    }
    return *this;
}

PeakArray PeakArray::Borrowing(STRUCT_POINT* buffer) {
    PeakArray array;
    array.points = buffer;
    return array;
}

PeakArray PeakArray::Owning(int capacity) {
    PeakArray array;
    array.owned = std::make_unique_for_overwrite<STRUCT_POINT[]>(static_cast<size_t>(std::max(capacity, 1)));
    array.points = array.owned.get();
    return array;
}

void PeakArray::Release() {
    owned.reset();
    points = nullptr;
    count = 0;
}

PeakDecoder PeakDecoder::For(const CamProperties& slot) {
    PeakDecoder decoder;
    decoder.offsetY = slot.offsetAdjustY;
    const int32_t firLength = slot.firLength;
    // A FIR length of 0 (an odd length halved by interleaving) has no scale; keep the raw intensity
    // rather than turn every point into infinity or NaN.
    decoder.intensityScale = firLength > 0 ? 16.0f / static_cast<float>(firLength) : 1.0f;

    if (slot.supportsSignalDetectionFilterLength) {
        decoder.format = PeakFormat::DualIntensity;
    } else if (slot.family == FAMILY_QVTARN) {
        decoder.format = PeakFormat::QvTarn;
    } else if ((slot.familyIndex == FAMILY_QVSKARVEL && slot.fwMinor > 6) ||
               (slot.familyIndex == FAMILY_QVCAM_V2 && slot.fwMajor < 3)) {
        decoder.format = slot.interleave == 1.0f ? PeakFormat::B : PeakFormat::BDoubleRow;
    } else if (slot.familyIndex == FAMILY_QVSKARVEL) {
        decoder.format = PeakFormat::A;
    } else {
        decoder.format = PeakFormat::W;
    }
    return decoder;
}

int PeakDecoder::Decode(const uint8_t* records, int count, STRUCT_POINT* points) const {
    if (count <= 0) return 0;
    switch (format) {
        case PeakFormat::A:
            return DecodeFormatA(records, count, intensityScale, points);
        case PeakFormat::B:
            return DecodeFormatB(records, count, intensityScale, points);
        case PeakFormat::BDoubleRow:
            return DecodeFormatBDoubleRow(records, count, intensityScale, points);
        case PeakFormat::W:
            return DecodeFormatW(records, count, points);
        case PeakFormat::QvTarn:
            return DecodeQvTarn(records, count, offsetY, points);
        case PeakFormat::DualIntensity:
            return DualIntensities::ProcessPeaks(records, count, offsetY, points);
    }
    return 0;
}

int DualIntensities::ProcessPeaksScalar(const uint8_t* records, int count, int offsetY,
                                        STRUCT_POINT* points) {
    int kept = 0;
    for (int k = 0; k < count; ++k) {
        kept += ParseTwoIntensitiesPreciseIntensities(records + k * PEAK_RECORD_SIZE, offsetY, points[kept])
                    ? 1
                    : 0;
    }
    return kept;
}

bool DualIntensities::VectorPathAvailable() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

int DualIntensities::ProcessPeaks(const uint8_t* records, int count, int offsetY, STRUCT_POINT* points) {
    return VectorPathAvailable() ? ProcessPeaksAvx2(records, count, offsetY, points)
                                 : ProcessPeaksScalar(records, count, offsetY, points);
}

// Eight records at a time: their low and high 32-bit words side by side, the four fields cut out with
// 32-bit shifts (the second intensity straddles the two words), converted and scaled by powers of two
// (exact, as the scalar division is), then transposed into points. Every point is stored at `kept`,
// which advances only for a peak, exactly as in the scalar loop.
__attribute__((target("avx2"))) int DualIntensities::ProcessPeaksAvx2(const uint8_t* records, int count,
                                                                      int offsetY, STRUCT_POINT* points) {
    const __m256i positionMask = _mm256_set1_epi32(0xFFFFF);
    const __m256i columnMask = _mm256_set1_epi32(0x7FF);
    const __m256i intensityMask = _mm256_set1_epi32(0xFFF);
    const __m256 sixteenth = _mm256_set1_ps(1.0f / 16.0f);
    const __m256 subpixel = _mm256_set1_ps(1.0f / 512.0f);
    const __m256 zOffset = _mm256_set1_ps(static_cast<float>(offsetY));
    int kept = 0;
    int k = 0;
    for (; k + 8 <= count; k += 8) {
        const auto* r = reinterpret_cast<const float*>(records + k * PEAK_RECORD_SIZE);
        const __m256 a = _mm256_loadu_ps(r);      // records 0, 1 | 2, 3
        const __m256 b = _mm256_loadu_ps(r + 8);  // records 4, 5 | 6, 7
        // Lanes in the order 0 1 4 5 | 2 3 6 7.
        const __m256i low = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m256i high = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        const __m256i position = _mm256_and_si256(low, positionMask);
        const __m256i column = _mm256_and_si256(_mm256_srli_epi32(low, 20), columnMask);
        const __m256i second = _mm256_and_si256(
            _mm256_or_si256(_mm256_srli_epi32(low, 31), _mm256_slli_epi32(high, 1)), intensityMask);
        const __m256i intensity = _mm256_and_si256(_mm256_srli_epi32(high, 11), intensityMask);
        const __m256 x = _mm256_cvtepi32_ps(column);
        const __m256 z = _mm256_sub_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(position), subpixel), zOffset);
        const __m256 i = _mm256_mul_ps(_mm256_cvtepi32_ps(intensity), sixteenth);
        const __m256 e = _mm256_mul_ps(_mm256_cvtepi32_ps(second), sixteenth);
        const unsigned empty = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(position, _mm256_setzero_si256()))));
        const __m256 xz01 = _mm256_unpacklo_ps(x, z), xz45 = _mm256_unpackhi_ps(x, z);
        const __m256 ie01 = _mm256_unpacklo_ps(i, e), ie45 = _mm256_unpackhi_ps(i, e);
        // One point per 128-bit half: records 0 | 2, 1 | 3, 4 | 6, 5 | 7.
        const __m256 p02 = _mm256_shuffle_ps(xz01, ie01, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 p13 = _mm256_shuffle_ps(xz01, ie01, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 p46 = _mm256_shuffle_ps(xz45, ie45, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 p57 = _mm256_shuffle_ps(xz45, ie45, _MM_SHUFFLE(3, 2, 3, 2));
        auto* out = reinterpret_cast<float*>(points);
        // Lane j of the masks belongs to record 0 1 4 5 2 3 6 7.
        _mm_storeu_ps(out + 4 * kept, _mm256_castps256_ps128(p02));
        kept += 1 - static_cast<int>(empty & 1u);
        _mm_storeu_ps(out + 4 * kept, _mm256_castps256_ps128(p13));
        kept += 1 - static_cast<int>((empty >> 1) & 1u);
        _mm_storeu_ps(out + 4 * kept, _mm256_extractf128_ps(p02, 1));
        kept += 1 - static_cast<int>((empty >> 4) & 1u);
        _mm_storeu_ps(out + 4 * kept, _mm256_extractf128_ps(p13, 1));
        kept += 1 - static_cast<int>((empty >> 5) & 1u);
        _mm_storeu_ps(out + 4 * kept, _mm256_castps256_ps128(p46));
        kept += 1 - static_cast<int>((empty >> 2) & 1u);
        _mm_storeu_ps(out + 4 * kept, _mm256_castps256_ps128(p57));
        kept += 1 - static_cast<int>((empty >> 3) & 1u);
        _mm_storeu_ps(out + 4 * kept, _mm256_extractf128_ps(p46, 1));
        kept += 1 - static_cast<int>((empty >> 6) & 1u);
        _mm_storeu_ps(out + 4 * kept, _mm256_extractf128_ps(p57, 1));
        kept += 1 - static_cast<int>((empty >> 7) & 1u);
    }
    // The compiler leaves the upper halves of the registers dirty before this call; the scalar code after
    // it (and every caller) would then pay for each SSE instruction.
    _mm256_zeroupper();
    return kept + ProcessPeaksScalar(records + k * PEAK_RECORD_SIZE, count - k, offsetY, points + kept);
}

bool ParseQvHeader(const uint8_t* data, int size, uint8_t hsz, const CamProperties& slot, HEADER* header,
                   int* offset) {
    *offset = hsz;
    const bool qvTarn = slot.family == FAMILY_QVTARN;
    const bool hasHeader = qvTarn || (slot.familyIndex == FAMILY_QVCAM_V2 && slot.fwMajor >= 2);
    if (!hasHeader || data == nullptr || size - hsz < SENSOR_HEADER_SIZE) return false;

    const uint8_t* h = data + hsz;
    const uint32_t ticks = h[1] | (static_cast<uint32_t>(h[2]) << 8) | (static_cast<uint32_t>(h[3]) << 16);
    // The tick is 10 ns on QvTarn and 10.5 ns on QVCAM_V2.
    const float tickNs = qvTarn ? 10.0f : 10.5f;
    uint32_t encoder;
    std::memcpy(&encoder, h + 4, sizeof encoder);

    header->headerBits = h[0] & 0x0F;
    header->durationUs = static_cast<float>(ticks) * tickNs / 1000.0f;
    header->encoder = static_cast<int32_t>(encoder);
    header->flags |= YOXA_HEADER_BITS_VALID | YOXA_HEADER_DURATION_VALID | YOXA_HEADER_ENCODER_VALID;
    *offset = hsz + SENSOR_HEADER_SIZE;
    return true;
}

bool ProcessPeaks(const uint8_t* payload, int length, CamProperties& slot, STRUCT_POINT* points) {
    const int64_t imageBytes = static_cast<int64_t>(slot.imageWidth) * slot.imageHeight;
    if (length >= imageBytes) {
        YLOG(TRACE) << "Buffer limit " << length;
    }

    const PeakDecoder decoder = PeakDecoder::For(slot);
    // The grabber derives numPoints from the same length; the bound here keeps a stale or wrong count
    // from reading past the payload.
    int count =
        std::min({slot.numPoints, static_cast<int32_t>(slot.maxPointCount), PeakRecordCapacity(length)});
    if (payload == nullptr || points == nullptr) count = 0;

    slot.numPoints = decoder.Decode(payload, count, points);
    slot.dualIntensity = decoder.DualIntensity();
    return true;
}
