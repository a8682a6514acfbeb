/*
 * Answers each request to the catalogue service. handle sends POSTs to the request script through
 * handlePost, a GET or HEAD of the script to serveScriptGet, "/" and "/index.html" to
 * serveHomePage and every other GET or HEAD path to serveFile, and turns any exception into a 500
 * logged on stderr. Files are opened relative to two folder descriptors that the constructor opens
 * and the destructor closes. A posted form passes its action's checks, then store, which charges
 * the rate limits in overLimit before the Store writes it. The home page is kept in m_home and
 * made again at most once a second under m_homeMutex.
 */
#include "handlers.h"

#include "clientaddress.h"
#include "homepage.h"
#include "protocol/form.h"
#include "protocol/protocol.h"
#include "protocol/text.h"
#include "protocol/version.h"
#include "text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale::server {

namespace {

namespace action = protocol::action;
namespace field = protocol::field;

// Made on first use from a function-local static, so concurrent first calls still build it once;
// handle compares each request path with it.
const std::string &scriptPath()
{
    static const std::string path = protocol::path(protocol::requestScriptFile);
    return path;
}

// The bug-report page's own fields, beside the version.
constexpr std::string_view summaryField = "summary";
constexpr std::string_view detailsField = "details";
constexpr std::string_view contactField = "contact";

constexpr char textType[] = "text/plain; charset=utf-8";
constexpr char htmlType[] = "text/html; charset=utf-8";

// Picks the type from the text after the last dot, lowercased: "mods/Pack.ZIP" gives "zip" and so
// application/zip, and a name with no dot gives an empty extension and so
// application/octet-stream.
const char *contentType(std::string_view path)
{
    const auto dot = path.rfind('.');
    const std::string ext = dot == std::string_view::npos ? "" : asciiLower(path.substr(dot + 1));
    if (ext == "txt")
        return "text/plain; charset=utf-8";
    if (ext == "html" || ext == "htm")
        return "text/html; charset=utf-8";
    if (ext == "zip")
        return "application/zip";
    if (ext == "png")
        return "image/png";
    if (ext == "jpg" || ext == "jpeg")
        return "image/jpeg";
    return "application/octet-stream";
}

// The title is escaped for both places it appears, but bodyHtml goes in as it is, so callers must
// pass markup that is already escaped.
std::string page(std::string_view title, std::string_view bodyHtml)
{
    std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
    out += htmlEscape(title);
    out += "</title></head>\n<body>\n<h1>";
    out += htmlEscape(title);
    out += "</h1>\n";
    out += bodyHtml;
    out += "\n</body></html>\n";
    return out;
}

HttpReply reply(int status, std::string body, const char *type = textType)
{
    HttpReply r;
    r.status = status;
    r.contentType = type;
    r.body = std::move(body);
    return r;
}

HttpReply notFound()
{
    return reply(404, page("Not Found", "<p>There is no such file in the catalogue.</p>"),
                 htmlType);
}

// The Allow header repeats the same method list as the sentence, as a 405 reply requires.
HttpReply methodNotAllowed(const char *allow)
{
    HttpReply r = reply(405, std::string("This address answers only ") + allow + ".\n");
    r.headers.emplace_back("Allow", allow);
    return r;
}

// The page is built once into a static and returned as a copy. Its hidden action field carries
// action::bug, which handlePost's table maps to bug, and the version box starts out holding
// protocol::version, escaped.
std::string bugReportPage()
{
    auto input = [](std::string_view name, std::string_view size, std::string_view value = {}) {
        std::string out = "<input name=\"" + std::string(name) + "\" size=\"" + std::string(size);
        if (!value.empty())
            out += "\" value=\"" + htmlEscape(value);
        return out + "\">";
    };
    static const std::string html = page(
        "Report a Bug",
        "<p>Tell us what went wrong in Tarnvale: what you did, what you expected and what "
        "happened instead.</p>\n"
        "<form method=\"post\" action=\"" +
            scriptPath() + "\">\n" + "<input type=\"hidden\" name=\"" + std::string(field::action) +
            "\" value=\"" + std::string(action::bug) + "\">\n" + "<p><label>Tarnvale version<br>" +
            input(field::version, "12", protocol::version) + "</label></p>\n" +
            "<p><label>Summary<br>" + input(summaryField, "60") + "</label></p>\n" +
            "<p><label>What happened<br><textarea name=\"" + std::string(detailsField) +
            "\" rows=\"10\" cols=\"60\"></textarea></label></p>\n" +
            "<p><label>Your e-mail address (optional)<br>" + input(contactField, "40") +
            "</label></p>\n" + "<p><input type=\"submit\" value=\"Send Bug Report\"></p>\n" +
            "</form>");
    return html;
}

// A name as the reply repeats it; a long one is shortened at a character boundary.
std::string quoted(const std::string &name)
{
    constexpr std::size_t longest = 120;
    if (name.size() <= longest)
        return "\"" + name + "\"";
    std::size_t cut = longest;
    // A UTF-8 continuation byte has the bit pattern 10xxxxxx. Stepping back over such bytes keeps
    // the cut from splitting a character: if byte 120 is the second byte of a character that
    // starts at 119, cut becomes 119 and 119 bytes are kept.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return "\"" + name.substr(0, cut) + "...\"";
}

} // namespace

