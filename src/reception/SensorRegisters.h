// Register numbers of the sensors as the library uses them. Tests keep their own literals, so that a
// wrong number here shows up as a failing test rather than as a consistent mistake.
#pragma once

namespace reg {

// Image window.
constexpr int kImageWidth = 2;
constexpr int kImageHeight = 3;
constexpr int kImageOffsetX = 4;
constexpr int kImageOffsetY = 5;

// Pulsing, exposure, HDR and gain.
constexpr int kInternalPulsing = 22;
constexpr int kExposure = 25;
constexpr int kHdrEnable = 26;
constexpr int kHdrVlow2 = 28;
constexpr int kHdrVlow3 = 29;
constexpr int kHdrKp1Pos = 30;
constexpr int kHdrKp2Pos = 31;
constexpr int kGain = 32;
constexpr int kPulseMode = 80;
constexpr int kPulseSource = 81;
constexpr int kPulseInvert = 82;
constexpr int kPulseWidth = 20008;
constexpr int kPulseFrequency = 20012;
constexpr int kPulseDelay = 20014;
constexpr int kPulseDivider = 20018;
constexpr int kOvercurrentDrive = 20031;

// Identity: three words of firmware version text.
constexpr int kFirmwareVersion = 40;

// The imager's own registers, reached through a select and a value register.
constexpr int kImagerSelect = 54;
constexpr int kImagerValue = 55;

// Interleaving.
constexpr int kInterleaveFactor = 128;

// Link and device.
constexpr int kHeartbeat = 206;
constexpr int kStatusReporting = 208;
constexpr int kInterFrameGap = 320;
constexpr int kMtu = 321;
constexpr int kRebootDevice = 322;
constexpr int kSelfTestResult = 386;
constexpr int kRamType = 416;
constexpr int kBinningFrameRate = 20001;
constexpr int kTriggerDisableSource = 20072;
constexpr int kRestart = 20113;
constexpr int kAgcEnabled = 20144;
constexpr int kSurfaceMode = 20178;
constexpr int kDynSensorControlEnable = 20189;
constexpr int kDynSensorControlRestart = 20499;

// Peak detection.
constexpr int kPeakEnable = 30005;
constexpr int kPeakThreshold = 30006;
constexpr int kPeakFilterCoeff = 30007;
constexpr int kPeakFirLength = 30008;
constexpr int kSignalDetectionFilterLength = 30011;
constexpr int kPeakXFilter = 30013;
constexpr int kPeakAverageIntensityFilterLength = 30015;
constexpr int kMaxPeaksPerFrame = 30016;
constexpr int kPeakModeExtension = 30017;
constexpr int kPeakDetectionWindow = 30018;

}  // namespace reg
