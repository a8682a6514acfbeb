/*
 * Serves the catalogue over HTTP with httplib and receives the request script's forms. install
 * sets a pre-routing handler that answers every GET and HEAD itself, with files or the bug-report
 * page, and refuses other methods. Only a POST to the script path reaches the Post route, which
 * reads and checks the body and then calls handlePost. handlePost checks the form by its action,
 * builds the reply and sends it only after Store::add succeeds. Files are opened through two
 * folder descriptors that the constructor opens and the destructor closes, and openBeneath keeps
 * every path inside them.
 */
#include "service.h"

#include "text.h"

#include "service/form.h"
#include "service/protocol.h"
#include "service/text.h"
#include "service/version.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <httplib.h>
#include <linux/openat2.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarnvale::server {

namespace {

namespace action = protocol::action;
namespace field = protocol::field;

// Built once, then used as the exact path match in pre-routing, as the Post route and as the form
// action on the bug-report page.
const std::string scriptPath = protocol::path(protocol::requestScriptFile);
// Files up to this size are read whole; larger ones are streamed.
constexpr off_t wholeFileLimit = 1 << 20;

// Takes the text after the last dot and lowercases it, so "Map.PNG" gives image/png. A name with
// no dot, or a dot only in a folder name ("v1.2/readme"), falls through to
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

// The title is escaped but bodyHtml is inserted as it stands, so callers must pass finished HTML.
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

void setText(httplib::Response &res, int status, const std::string &text)
{
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
}

void setNotFound(httplib::Response &res)
{
    res.status = 404;
    res.set_content(page("Not Found", "<p>There is no such file in the catalogue.</p>"),
                    "text/html; charset=utf-8");
}

// Sets the Allow header to the given method list, as a 405 reply carries it, and repeats the list
// in the text.
void setMethodNotAllowed(httplib::Response &res, const char *allow)
{
    res.set_header("Allow", allow);
    setText(res, 405, std::string("This address answers only ") + allow + ".\n");
}

// Opens a path below a folder, refusing anything that resolves outside it ("..", absolute
// symlinks, symlinks leading up and out).
int openBeneath(int dirFd, const std::string &relative)
{
    // RESOLVE_BENEATH makes the kernel refuse absolute paths, ".." and symlinks that leave dirFd.
    // RESOLVE_NO_MAGICLINKS also refuses /proc-style links.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how);
    // Only ENOSYS (no openat2) goes on to the fallback. Any other failure returns -1 with the
    // kernel's errno.
    if (fd >= 0 || errno != ENOSYS)
        return static_cast<int>(fd);
    // Kernels before 5.6: open, then check where the file really is.
    const int f = ::openat(dirFd, relative.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (f < 0)
        return -1;
    // Reads the /proc/self/fd link to learn the real path of a descriptor. It gives an empty
    // string when the link cannot be read.
    auto where = [](int d) {
        char buf[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(d);
        const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    };
    const std::string base = where(dirFd) + "/";
    const std::string file = where(f);
    // Compares prefixes with a trailing slash, so "/srv/c/tarnvale/a.zip" passes under
    // "/srv/c/tarnvale/" but "/srv/c/tarnvale2/x" does not. A base of just "/" means the folder's
    // path was unknown, and the file is refused.
    if (base.size() <= 1 || file.compare(0, base.size(), base) != 0) {
        ::close(f);
        // EXDEV is the error openat2 gives for a path that leaves the folder, so callers see the
        // same failure either way.
        errno = EXDEV;
        return -1;
    }
    return f;
}

// The part of a /tarnvale/ path below that folder, or nothing when a segment is empty, a
// dot name ("." and ".." among them) or holds a NUL byte.
std::optional<std::string> relativePath(std::string_view path)
{
    // Paths outside the prefix are refused before any segment is looked at.
    if (path.substr(0, protocol::prefix.size()) != protocol::prefix)
        return std::nullopt;
    const std::string_view rest = path.substr(protocol::prefix.size());
    // Each '/'-separated segment must pass isSafePathName, so "prefix/maps/a.zip" gives
    // "maps/a.zip" but "prefix/../x" gives nothing.
    for (const std::string_view segment : protocol::pieces(rest, '/')) {
        if (!isSafePathName(segment))
            return std::nullopt;
    }
    return std::string(rest);
}

// The form posts to scriptPath with the action in a hidden field and the version filled in. Of its
// free-text fields, handlePost checks only "details".
std::string bugReportPage()
{
    return page("Report a Bug",
                "<p>Tell us what went wrong in Tarnvale: what you did, what you expected and "
                "what happened instead.</p>\n"
                "<form method=\"post\" action=\"" +
                    scriptPath + "\">\n<input type=\"hidden\" name=\"" +
                    std::string(field::action) + "\" value=\"" + std::string(action::bug) +
                    "\">\n<p><label>Tarnvale version<br><input name=\"" +
                    std::string(field::version) + "\" size=\"12\" value=\"" +
                    protocol::version + "\"></label></p>\n"
                "<p><label>Summary<br><input name=\"summary\" size=\"60\"></label></p>\n"
                "<p><label>What happened<br><textarea name=\"details\" rows=\"10\" "
                "cols=\"60\"></textarea></label></p>\n"
                "<p><label>Your e-mail address (optional)<br><input name=\"contact\" "
                "size=\"40\"></label></p>\n"
                "<p><input type=\"submit\" value=\"Send Bug Report\"></p>\n"
                "</form>");
}

// A name as the reply repeats it; a long one is shortened at a character boundary.
std::string quoted(const std::string &name)
{
    // A longer name is cut to at most 120 bytes with "..." added.
    constexpr std::size_t longest = 120;
    if (name.size() <= longest)
        return "\"" + name + "\"";
    std::size_t cut = longest;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so that the cut falls on a lead byte. If
    // byte 120 is the second byte of a character that starts at 119, the cut becomes 119 and that
    // character is dropped whole.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return "\"" + name.substr(0, cut) + "...\"";
}

} // namespace

Service::Service(const Catalogue &catalogue, Store &store) : m_catalogue(catalogue), m_store(store)
{
    // If the root cannot be opened, m_tarnvaleFd stays -1, so the single check below covers both
    // failures, with errno from whichever open failed.
    m_rootFd = ::open(m_catalogue.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_rootFd >= 0)
        m_tarnvaleFd = ::openat(m_rootFd, std::string(Catalogue::folder()).c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_tarnvaleFd < 0) {
        const std::string message = m_catalogue.dir() + " is not a folder: " + std::strerror(errno);
        // The destructor does not run when the constructor throws, so the root descriptor is
        // closed here.
        if (m_rootFd >= 0)
            ::close(m_rootFd);
        throw std::runtime_error(message);
    }
}

// A constructed Service always holds both descriptors, so both are closed unconditionally.
Service::~Service()
{
    ::close(m_tarnvaleFd);
    ::close(m_rootFd);
}

void Service::install(httplib::Server &server)
{
    // Forms above the limit are read and dropped by the library (status 413), which the
    // request script turns into its own answer.
    server.set_payload_max_length(maxFormBytes);

    // Runs before any route. It returns Handled for everything except a POST to scriptPath, so no
    // other route is ever reached.
    server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        const bool getOrHead = req.method == "GET" || req.method == "HEAD";
        if (req.path == scriptPath) {
            if (req.method == "POST")
                return httplib::Server::HandlerResponse::Unhandled; // body read by the handler
            if (getOrHead)
                serveScriptGet(req, res);
            else
                setMethodNotAllowed(res, "GET, HEAD, POST");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (getOrHead)
            serveFile(req, res);
        else
            setMethodNotAllowed(res, "GET, HEAD");
        return httplib::Server::HandlerResponse::Handled;
    });

    server.Post(scriptPath, [this](const httplib::Request &req, httplib::Response &res,
                                   const httplib::ContentReader &reader) {
        const std::string type = req.get_header_value("Content-Type");
        std::string body;
        bool tooLarge = false;
        // Past the limit it keeps returning true and discards the data, so the reader drains the
        // whole body while only the flag records the overflow.
        auto receive = [&](const char *data, std::size_t size) {
            if (body.size() + size > maxFormBytes)
                tooLarge = true;
            else
                body.append(data, size);
            return true;
        };
        // The body is always read to its end, so that the reply is not lost to a reset.
        bool read = false;
        // Multipart bodies are drained and thrown away. The content-type check below then answers
        // them with 415.
        if (req.is_multipart_form_data())
            read = reader([](const httplib::MultipartFormData &) { return true; },
                          [](const char *, std::size_t) { return true; });
        else
            read = reader(receive);
        // A failed read with status 413 is the library's payload limit, not a broken request, so
        // it is treated as too large.
        if (!read && res.status == 413)
            tooLarge = true;
        else if (!read)
            return setText(res, 400, "The request could not be read; nothing was stored.\n");

        // Only the media type before ';' counts, trimmed and lowercased:
        // "Application/X-WWW-Form-Urlencoded; charset=UTF-8" passes. The type is checked before
        // the size, so an oversized multipart form gets 415.
        if (trim(asciiLower(type.substr(0, type.find(';')))) != "application/x-www-form-urlencoded")
            return setText(res, 415,
                           "The request script takes only forms sent as "
                           "application/x-www-form-urlencoded; nothing was stored.\n");
        // The text's "64 KiB" matches maxFormBytes (64 * 1024).
        if (tooLarge)
            return setText(res, 400, "The form is larger than 64 KiB; nothing was stored.\n");
        handlePost(req, res, body);
    });

    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &,
                                                                     httplib::Response &res) {
        // Replies that already have a body are left alone. Only empty bodies get these texts or
        // the not-found page.
        if (!res.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        if (res.status == 404)
            setNotFound(res);
        else if (res.status == 413)
            setText(res, 413, "The request is too large.\n");
        else if (res.status == 400)
            setText(res, 400, "The request could not be understood.\n");
        else
            setText(res, res.status, "The request failed (" + std::to_string(res.status) + ").\n");
        return httplib::Server::HandlerResponse::Handled;
    }));

    server.set_exception_handler(
        [](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
            // Any exception from a handler becomes a 500 with a generic text, and the exception's
            // details never reach the client.
            setText(res, 500, "The service could not answer this request; please try again.\n");
        });
}