// The rate limiters are built first, then the two folders are opened; O_CLOEXEC keeps the
// descriptors from passing to any program this process starts.
Handlers::Handlers(const Catalogue &catalogue, Store &store, const FormLimits &limits)
    : m_catalogue(catalogue), m_store(store), m_reports(limits.reports),
      m_submissions(limits.submissions), m_forms(limits.forms, 1)
{
    m_rootFd = ::open(m_catalogue.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_rootFd >= 0)
        m_tarnvaleFd = ::openat(m_rootFd, std::string(Catalogue::folder()).c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // m_tarnvaleFd is still -1 here when either open failed. The message is built before close
    // because close may change errno.
    if (m_tarnvaleFd < 0) {
        const std::string message = m_catalogue.dir() + " is not a folder: " + std::strerror(errno);
        if (m_rootFd >= 0)
            ::close(m_rootFd);
        throw std::runtime_error(message);
    }
}

// Both descriptors are valid whenever an object exists, since the constructor throws otherwise.
Handlers::~Handlers()
{
    ::close(m_tarnvaleFd);
    ::close(m_rootFd);
}

// The script path is tested first so that its POST is not turned away by the GET-and-HEAD rule
// that covers every other path.
HttpReply Handlers::handle(const HttpRequest &request)
{
    try {
        const bool getOrHead = request.method == "GET" || request.method == "HEAD";
        if (request.path == scriptPath()) {
            if (request.method == "POST")
                return handlePost(request);
            return getOrHead ? serveScriptGet(request) : methodNotAllowed("GET, HEAD, POST");
        }
        if (!getOrHead)
            return methodNotAllowed("GET, HEAD");
        if (request.path == "/" || request.path == "/index.html")
            return serveHomePage();
        return serveFile(request);
    } catch (const std::exception &e) {
        // The method and target come from the client, so they pass through printable before they
        // reach the log.
        std::fprintf(stderr, "tarnvale-server: %s %s failed: %s\n",
                     printable(request.method).c_str(), printable(request.target).c_str(),
                     e.what());
        return reply(500, "The service could not answer this request; please try again.\n");
    }
}

// handle already sends "/index.html" to serveHomePage, so this path reaches here only from
// serveHomePage's too-large case, opened from the catalogue folder. Any other path is opened under
// the tarnvale folder only when servedRelativePath accepts it.
HttpReply Handlers::serveFile(const HttpRequest &request) const
{
    int fd = -1;
    std::string name;
    if (request.path == "/index.html") { // the home page, when it is too large to edit
        name = "index.html";
        fd = openServable(m_rootFd, name);
    } else if (const auto relative = servedRelativePath(request.path)) {
        name = *relative;
        fd = openServable(m_tarnvaleFd, name);
    }
    if (fd < 0)
        return notFound();
    struct stat st {};
    // The descriptor is closed only on this failure path; on success the reply takes it over.
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return notFound();
    }
    HttpReply r;
    r.contentType = contentType(name);
    r.fd = fd; // sent whole (no ranges): the reply is never larger than the file
    r.fileSize = static_cast<std::uint64_t>(st.st_size);
    return r;
}

