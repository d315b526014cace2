// The grooves scene: a plate with rectangular grooves along y, each given by its centre, width and
// depth. A column whose footprint straddles a groove wall sees no peak (the wall scatters the light
// away), as on a real groove standard.
#pragma once

#include <vector>

#include "Optics.h"

namespace yoxasim {

struct Groove {
    double centre;  // micrometres from the middle column
    double width;
    double depth;
};

struct GroovesConfig {
    double plate = 500.0;  // height of the plate's top, micrometres
    std::vector<Groove> grooves = {
        {-4110.0, 500.0, 30.0}, {-2355.0, 1410.0, 200.0}, {-145.0, 1410.0, 500.0}, {2860.0, 3000.0, 1000.0}};
};

Scene GroovesScene(const GroovesConfig& config);

}  // namespace yoxasim
