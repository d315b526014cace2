// Saving and loading one camera's working parameter set as a recipe file. Every value goes through the
// library's exported get and set functions, so a loaded recipe is checked and applied exactly as a
// client's calls would be.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "yoxa/yoxa.h"

struct CamProperties;

// Creates a folder and its parents (mode as for mkdir); 0, or -1 when a part cannot be made or the path
// is empty or 4096 characters or longer.
int _mkdir(const char* path, unsigned mode);

class Recipe {
public:
    // Chooses the recipe folder below HOME (or the user's home, else /opt/qvsdk/) and creates it.
    Recipe();

    bool SetRecipeFolder(const std::string& folder, bool create);
    const std::string& RecipeFolder() const { return recipeFolder; }
    // The file of a recipe name: the extension becomes .json, a relative name goes below the folder.
    void CheckPath(const std::string& name, std::string& path) const;

    // Saves the camera's values (record: for the zero-position offset; may be null). 16 when the file
    // cannot be written; an existing file stays as it was then.
    CameraStatus Write(const std::string& name, char* camera, CamProperties* record);
    // Reads the whole file, checks it, then applies it: 16 for a file that cannot be read or is not a
    // valid recipe (nothing applied), else the first failing set's status.
    CameraStatus Read(const std::string& name, char* camera);

private:
    std::string recipeFolder;
};