// The lock is held while the file is read and the database is queried, so requests that arrive
// meanwhile wait and then get the new copy. An empty m_home means no page has been made yet.
HttpReply Handlers::serveHomePage()
{
    std::lock_guard lock(m_homeMutex);
    const auto now = std::chrono::steady_clock::now();
    if (!m_home.empty() && now - m_homeMade < std::chrono::seconds(1))
        return reply(200, m_home, htmlType);
    std::optional<std::string> operatorPage;
    if (const int fd = openServable(m_rootFd, "index.html"); fd >= 0) {
        operatorPage = readAllBounded(fd, homePageLargest);
        // An operator's index.html that readAllBounded will not read whole up to homePageLargest
        // is not wrapped in the home page; serveFile streams it with a request built just for
        // that.
        if (!operatorPage) // larger than a page worth editing: sent as it is
        {
            HttpRequest large;
            large.path = "/index.html";
            return serveFile(large);
        }
    }
    m_home = homePage(operatorPage, m_store.latestDecisions(homePageDecisions));
    // The time taken before the build is the one recorded, so the one-second window is measured
    // from the start of making the page.
    m_homeMade = now;
    return reply(200, m_home, htmlType);
}

// Only the bug-report page is reachable by GET; any other action, or none, gets a 400.
HttpReply Handlers::serveScriptGet(const HttpRequest &request) const
{
    const protocol::Form query = protocol::decodeForm(request.query);
    const std::string *action = protocol::findField(query, field::action);
    if (action && *action == action::bugreport)
        return reply(200, bugReportPage(), htmlType);
    if (!action || action->empty())
        return reply(400, "The request has no \"action\".\n");
    return reply(400, quoted(printable(*action)) + " is not an action of the request script.\n");
}

// The banned list is read anew on every call. A missing or empty file bans nobody; otherwise each
// '|'-separated entry is compared whole with the address, ignoring case.
bool Handlers::isBanned(const std::string &address) const
{
    const auto list = readFile(m_catalogue.file(protocol::bannedFile));
    if (!list || list->empty())
        return false;
    for (const std::string_view entry : protocol::pieces(*list, '|')) {
        if (equalsIgnoreCase(entry, address))
            return true;
    }
    return false;
}

HttpReply Handlers::handlePost(const HttpRequest &request)
{
    const std::string &type = request.contentType;
    // Only the media type before any ';' counts, trimmed and lowercased, so
    // "Application/X-WWW-Form-URLencoded; charset=UTF-8" is taken.
    if (trim(asciiLower(type.substr(0, type.find(';')))) != "application/x-www-form-urlencoded")
        return reply(415, "The request script takes only forms sent as "
                          "application/x-www-form-urlencoded; nothing was stored.\n");
    // The size is checked before the body is decoded, so an oversized form is never parsed.
    if (request.bodyTooLarge || request.body.size() > maxFormBytes)
        return reply(400, "The form is larger than 64 KiB; nothing was stored.\n");

    const protocol::Form fields = protocol::decodeForm(request.body);
    const std::string *action = protocol::findField(fields, field::action);
    if (!action)
        return reply(400, "The form has no \"action\"; nothing was stored.\n");
    using Action = HttpReply (Handlers::*)(const HttpRequest &, const protocol::Form &);
    // Pointers to member functions are constant expressions, so the table can be static constexpr.
    // An action not in it falls through to the 400 below.
    static constexpr std::pair<std::string_view, Action> actions[] = {
        {action::brokenlink, &Handlers::brokenlink},
        {action::badmod, &Handlers::badmod},
        {action::getlisted, &Handlers::getlisted},
        {action::bug, &Handlers::bug},
    };
    for (const auto &[name, handler] : actions) {
        if (*action == name)
            return (this->*handler)(request, fields);
    }
    return reply(400, quoted(printable(*action)) +
                          " is not an action of the request script; nothing was stored.\n");
}

namespace {

// A missing field gives an empty string, so quoted then shows "".
std::string fieldOrEmpty(const protocol::Form &fields, std::string_view name)
{
    const std::string *value = protocol::findField(fields, name);
    return value ? *value : std::string();
}

} // namespace

HttpReply Handlers::brokenlink(const HttpRequest &request, const protocol::Form &fields)
{
    // The thanks are built here but sent only if store writes the form; otherwise store replies in
    // its place.
    return store(request, fields,
                 reply(200, "Thank you: your report of a broken link for " +
                                quoted(fieldOrEmpty(fields, field::mod)) +
                                " has been received.\n"));
}

HttpReply Handlers::badmod(const HttpRequest &request, const protocol::Form &fields)
{
    return store(request, fields,
                 reply(200, "Thank you: your report of " +
                                quoted(fieldOrEmpty(fields, field::mod)) +
                                " as a broken or bad mod has been received.\n"));
}

