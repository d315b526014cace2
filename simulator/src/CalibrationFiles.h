// The sensor's true calibration as files: X and Z calibration text files with the sensor type and
// identifier lines, and the intensity calibration file of its optics.
#pragma once

#include <string>

#include "Optics.h"
#include "WorldConfig.h"

namespace yoxasim {

// Relative brightness the optics give a calibrated pixel: 1 on the axis, about 0.6 in the corners.
double IntensityProfile(double column, double row, int rows);
// 127 × IntensityProfile of the column as a polynomial c0 + c1 r + c2 r² in the row.
void IntensityPolynomial(int column, int rows, bool profile, double c[3]);

// X and Z files; with sensorType -1 neither type nor identifier line follows the polynomials. Z lines
// outside first..first+count-1 are zero (the calibrated area of the wide sensor types). The Z file is
// the host's (with the world's bow and gain) unless trueZ.
bool WriteCalibrationFiles(const TrueCalibration& cal, const Mac& mac, const std::string& xPath,
                           const std::string& zPath, int sensorType, int first, int count,
                           bool trueZ = false);
// Version 2 intensity calibration file covering all 2048 columns and the calibrated rows.
bool WriteIntensityFile(const TrueCalibration& cal, bool profile, const Mac& mac, int sensorType,
                        const std::string& path);

}  // namespace yoxasim
