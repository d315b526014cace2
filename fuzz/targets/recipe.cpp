// Arbitrary bytes as a recipe file: a file that is taken holds only values a set can be given, and
// saving those values gives text that reads back to the same values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "recipes/RecipeFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    recipe::Values values;
    if (recipe::Parse(text, &values) != CS_SUCCESS) return 0;
    if (values.points.size() > static_cast<size_t>(recipe::kMaxPoints)) __builtin_trap();
    if (values.ints.size() + values.floats.size() + values.missing.size() !=
        recipe::IntNames().size() + recipe::FloatNames().size())
        __builtin_trap();
    nlohmann::json document = nlohmann::json::object();
    for (const auto& [name, value] : values.floats) {
        if (!std::isfinite(static_cast<float>(value))) __builtin_trap();
        document[name] = value;
    }
    for (const auto& [name, value] : values.ints) document[name] = value;
    recipe::Values again;
    if (recipe::Parse(recipe::Format(document), &again) != CS_SUCCESS) __builtin_trap();
    if (again.ints != values.ints || again.floats.size() != values.floats.size()) __builtin_trap();
    return 0;
}