HttpReply Handlers::getlisted(const HttpRequest &request, const protocol::Form &fields)
{
    // The ban is checked before any field, so a banned address learns nothing about what its form
    // lacked.
    if (isBanned(request.remoteAddress))
        return reply(403, "Your address has been banned from submitting mods; nothing was "
                          "stored.\n");
    // The fields that go into a list entry, with how the answer names them.
    static constexpr std::pair<std::string_view, const char *> listed[] = {
        {field::modname, "mod name"},
        {field::modmaker, "maker's name"},
        {field::map, "map"},
        {field::modlink, "link"}};
    // Fields are checked in the order name, maker, map, link, and the first failure is the one
    // reported; maker and map may be absent but are checked when present.
    for (const auto &[name, words] : listed) {
        const std::string *value = protocol::findField(fields, name);
        const bool required = name == field::modname || name == field::modlink;
        if (required && (!value || value->empty()))
            return reply(400,
                         std::string("The submission has no ") + words + "; nothing was stored.\n");
        if (value) {
            if (const auto problem = listFieldProblem(*value))
                return reply(400, std::string("The ") + words + " cannot be listed: " + *problem +
                                      ". Nothing was stored.\n");
        }
    }
    return store(request, fields,
                 reply(200, "Thank you: " + quoted(*protocol::findField(fields, field::modname)) +
                                " has been received and will be listed once a moderator has "
                                "checked it.\n"));
}

HttpReply Handlers::bug(const HttpRequest &request, const protocol::Form &fields)
{
    const std::string *details = protocol::findField(fields, detailsField);
    // Details made only of spaces, tabs, CRs and LFs count as missing.
    if (!details || details->find_first_not_of(" \t\r\n") == std::string::npos)
        return reply(400,
                     page("Report a Bug", "<p>Please describe the bug; nothing was stored. Go "
                                          "back and fill in \"What happened\".</p>"),
                     htmlType);
    return store(request, fields,
                 reply(200,
                       page("Report a Bug", "<p>Thank you: your bug report has been received.</p>"),
                       htmlType));
}

std::optional<HttpReply> Handlers::overLimit(const HttpRequest &request, const std::string &action)
{
    // Submissions and reports draw on separate per-address buckets, keyed by limitKey. The overall
    // bucket, with its empty key, is tried only when the address's own bucket lets the form
    // through.
    const bool submission = action == action::getlisted;
    const char *what = submission ? "submissions" : "reports";
    int status = 429;
    std::string sentence;
    std::chrono::seconds wait =
        (submission ? m_submissions : m_reports).take(limitKey(request.remoteAddress));
    if (wait.count() > 0) {
        sentence = std::string("Too many ") + what + " from your address; try again in " +
                   waitInWords(wait) + " (this one was not stored).";
    } else if (wait = m_forms.take({}); wait.count() > 0) {
        status = 503;
        sentence = "Too many reports and submissions at the moment; try again in " +
                   waitInWords(wait) + " (this one was not stored).";
    } else {
        return std::nullopt;
    }
    // The client shows the text as it is, in a field three lines high: what happened and when
    // to try again come first. The bug-report form is sent by a web browser, which shows a page.
    HttpReply r =
        action == action::bug
            ? reply(status, page("Report a Bug", "<p>" + htmlEscape(sentence) + "</p>"), htmlType)
            : reply(status, sentence + "\n");
    // Retry-After is in whole seconds, taken from the same wait that the sentence puts into words.
    r.headers.emplace_back("Retry-After", std::to_string(wait.count()));
    return r;
}

HttpReply Handlers::store(const HttpRequest &request, const protocol::Form &fields,
                          HttpReply answer)
{
    // The action is read again from the fields, so overLimit chooses its bucket and reply style
    // from what the form actually says.
    const std::string action = fieldOrEmpty(fields, field::action);
    if (auto refusal = overLimit(request, action))
        return std::move(*refusal);
    try {
        // The write comes only after overLimit has let the form through; if it throws, the error
        // is logged with the action and the prepared answer is dropped in favour of a 500.
        m_store.add(action, request.remoteAddress, fields);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tarnvale-server: storing a %s form failed: %s\n", action.c_str(),
                     e.what());
        return reply(500, "The service could not store this; please try again later.\n");
    }
    return answer;
}

} // namespace tarnvale::server
