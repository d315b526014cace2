// The recipe file: one JSON object of parameter values, layer objects and control points, written with
// a fixed number text so that files compare byte for byte.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "yoxa/yoxa.h"

namespace recipe {

// The names a recipe holds, in the order they are saved and applied.
const std::vector<std::string>& IntNames();
const std::vector<std::string>& FloatNames();
// Per layer, in this order.
const std::vector<std::string>& LayerIntNames();
const std::vector<std::string>& LayerFloatNames();

constexpr int kLayers = 10;
// Points a recipe can hold; the sensors keep at most 32 of them.
constexpr int kMaxPoints = 100;

std::string LayerKey(int layer);
std::string PointKey(int point);

// The values of a recipe file, each list in the order above; absent keys are left out.
struct Values {
    std::vector<std::pair<std::string, int>> ints;
    std::vector<std::pair<std::string, double>> floats;
    std::vector<std::tuple<int, std::string, int>> layerInts;
    std::vector<std::tuple<int, std::string, double>> layerFloats;
    std::vector<DynSensorControl> points;
    std::vector<std::string> missing;
    std::vector<std::tuple<int, std::string>> missingLayer;
};

// Checks and reads the whole text before anything is applied: 16 for text that is not JSON, a document
// other than an object or null, a listed key with a value of another type, an integer beyond 32 bits, a
// number beyond single precision, a layer or point entry that is not an object, or a point index of 100
// or more. null (what a save writes when nothing could be read) holds no value.
CameraStatus Parse(std::string_view text, Values* values);

// Text of a single-precision number: six significant digits as "%g" gives them, ".0" appended when the
// text would read as an integer, "." as decimal separator whatever the locale.
std::string FloatText(float value);

// The document as saved: members in ascending byte order, an indentation step of 4, numbers held as
// floating point written with FloatText, and a final line feed. An empty object is written "null".
std::string Format(const nlohmann::json& document);

}  // namespace recipe
