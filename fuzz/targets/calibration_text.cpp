// Arbitrary calibration text through both text readers and the layout check: the table parser, the
// polynomial table reader and IsFormatValid on the same bytes written to a file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Quiet.h"
#include "calibration/EvaluatePolynomial.h"
#include "calibration/ZCalibration.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CZCalibration table;
    // The raw bytes go straight to the parser with their length, with no file involved.
    table.ParseCorrectionTable(reinterpret_cast<const char*>(data), static_cast<int64_t>(size));
    for (int line : {0, 1, 2047}) {
        volatile double v = table.GetCalibratedY(line, 100.0);
        (void)v;
    }
    int start = 0, count = 0;
    table.FindCalibratedArea(start, count);
    // Traps when the area found leaves 0..CALIBRATION_LINES; for example start CALIBRATION_LINES -
    // 5 with count 10 ends 5 lines past the table.
    if (start < 0 || count < 0 || start + count > CALIBRATION_LINES) __builtin_trap();

    // One file per process, overwritten by each input, so the polynomial reader and IsFormatValid
    // read the same bytes the parser just saw.
    static const fuzz::ScratchFile scratch("calibration-text");
    const std::string& path = scratch.file;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    int type = 3150;
    char serial[] = "0:1f:a:12:34:5";
    EvaluatePolynomial polynomial(path, &type, serial);
    // Calculate is only reached for a table that reports itself valid, and is asked for the last
    // row.
    if (polynomial.IsValid()) {
        volatile double v = polynomial.Calculate(polynomial.Rows() - 1, 3.0);
        (void)v;
    }
    // The same file is checked once as an X table with 1400 expected and once as a Z table with -1
    // expected.
    int expected = 1400;
    CZCalibration::IsFormatValid(serial, path.c_str(), SENSOR_DIMENSION_X, &expected);
    expected = -1;
    CZCalibration::IsFormatValid(serial, path.c_str(), SENSOR_DIMENSION_Z, &expected);
    return 0;
}
