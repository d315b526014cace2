// yoxa recipe save|load: a sensor's working parameter set as a recipe file.
#include <cstdio>
#include <string>

#include "tools/Commands.h"
#include "tools/Session.h"
#include "yoxa/yoxa.h"

// Saves or loads a recipe by writing the recipe name into the sensor's save or load string
// parameter through a connected Session.
const char kRecipeHelp[] =
    "recipe save|load <sensor> <name>\n"
    "Save the sensor's parameters as a recipe, or load a recipe into the sensor.\n"
    "  <sensor>   position in the discovery list (0) or id (0:1f:a:12:34:5)\n"
    "  <name>     recipe name (saved as <name>.json in ~/.local/share/qvsdk/recipes/) or absolute path\n";

int CmdRecipe(int argc, char** argv) {
    Args args(argc, argv, kRecipeHelp, {{}, {}, 3, 3, {"save|load", "<sensor>", "<name>"}});
    if (!args.Ok()) return kExitUsage;
    const std::string action = args.Positional()[0];
    if (action != "save" && action != "load") return UsageError(kRecipeHelp, "unknown action " + action);
    // The reference is parsed here only as a check; Resolve below receives the raw text.
    if (!ParseSensorRef(args.Positional()[1]))
        return UsageError(kRecipeHelp, BadSensorMessage(args.Positional()[1]));
    std::string name = args.Positional()[2];
    if (name.empty()) return UsageError(kRecipeHelp, "empty recipe name");

    Session session("recipe");
    // A Session that failed to start gives an empty id, which then fails the same way as an
    // unresolved one.
    const std::string id = session.Ok() ? session.Resolve(args.Positional()[1]) : "";
    if (id.empty() || !session.Connect(id)) return kExitFailure;
    const char* parameter = action == "save" ? "save_recipe" : "load_recipe";
    // The library status alone decides the exit; on success the confirmation line names the
    // action, the id and the recipe.
    const int status = session.Call("recipe " + action, [&] {
        return _SetStringParameter(const_cast<char*>(id.c_str()), parameter, name.data());
    });
    if (status != CS_SUCCESS) return kExitFailure;
    std::printf("%s %s %s\n", action == "save" ? "saved" : "loaded", id.c_str(), name.c_str());
    return kExitOk;
}
