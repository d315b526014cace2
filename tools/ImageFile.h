// Height and intensity images of stacked lines, for image viewers and analysis programs.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

// Writes a width×height float image (micrometres; NaN = no data) as a 32-bit float TIFF with the pixel
// spacing in its resolution tags, through a temporary name and a rename. Empty string on success, else
// the reason.
std::string WriteFloatTiff(const std::string& path, const float* data, int width, int height,
                           double xSpacingUm, double ySpacingUm);
// A 16-bit grey PNG preview scaled from the smallest to the largest finite value; no data is 0.
// The smallest value becomes 1 and the largest 65535 (an image of one value is 65535 throughout).
std::string WritePreviewPng(const std::string& path, const float* data, int width, int height);

// The spacing of a batch's rows in micrometres: the encoder travel per row times the encoder's pulse
// width, taken between row 0 and the last filled row. Rows of lost frames hold a zero header, so a row r
// counts as filled when it carries the frame number of row 0 plus r. fallbackUm when fewer than two rows
// are filled, the pulse width is not positive or the encoder did not move. Header: frameNumber, encoder.
template <typename Header>
double BatchRowSpacing(const Header* headers, int rows, double pulseUm, double fallbackUm) {
    int last = rows - 1;
    while (last > 0 && headers[last].frameNumber != headers[0].frameNumber + static_cast<uint32_t>(last))
        --last;
    if (last <= 0 || !(pulseUm > 0.0)) return fallbackUm;
    const double travel =
        static_cast<double>(static_cast<int64_t>(headers[last].encoder) - headers[0].encoder) / last;
    return travel != 0.0 ? std::abs(travel) * pulseUm : fallbackUm;
}
