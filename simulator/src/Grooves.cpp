#include "Grooves.h"

#include <algorithm>

namespace yoxasim {

Scene GroovesScene(const GroovesConfig& config) {
    Scene scene;
    Surface plate{[config](double x, double) {
                      for (const Groove& g : config.grooves) {
                          if (x >= g.centre - g.width / 2.0 && x < g.centre + g.width / 2.0)
                              return config.plate - g.depth;
                      }
                      return config.plate;
                  },
                  0.4, 1.0};
    // A wall is in the view of a column when it stands inside the span the column sweeps between the
    // plate's top and the groove's bottom (the lateral scale changes a little with the height).
    plate.blocked = [config](const std::function<std::pair<double, double>(double)>& footprint) {
        const auto top = footprint(config.plate);
        for (const Groove& g : config.grooves) {
            const auto bottom = footprint(config.plate - g.depth);
            const double x0 = std::min(top.first, bottom.first), x1 = std::max(top.second, bottom.second);
            for (double wall : {g.centre - g.width / 2.0, g.centre + g.width / 2.0}) {
                if (wall > x0 && wall < x1) return true;
            }
        }
        return false;
    };
    scene.surfaces.push_back(std::move(plate));
    return scene;
}

}  // namespace yoxasim
