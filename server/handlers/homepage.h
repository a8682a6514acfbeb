#pragma once

#include "store/store.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The service's home page, the page the client's "Our Site" opens: the operator's own
// index.html, if there is one, with the latest decisions on submitted mods put in before its
// </body> (after everything else when it has none), or a plain page of the service's own.
// A submitter learns there whether the mod was listed, or why not. Each decision shows the
// day it was made and the day the mod was submitted, the mod's name and maker as submitted, the
// outcome (a rejection with its reason) and the moderator who decided; never the submitter's
// address or any other field. Every text is made well-formed UTF-8 and HTML-escaped, and cut to a
// bounded length, so the page stays small whatever was submitted.
namespace tarnvale::server {

// How many decisions the page shows, latest decision first.
inline constexpr std::size_t homePageDecisions = 50;
// An index.html larger than this is served as it is, without the decisions.
inline constexpr std::size_t homePageLargest = 1024 * 1024;

// `delists` are the audit's delist acts: an approved mod taken off every list it was listed
// in reads "Delisted", with the day and the moderator of the last of them.
std::string homePage(const std::optional<std::string> &operatorPage,
                     const std::vector<Record> &decisions, const std::vector<Act> &delists = {});

} // namespace tarnvale::server
