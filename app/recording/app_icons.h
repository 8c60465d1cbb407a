// The chooser's application icons: one PNG per application, kept in "app-icons" of the data folder
// and named by the safe form of its id, made the first time it is asked for and answered from the
// folder afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pravik::recording {

// Writes an application's icon as a PNG; false when there is none.
using IconMaker = std::function<bool(const std::string& app_id, const std::filesystem::path& out)>;

// Each id's icon file, made when missing; what cannot be had is left out. Never fails.
std::map<std::string, std::filesystem::path> collect_app_icons(
    const std::vector<std::string>& bundles, const std::optional<std::filesystem::path>& data_dir,
    const IconMaker& make_icon);

// The icon maker the command uses (start-up sets the desktop's).
void set_icon_maker(IconMaker maker);
IconMaker icon_maker();

}  // namespace pravik::recording
