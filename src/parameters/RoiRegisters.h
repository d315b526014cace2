// Registers of the ROI and frame-rate adjustment and of the dynamic sensor control table.
#pragma once

namespace reg {

// Dynamic sensor control, QVSkarvel and QVCAM_V2: point k at kDynPointFirst + kDynPointStride * k.
constexpr int kDynPointFirst = 20190;  // location; then height, offset, pulse width (float)
constexpr int kDynPointStride = 4;
constexpr int kDynPointCount = 10;

// Dynamic sensor control, QvTarn: select a point, fill its registers, store or load it.
constexpr int kDynCtrlIndex = 20480;
constexpr int kDynCtrlLocation = 20481;
constexpr int kDynCtrlHeight = 20484;
constexpr int kDynCtrlOffset = 20485;
constexpr int kDynCtrlPulseWidth = 20486;  // float
constexpr int kDynCtrlThreshold = 20487;
constexpr int kDynCtrlPointSet = 20496;
constexpr int kDynCtrlPointGet = 20497;
constexpr int kDynCtrlMaxPoints = 20500;
constexpr int kDynCtrlClearAll = 20501;

// QvTarn timing: the shortest frame period in microseconds (float), the reference frequency in Hz
// (float) and the rows the sensor derives from it.
constexpr int kTriggerRejectTime = 20034;
constexpr int kReferenceFrequency = 20035;
constexpr int kReferenceRows = 20036;

}  // namespace reg
