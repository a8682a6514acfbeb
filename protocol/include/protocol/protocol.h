#pragma once

#include "protocol/version.h"

#include <array>
#include <string>
#include <string_view>

// What the client and the catalogue service agree on: the files the service serves below its
// "tarnvale" folder, the request script with its actions and fields. Plain C++, so that the
// service builds without Qt.
namespace tarnvale::protocol {

// A mod list of one game edition. Its key names it on the service's command line and is also
// the submission form's check box for it.
struct ModList {
    std::string_view key;
    std::string_view file;
};

// In the order of the client's edition popup: Trial, Full (PC), Halo (Xbox), Halo 2.
inline constexpr std::array<ModList, 4> modLists{{
    {"trial", "trialmods2.txt"},
    {"pc", "pcmods2.txt"},
    {"xbox", "xboxmods2.txt"},
    {"halo2", "xbox2mods2.txt"},
}};
const ModList *findModList(std::string_view key);

inline constexpr std::string_view utilitiesFile = "utilities.txt";
inline constexpr std::string_view bannedFile = "bannedips.txt";
inline constexpr std::string_view mapsFile = "maps.txt";
inline constexpr std::string_view uploadsFolder = "uploads";
inline constexpr std::string_view requestScriptFile = "request.php";

// The folder the service serves its files from, as a path prefix.
inline constexpr std::string_view prefix = "/tarnvale/";
// "/tarnvale/" followed by the file name.
std::string path(std::string_view file);
// The page for reporting a bug: the request script with a fixed query ("version=html" is no
// version number).
std::string bugReportPath();

// The request script's actions.
namespace action {
inline constexpr std::string_view brokenlink = "brokenlink";
inline constexpr std::string_view badmod = "badmod";
inline constexpr std::string_view getlisted = "getlisted";
inline constexpr std::string_view bug = "bug";             // the bug-report page's form
inline constexpr std::string_view bugreport = "bugreport"; // GET: the bug-report page
} // namespace action

// The request script's form fields.
namespace field {
inline constexpr std::string_view action = "action";
inline constexpr std::string_view version = "version";
inline constexpr std::string_view mod = "mod";
inline constexpr std::string_view link = "link";
inline constexpr std::string_view modname = "modname";
inline constexpr std::string_view modlink = "modlink";
inline constexpr std::string_view modmaker = "modmaker";
inline constexpr std::string_view utility = "utility";
inline constexpr std::string_view map = "map";
// The edition boxes of a submission are named by the mod lists' keys.
} // namespace field

// How a submission's check boxes are sent.
inline constexpr std::string_view ticked = "True";
inline constexpr std::string_view unticked = "False";

} // namespace tarnvale::protocol
