// Height and intensity images of stacked lines, for image viewers and analysis programs.
#pragma once

#include <string>

// Writes a width×height float image (micrometres; NaN = no data) as a 32-bit float TIFF with the pixel
// spacing in its resolution tags, through a temporary name and a rename. Empty string on success, else
// the reason.
std::string WriteFloatTiff(const std::string& path, const float* data, int width, int height,
                           double xSpacingUm, double ySpacingUm);
// A 16-bit grey PNG preview scaled from the smallest to the largest finite value; no data is 0.
// The smallest value becomes 1 and the largest 65535 (an image of one value is 65535 throughout).
std::string WritePreviewPng(const std::string& path, const float* data, int width, int height);