void Service::serveFile(const httplib::Request &req, httplib::Response &res)
{
    int fd = -1;
    std::string name;
    // Only "/" and "/index.html" reach the root folder. Every other path must lie under the
    // prefix, and anything else gets the same 404 as a missing file.
    if (req.path == "/" || req.path == "/index.html") {
        name = "index.html";
        fd = openBeneath(m_rootFd, name);
    } else if (const auto relative = relativePath(req.path)) {
        name = *relative;
        fd = openBeneath(m_tarnvaleFd, name);
    }
    if (fd < 0)
        return setNotFound(res);

    struct stat st {};
    // fstat checks the descriptor that was actually opened, so folders and devices get a 404 too.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return setNotFound(res);
    }
    res.status = 200;
    const char *type = contentType(name);
    if (st.st_size <= wholeFileLimit) {
        std::string body(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t got = 0;
        // Retries on EINTR and keeps going after short reads. A return of 0 (end of file) or a
        // real error stops the loop.
        while (got < body.size()) {
            const ssize_t n =
                ::pread(fd, body.data() + got, body.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        body.resize(got); // a file cut short while being read is served as it was read
        res.set_content(std::move(body), type);
        return;
    }
    // Streamed; the descriptor is closed when the library releases the provider.
    auto file = std::shared_ptr<int>(new int(fd), [](int *p) {
        ::close(*p);
        delete p;
    });
    res.set_content_provider(
        static_cast<std::size_t>(st.st_size), type,
        [file](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
            // Each call sends at most 64 KiB from the offset asked for. A read error, or a file
            // that shrank (n == 0), returns false and ends the response.
            char buf[65536];
            const std::size_t want = std::min(length, sizeof buf);
            const ssize_t n = ::pread(*file, buf, want, static_cast<off_t>(offset));
            if (n <= 0)
                return false;
            return sink.write(buf, static_cast<std::size_t>(n));
        });
}

void Service::serveScriptGet(const httplib::Request &req, httplib::Response &res)
{
    // Only the bugreport action is answered by GET. An unknown name is passed through printable
    // and shortened by quoted before it is echoed.
    const std::string action = req.get_param_value(std::string(field::action));
    if (action == action::bugreport) {
        res.status = 200;
        res.set_content(bugReportPage(), "text/html; charset=utf-8");
        return;
    }
    if (action.empty())
        return setText(res, 400, "The request has no \"action\".\n");
    setText(res, 400, quoted(printable(action)) + " is not an action of the request script.\n");
}

bool Service::isBanned(const std::string &address) const
{
    // The banned file is read again on every submission, so changes take effect without a restart.
    // A missing or empty file bans no one.
    const auto list = readFile(m_catalogue.file(protocol::bannedFile));
    if (!list || list->empty())
        return false;
    for (const std::string_view entry : protocol::pieces(*list, '|')) {
        // Entries are '|'-separated and must match the whole client address, ignoring case.
        if (equalsIgnoreCase(entry, address))
            return true;
    }
    return false;
}

void Service::handlePost(const httplib::Request &req, httplib::Response &res,
                         const std::string &body)
{
    const protocol::Form fields = protocol::decodeForm(body);
    const std::string *action = protocol::findField(fields, field::action);
    if (!action)
        return setText(res, 400, "The form has no \"action\"; nothing was stored.\n");

    const std::string *modField = protocol::findField(fields, field::mod);
    // A missing mod field is echoed as an empty quoted name ("").
    const std::string mod = modField ? *modField : std::string();
    std::string reply;
    std::string contentType = "text/plain; charset=utf-8";

    if (*action == action::brokenlink) {
        reply =
            "Thank you: your report of a broken link for " + quoted(mod) + " has been received.\n";
    } else if (*action == action::badmod) {
        reply = "Thank you: your report of " + quoted(mod) +
                " as a broken or bad mod has been received.\n";
    } else if (*action == action::getlisted) {
        // Only submissions are checked against the ban list; reports and bug reports are not.
        if (isBanned(req.remote_addr))
            return setText(res, 403,
                           "Your address has been banned from submitting mods; nothing was "
                           "stored.\n");
        // Checked in this order, and the first problem ends the request. The mod name and link
        // must be present and non-empty, while the maker and map are checked only when sent.
        static const std::pair<std::string_view, const char *> listed[] = {
            {field::modname, "mod name"},
            {field::modmaker, "maker's name"},
            {field::map, "map"},
            {field::modlink, "link"}};
        for (const auto &[name, words] : listed) {
            const std::string *value = protocol::findField(fields, name);
            const bool required = name == field::modname || name == field::modlink;
            if (required && (!value || value->empty()))
                return setText(res, 400,
                               std::string("The submission has no ") + words +
                                   "; nothing was stored.\n");
            if (value) {
                if (const auto problem = listFieldProblem(*value))
                    return setText(res, 400,
                                   std::string("The ") + words + " cannot be listed: " + *problem +
                                       ". Nothing was stored.\n");
            }
        }
        // The mod name is surely present here, because the loop above returns when it is missing
        // or empty.
        reply = "Thank you: " + quoted(*protocol::findField(fields, field::modname)) +
                " has been received and will be listed once a moderator has checked it.\n";
    } else if (*action == action::bug) {
        contentType = "text/html; charset=utf-8";
        const std::string *details = protocol::findField(fields, "details");
        // Details that are missing or only spaces, tabs and line breaks (for example "  \n") are
        // refused in HTML, to match the bug-report page.
        if (!details || details->find_first_not_of(" \t\r\n") == std::string::npos) {
            res.status = 400;
            res.set_content(page("Report a Bug", "<p>Please describe the bug; nothing was "
                                                 "stored. Go back and fill in \"What "
                                                 "happened\".</p>"),
                            contentType);
            return;
        }
        reply = page("Report a Bug", "<p>Thank you: your bug report has been received.</p>");
    } else {
        // An unknown action returns before Store::add, so it is never stored.
        return setText(res, 400,
                       quoted(printable(*action)) +
                           " is not an action of the request script; nothing was stored.\n");
    }

    try {
        // The form is stored only after it passes every check, and the reply built above is sent
        // only if the store succeeds. A failure is written to standard error with the action and
        // the exception text, and the client gets a 500.
        m_store.add(*action, req.remote_addr, fields);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tarnvale-server: storing a %s form failed: %s\n", action->c_str(),
                     e.what());
        return setText(res, 500, "The service could not store this; please try again later.\n");
    }
    res.status = 200;
    res.set_content(reply, contentType);
}

} // namespace tarnvale::server
