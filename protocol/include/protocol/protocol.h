#pragma once

#include "protocol/version.h"

#include <array>
#include <string>
#include <string_view>

// What the client and the catalogue service agree on: the files the service serves below its
// "tarnvale" folder, the request script with its actions and fields. Plain C++, so that the
// service builds without Qt.
namespace tarnvale::protocol {

// A mod list: the mods of one game edition. Read by name (pcList), never by place.
struct ModList {
    // Names it on the service's command line, and is the submission form's field for it.
    std::string_view key;
    std::string_view file; // below the service's folder
    // The client's edition popup: the row's caption and its place (the group headings
    // "--PC--" and "--X-Box--" are rows 0 and 3).
    std::string_view caption;
    int row;
    // The list as a maker names it, in its own letter case ("PC" for "pc"): the Get Listed
    // window's box for it reads so, and an approved utility's Halo version is written so.
    std::string_view label;
};

inline constexpr ModList trialList{"trial", "trialmods2.txt", "Trial", 1, "Trial"};
inline constexpr ModList pcList{"pc", "pcmods2.txt", "Full", 2, "PC"};
inline constexpr ModList xboxList{"xbox", "xboxmods2.txt", "Halo", 4, "Xbox"};
inline constexpr ModList halo2List{"halo2", "xbox2mods2.txt", "Halo 2", 5, "Halo 2"};
// Every list, in the order of the client's popup.
inline constexpr std::array<const ModList *, 4> modLists{&trialList, &pcList, &xboxList,
                                                         &halo2List};
// The list of that key, letter case included; nullptr for none.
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
// The actions of the forms the request script takes and stores.
inline constexpr std::array<std::string_view, 4> posted = {brokenlink, badmod, getlisted, bug};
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
