/*
 * Defines the JSON layout of a recipe and converts between it and checked values. The name lists
 * fix which keys exist and the order Parse reads them in, and so the order in which Apply in
 * Recipe.cpp sets them. LayerKey and PointKey name the nested objects for each layer and each
 * dynamic sensor control point. Parse checks the whole document first and fails on any wrong-typed
 * or out-of-range value, while absent keys are only recorded as missing. Format writes objects
 * with four-space indentation and floats at single precision, and Parse accepts its output for an
 * empty object, null.
 */
#include "recipes/RecipeFile.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace recipe {

// Order matters: Parse fills Values::ints in this order and Apply sets the values the same way, so
// image_height comes before image_offsety.
const std::vector<std::string>& IntNames() {
    static const std::vector<std::string> names = {"sensor_type",
                                                   "peak_enable",
                                                   "peak_treshold",
                                                   "peak_fir_length",
                                                   "signal_detection_filter_length",
                                                   "peak_average_intensity_filter_length",
                                                   "image_height",
                                                   "image_offsety",
                                                   "surface_mode",
                                                   "hdr_enable",
                                                   "x_limit_min",
                                                   "x_limit_max",
                                                   "max_point_count",
                                                   "mtu",
                                                   "ifg",
                                                   "heartbeat",
                                                   "reg_pulse_divider",
                                                   "reg_pulse_freq",
                                                   "reordering",
                                                   "reordering_span",
                                                   "reordering_deviation",
                                                   "frequency_calculation",
                                                   "batch_length",
                                                   "batch_timeout",
                                                   "agc_enabled",
                                                   "agc_pulse_width_limit",
                                                   "agc_minimum_pulse_width_limit",
                                                   "trigger_source",
                                                   "trigger_disable_source",
                                                   "trigger_zero_source",
                                                   "trigger_minus_source",
                                                   "median_z_filter_size",
                                                   "median_intensity_filter_size",
                                                   "noise_removal",
                                                   "peak_x_filter",
                                                   "trim_edges",
                                                   "dyn_sensor_control_enable",
                                                   "z_compensation_interpolate",
                                                   "peak_x_unit",
                                                   "peak_y_unit"};
    return names;
}

// These go through the double getters and setters but are parsed to float, so a loaded value keeps
// only single precision.
const std::vector<std::string>& FloatNames() {
    static const std::vector<std::string> names = {"gain",
                                                   "hdr_kp1_pos_float",
                                                   "hdr_kp2_pos_float",
                                                   "hdr_vlow2_float",
                                                   "hdr_vlow3_float",
                                                   "reg_pulse_width_float",
                                                   "agc_gain",
                                                   "agc_target",
                                                   "pulse_current_middle",
                                                   "pulse_current_edges",
                                                   "detect_missing_first_layer",
                                                   "detect_missing_first_layer_x",
                                                   "detect_missing_first_layer_min_length",
                                                   "resample_line_x_resolution",
                                                   "fill_gap_x_max",
                                                   "average_z_filter_size",
                                                   "average_intensity_filter_size",
                                                   "trigger_debounce",
                                                   "clustering_distance_x",
                                                   "clustering_distance_z",
                                                   "cluster_minimum_length",
                                                   "encoder_pulse_width",
                                                   "z_compensation_threshold",
                                                   "z_compensation_x_bright_to_dark_mul",
                                                   "z_compensation_x_dark_to_bright_mul",
                                                   "z_compensation_y_bright_to_dark_mul",
                                                   "z_compensation_y_dark_to_bright_mul"};
    return names;
}

const std::vector<std::string>& LayerIntNames() {
    static const std::vector<std::string> names = {"layer_intensity_type"};
    return names;
}

const std::vector<std::string>& LayerFloatNames() {
    static const std::vector<std::string> names = {"layer_max_thickness", "layer_min_thickness",
                                                   "layer_refractive_index"};
    return names;
}

// Write and Parse both build keys with these functions, so the prefix in PointKey has to match
// kPointPrefix below. Layers and points are counted from 0.
std::string LayerKey(int layer) {
    return "Layer " + std::to_string(layer);
}
std::string PointKey(int point) {
    return "DynamicSensorParams " + std::to_string(point);
}

