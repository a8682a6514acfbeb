#include "handlers/homepage.h"

#include "base/text.h"
#include "protocol/protocol.h"
#include "protocol/text.h"

#include <algorithm>

namespace tarnvale::server {

namespace {

// A text cut at a character boundary to at most `longest` bytes, marked when cut.
std::string shortened(const std::string &text, std::size_t longest)
{
    if (text.size() <= longest)
        return text;
    std::size_t cut = longest;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut) + "\u2026";
}

std::string cell(const std::string &text, std::size_t longest = 200)
{
    return "<td>" + htmlText(shortened(text, longest)) + "</td>";
}

std::string fieldOf(const Record &r, std::string_view name)
{
    const std::string *value = protocol::findField(r.fields, name);
    return value ? *value : std::string();
}

// The last delist act that left no list naming an approved mod, or nothing while one still
// lists it. The lists it was approved into are its decision's note, "listed in a, b", as
// approve writes it.
const Act *delisting(const Record &r, const std::vector<Act> &delists)
{
    constexpr std::string_view prefix = "listed in ";
    if (r.state != State::Approved || !r.note.starts_with(prefix))
        return nullptr;
    const Act *last = nullptr;
    for (const std::string_view listed :
         protocol::pieces(std::string_view(r.note).substr(prefix.size()), ',')) {
        const std::string list = trim(listed);
        const Act *off = nullptr;
        for (const Act &act : delists) {
            // Acts are oldest first; one before the decision (a listing by hand) does not count.
            if (act.record == r.id && act.detail == list && act.at >= r.decided)
                off = &act;
        }
        if (!off)
            return nullptr;
        if (!last || off->at > last->at)
            last = off;
    }
    return last;
}

std::string decisionsSection(const std::vector<Record> &decisions, const std::vector<Act> &delists)
{
    std::string out = "<section id=\"tarnvale-decisions\">\n"
                      "<h2>Latest decisions on submitted mods</h2>\n";
    if (decisions.empty())
        return out + "<p>No submission has been decided yet.</p>\n</section>\n";
    out += "<table>\n<tr><th>Decided</th><th>Submitted</th><th>Mod</th><th>Maker</th>"
           "<th>Decision</th><th>By</th></tr>\n";
    for (const Record &r : decisions) {
        // A mod taken off its lists since shows that, not an approval that no longer holds.
        const Act *off = delisting(r, delists);
        // The days of "2026-12-12T22:50:25.123Z". A submission decided before the service
        // kept the decision time has an empty cell rather than a guessed day.
        out += "<tr>" + cell((off ? off->at : r.decided).substr(0, 10)) +
               cell(r.received.substr(0, 10)) + cell(fieldOf(r, protocol::field::modname)) +
               cell(fieldOf(r, protocol::field::modmaker));
        if (off)
            out += "<td>Delisted</td>";
        else if (r.state == State::Approved)
            out += "<td>Approved</td>";
        else if (r.note.empty())
            out += "<td>Rejected</td>";
        else
            out += "<td>Rejected: " + htmlText(shortened(r.note, 500)) + "</td>";
        // The moderator as recorded; empty for decisions made before it was kept.
        out += cell(off ? off->moderator : r.moderator, 64) + "</tr>\n";
    }
    return out + "</table>\n</section>\n";
}

// The position of the last "</body>" in any letter case, or npos.
std::size_t bodyEnd(const std::string &page)
{
    const std::string lower = asciiLower(page);
    return lower.rfind("</body>");
}

} // namespace

std::string homePage(const std::optional<std::string> &operatorPage,
                     const std::vector<Record> &decisions, const std::vector<Act> &delists)
{
    const std::string section = decisionsSection(decisions, delists);
    if (!operatorPage)
        return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Tarnvale</title>"
               "</head>\n<body>\n<h1>Tarnvale</h1>\n" +
               section + "</body></html>\n";
    std::string page = *operatorPage;
    const std::size_t end = bodyEnd(page);
    page.insert(end == std::string::npos ? page.size() : end, section);
    return page;
}

} // namespace tarnvale::server
