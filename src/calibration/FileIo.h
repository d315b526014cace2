// File helpers of the calibration readers and writers.
#pragma once

#include <cstdint>
#include <string>

enum class ReadResult { kOk, kMissing, kNotRegular, kTooLarge, kError };

// Reads a whole regular file of at most maxSize bytes. On failure `error` holds the system's text.
ReadResult ReadWholeFile(const std::string& path, int64_t maxSize, std::string* content, std::string* error);

// Writes content to a temporary file beside path and renames it over path, so that readers see either
// the old file or the whole new one. False, with path untouched, when any step fails.
bool WriteFileAtomically(const std::string& path, const std::string& content);