namespace {

// This is the text PointKey puts in front of the index; sizeof minus one skips it without its
// terminator.
constexpr char kPointPrefix[] = "DynamicSensorParams ";

// Only JSON integers pass, so 3.0 or true is refused. Example: 2147483648 arrives as unsigned and
// is above the int32 maximum, so it fails, while -5 passes through the signed branch.
bool ReadInt(const nlohmann::json& value, int* out) {
    if (!value.is_number_integer()) return false;  // unsigned values are integers too
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
        *out = static_cast<int>(v);
        return true;
    }
    const auto v = value.get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
    *out = static_cast<int>(v);
    return true;
}

// Negative integers fail before the unsigned read, and so does anything above 4294967295.
bool ReadUnsigned(const nlohmann::json& value, uint32_t* out) {
    if (!value.is_number_integer()) return false;
    if (!value.is_number_unsigned() && value.get<int64_t>() < 0) return false;
    const auto v = value.get<uint64_t>();
    if (v > std::numeric_limits<uint32_t>::max()) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Numbers are held in single precision: one that does not fit is refused rather than made infinite.
bool ReadFloat(const nlohmann::json& value, float* out) {
    // Integers are accepted here as well; 1e39 fails because it is above the float maximum.
    if (!value.is_number()) return false;
    const double wide = value.get<double>();
    if (!std::isfinite(wide) || std::fabs(wide) > std::numeric_limits<float>::max()) return false;
    *out = static_cast<float>(wide);
    return true;
}

// The member's value, or null when the object lacks the key.
const nlohmann::json* Member(const nlohmann::json& object, const std::string& key) {
    // A parent that is not an object, such as a top-level null, counts as having no members.
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace

CameraStatus Parse(std::string_view text, Values* values) {
    *values = Values{};
    // With exceptions off, bad syntax yields a discarded value instead of throwing.
    const nlohmann::json document = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded()) return CS_FILE_OPEN_FAILED;
    // A document that is only null is what Format writes for an empty object, and it parses to
    // every name missing.
    if (!document.is_object() && !document.is_null()) return CS_FILE_OPEN_FAILED;

    // An absent key is only listed as missing, but a present one of the wrong type fails the whole
    // file.
    for (const std::string& name : IntNames()) {
        const nlohmann::json* value = Member(document, name);
        int v = 0;
        if (value == nullptr) {
            values->missing.push_back(name);
        } else if (!ReadInt(*value, &v)) {
            return CS_FILE_OPEN_FAILED;
        } else {
            values->ints.emplace_back(name, v);
        }
    }
    for (const std::string& name : FloatNames()) {
        const nlohmann::json* value = Member(document, name);
        float v = 0;
        if (value == nullptr) {
            values->missing.push_back(name);
        } else if (!ReadFloat(*value, &v)) {
            return CS_FILE_OPEN_FAILED;
        } else {
            values->floats.emplace_back(name, v);
        }
    }
    for (int layer = 0; layer < kLayers; ++layer) {
        const nlohmann::json* object = Member(document, LayerKey(layer));
        // A layer key that is not an object is refused here. The float loop below looks up the
        // same keys and relies on this check.
        if (object != nullptr && !object->is_object()) return CS_FILE_OPEN_FAILED;
        for (const std::string& name : LayerIntNames()) {
            const nlohmann::json* value = object != nullptr ? Member(*object, name) : nullptr;
            int v = 0;
            if (value == nullptr) {
                values->missingLayer.emplace_back(layer, name);
            } else if (!ReadInt(*value, &v)) {
                return CS_FILE_OPEN_FAILED;
            } else {
                values->layerInts.emplace_back(layer, name, v);
            }
        }
    }
    for (int layer = 0; layer < kLayers; ++layer) {
        const nlohmann::json* object = Member(document, LayerKey(layer));
        for (const std::string& name : LayerFloatNames()) {
            const nlohmann::json* value = object != nullptr ? Member(*object, name) : nullptr;
            float v = 0;
            if (value == nullptr) {
                values->missingLayer.emplace_back(layer, name);
            } else if (!ReadFloat(*value, &v)) {
                return CS_FILE_OPEN_FAILED;
            } else {
                values->layerFloats.emplace_back(layer, name, v);
            }
        }
    }

    // A point index beyond what a recipe holds is a damaged file, not a point to drop silently.
    if (document.is_object()) {
        for (const auto& [key, value] : document.items()) {
            if (key.rfind(kPointPrefix, 0) != 0) continue;
            const std::string_view digits = std::string_view(key).substr(sizeof(kPointPrefix) - 1);
            unsigned index = 0;
            // Keys with the prefix but no plain number after it, such as "DynamicSensorParams x",
            // are ignored. A number too large for unsigned fails, and so does an index of
            // kMaxPoints or more.
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
            if (error == std::errc::result_out_of_range ||
                (error == std::errc{} && end == digits.data() + digits.size() && index >= kMaxPoints))
                return CS_FILE_OPEN_FAILED;
        }
    }
    // Points must run on from index 0. The first one that is missing, or has zero location and
    // height, ends the list, so a point after a gap is dropped.
    for (int i = 0; i < kMaxPoints; ++i) {
        const nlohmann::json* object = Member(document, PointKey(i));
        if (object != nullptr && !object->is_object()) return CS_FILE_OPEN_FAILED;
        DynSensorControl point{};
        auto field = [&](const char* key, uint32_t* out) {
            const nlohmann::json* value = object != nullptr ? Member(*object, key) : nullptr;
            return value == nullptr || ReadUnsigned(*value, out);
        };
        if (!field("dyn_ctrl_location", &point.location) || !field("dyn_ctrl_height", &point.height))
            return CS_FILE_OPEN_FAILED;
        if (point.location == 0 && point.height == 0) break;
        // A missing object leaves location and height at zero and breaks above, so object is
        // non-null here.
        const nlohmann::json* pulse = Member(*object, "dyn_ctrl_pulse_width");
        // A missing offset, threshold or pulse width stays at zero from the value-initialised
        // point.
        if (!field("dyn_ctrl_offset", &point.offset) || !field("dyn_ctrl_threshold", &point.threshold) ||
            (pulse != nullptr && !ReadFloat(*pulse, &point.pulse_width)))
            return CS_FILE_OPEN_FAILED;
        values->points.push_back(point);
    }
    return CS_SUCCESS;
}

// Six significant digits in general format: 123.4567f becomes "123.457" and 1e7f becomes "1e+07".
std::string FloatText(float value) {
    char text[32];
    auto [end, error] = std::to_chars(text, text + sizeof(text), value, std::chars_format::general, 6);
    std::string out(text, error == std::errc{} ? end : text);
    // A result with no point, no exponent and no n (as in nan and inf) gets ".0", so 2.0f is
    // written as 2.0 and stays a JSON float.
    if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
    return out;
}

namespace {

// Members come in the object's key order, which nlohmann::json keeps sorted, so "Layer 1" and
// "Layer 10" precede "Layer 2".
void Append(std::string& out, const nlohmann::json& value, int depth) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ",\n";
                first = false;
                out.append(4 * (depth + 1), ' ');
                // Dumping the key as a JSON string adds the quotes and escapes it.
                out += nlohmann::json(key).dump();
                out += ": ";
                Append(out, member, depth + 1);
            }
            out += "\n";
            out.append(4 * depth, ' ');
            out += "}";
            return;
        }
        // Write stores floats widened to double. Narrowing back before printing turns 0.1f,
        // widened to 0.100000001..., into 0.1 again.
        case nlohmann::json::value_t::number_float:
            out += FloatText(static_cast<float>(value.get<double>()));
            return;
        // Integers, strings, booleans and arrays use the library's compact dump.
        default:
            out += value.dump();
            return;
    }
}

}  // namespace

std::string Format(const nlohmann::json& document) {
    // When every get failed, the file holds just null. A trailing newline ends every file written
    // here.
    if (document.is_object() && document.empty()) return "null\n";
    std::string out;
    Append(out, document, 0);
    out += "\n";
    return out;
}

}  // namespace recipe
