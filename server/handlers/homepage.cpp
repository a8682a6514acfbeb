#include "handlers/homepage.h"

#include "base/text.h"
#include "protocol/protocol.h"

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

std::string decisionsSection(const std::vector<Record> &decisions)
{
    std::string out = "<section id=\"tarnvale-decisions\">\n"
                      "<h2>Latest decisions on submitted mods</h2>\n";
    if (decisions.empty())
        return out + "<p>No submission has been decided yet.</p>\n</section>\n";
    out += "<table>\n<tr><th>Decided</th><th>Submitted</th><th>Mod</th><th>Maker</th>"
           "<th>Decision</th><th>By</th></tr>\n";
    for (const Record &r : decisions) {
        // The days of "2026-12-12T22:50:25.123Z". A submission decided before the service
        // kept the decision time has an empty cell rather than a guessed day.
        out += "<tr>" + cell(r.decided.substr(0, 10)) + cell(r.received.substr(0, 10)) +
               cell(fieldOf(r, protocol::field::modname)) +
               cell(fieldOf(r, protocol::field::modmaker));
        if (r.state == State::Approved)
            out += "<td>Approved</td>";
        else if (r.note.empty())
            out += "<td>Rejected</td>";
        else
            out += "<td>Rejected: " + htmlText(shortened(r.note, 500)) + "</td>";
        // The moderator as recorded; empty for decisions made before it was kept.
        out += cell(r.moderator, 64) + "</tr>\n";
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
                     const std::vector<Record> &decisions)
{
    const std::string section = decisionsSection(decisions);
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
