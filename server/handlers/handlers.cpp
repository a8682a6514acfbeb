#include "handlers/handlers.h"

#include "base/clientaddress.h"
#include "base/text.h"
#include "handlers/homepage.h"
#include "http/ranges.h"
#include "log/messages.h"
#include "protocol/form.h"
#include "protocol/protocol.h"
#include "protocol/text.h"
#include "protocol/version.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <span>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale::server {

namespace {

namespace action = protocol::action;
namespace field = protocol::field;

const std::string &scriptPath()
{
    static const std::string path = protocol::path(protocol::requestScriptFile);
    return path;
}

// The bug-report page's own fields, beside the version.
constexpr std::string_view summaryField = "summary";
constexpr std::string_view detailsField = "details";
constexpr std::string_view contactField = "contact";
// The most bytes each of the bug report's fields may hold.
constexpr std::size_t bugVersionBytes = 64;
constexpr std::size_t bugSummaryBytes = 1024;
constexpr std::size_t bugDetailsBytes = 4096;
constexpr std::size_t bugContactBytes = 256;

// The home page is made again when it is older than this, and its clients wait at most so
// long for the database before they get the last one made.
constexpr auto homePageAge = std::chrono::seconds(1);
constexpr auto homePageWait = std::chrono::seconds(1);

constexpr char htmlType[] = "text/html; charset=utf-8";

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

Response notFound()
{
    return Response::text(404, page("Not Found", "<p>There is no such file in the catalogue.</p>"),
                          htmlType);
}

Response methodNotAllowed(const char *allow)
{
    Response r = Response::text(405, std::string("This address answers only ") + allow + ".\n");
    r.headers.emplace_back("Allow", allow);
    return r;
}

std::string bugReportPage()
{
    // The lengths are the bounds the request script holds each field to (in bytes; a browser
    // counts characters, so a text outside ASCII may still be refused, with a sentence).
    auto input = [](std::string_view name, std::string_view size, std::size_t largest,
                    std::string_view value = {}) {
        std::string out = "<input name=\"" + std::string(name) + "\" size=\"" + std::string(size) +
                          "\" maxlength=\"" + std::to_string(largest);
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
            input(field::version, "12", bugVersionBytes, protocol::version) + "</label></p>\n" +
            "<p><label>Summary<br>" + input(summaryField, "60", bugSummaryBytes) +
            "</label></p>\n" + "<p><label>What happened<br><textarea name=\"" +
            std::string(detailsField) + "\" rows=\"10\" cols=\"60\" maxlength=\"" +
            std::to_string(bugDetailsBytes) + "\"></textarea></label></p>\n" +
            "<p><label>Your e-mail address (optional)<br>" +
            input(contactField, "40", bugContactBytes) + "</label></p>\n" +
            "<p><input type=\"submit\" value=\"Send Bug Report\"></p>\n" + "</form>");
    return html;
}

// A name as the reply repeats it; a long one is shortened at a character boundary.
std::string quoted(const std::string &name)
{
    constexpr std::size_t longest = 120;
    if (name.size() <= longest)
        return "\"" + name + "\"";
    std::size_t cut = longest;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return "\"" + name.substr(0, cut) + "...\"";
}

} // namespace

namespace {

// The fields the request script knows, with the most bytes each may hold: what a form is
// stored with. Unknown fields and repeats of a known one are dropped, so that a 64 KiB form
// of tiny fields stores a few KiB at most; a known field over its bound refuses the form.
struct KnownField {
    std::string_view name;
    std::size_t largest;
    const char *words; // how the answer names it
};

constexpr std::size_t nameBytes = 4096;
constexpr std::size_t linkBytes = 2048;
constexpr std::size_t versionBytes = 64;
constexpr std::size_t tickBytes = 8; // "True" or "False"

constexpr KnownField reportFields[] = {
    {field::version, versionBytes, "version"},
    {field::mod, nameBytes, "mod's name"},
    {field::link, linkBytes, "link"},
};
constexpr KnownField submissionFields[] = {
    {field::version, versionBytes, "version"},
    {field::modname, nameBytes, "mod name"},
    {field::modlink, linkBytes, "link"},
    {field::modmaker, nameBytes, "maker's name"},
    {field::map, nameBytes, "map"},
    {protocol::trialList.key, tickBytes, "Trial box"},
    {protocol::pcList.key, tickBytes, "PC box"},
    {protocol::xboxList.key, tickBytes, "Xbox box"},
    {protocol::halo2List.key, tickBytes, "Halo 2 box"},
    {field::utility, tickBytes, "Utility box"},
};
constexpr KnownField bugFields[] = {
    {field::version, bugVersionBytes, "version"},
    {summaryField, bugSummaryBytes, "summary"},
    {detailsField, bugDetailsBytes, "description"},
    {contactField, bugContactBytes, "e-mail address"},
};

std::span<const KnownField> knownFields(std::string_view action)
{
    if (action == action::brokenlink || action == action::badmod)
        return reportFields;
    if (action == action::getlisted)
        return submissionFields;
    return bugFields;
}

// The form as it will be stored: the first "action" and the first of each known field, in the
// order sent. Nothing, with the refusal in `problem`, when a known field is over its bound.
std::optional<protocol::Form> keptFields(const protocol::Form &form, std::string_view action,
                                         std::string &problem)
{
    const std::span<const KnownField> known = knownFields(action);
    protocol::Form kept;
    bool actionKept = false;
    for (const protocol::FormField &f : form) {
        const std::string &name = f.first;
        const std::string &value = f.second;
        if (name == field::action) {
            if (!actionKept)
                kept.emplace_back(name, value);
            actionKept = true;
            continue;
        }
        const auto it = std::find_if(known.begin(), known.end(),
                                     [&name](const KnownField &k) { return k.name == name; });
        if (it == known.end() || protocol::findField(kept, name))
            continue;
        if (value.size() > it->largest) {
            problem = std::string("The ") + it->words + " is longer than " +
                      std::to_string(it->largest) + " bytes; nothing was stored.";
            return std::nullopt;
        }
        kept.emplace_back(name, value);
    }
    return kept;
}

std::string fieldOrEmpty(const protocol::Form &fields, std::string_view name)
{
    const std::string *value = protocol::findField(fields, name);
    return value ? *value : std::string();
}

// The bug-report form is sent by a web browser, which shows a page; the client shows the
// other answers as they are, in a field three lines high.
Response answerFor(std::string_view action, int status, const std::string &sentence)
{
    if (action == action::bug)
        return Response::text(status, page("Report a Bug", "<p>" + htmlEscape(sentence) + "</p>"),
                              htmlType);
    return Response::text(status, sentence + "\n");
}

// The answer to a form that could not be stored in time.
Response busy(std::string_view action)
{
    Response r = answerFor(action, 503,
                           "The catalogue could not store this in time; please try again in "
                           "a minute (this one was not stored).");
    r.headers.emplace_back("Retry-After", "60");
    return r;
}

// The answer to a form the database refused (a full disk, a read-only file, a database
// server that is down or refuses the service): nothing of it was stored, and the cause is
// likely to pass, so the client is told when to try again, as for a busy one.
Response storeFailed(std::string_view action)
{
    Response r = answerFor(action, 503,
                           "The catalogue could not store this; please try again in a minute "
                           "(this one was not stored).");
    r.headers.emplace_back("Retry-After", "60");
    return r;
}

// The answer to a form whose write was cut off with the database server's connection: it may
// have been committed, so the client is not told that it was not stored.
Response storeUncertain(std::string_view action)
{
    Response r = answerFor(action, 503,
                           "The catalogue lost its database while storing this and cannot tell "
                           "whether it was stored; please try again in a minute.");
    r.headers.emplace_back("Retry-After", "60");
    return r;
}

// What makes two store failures alike in the log: the message with its numbers left out
// (a record's id, a size), so that one cause makes one kind.
std::string failureKind(std::string_view why)
{
    std::string kind;
    for (const char c : why) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit)
            kind += c;
        else if (kind.empty() || kind.back() != '#')
            kind += '#';
    }
    return kind;
}

// What /healthz shows of a store's failure: anybody may ask, so it names the kind of
// failure and not the database (the log has the whole message).
constexpr const char *refusedWrite = "the database refused the last write";
constexpr const char *lateWrite = "the database did not take the last write in time";

} // namespace

Handlers::Handlers(const Catalogue &catalogue, Store &store, const FormLimits &limits,
                   unsigned storeWorkers, Metrics *metrics, const AddressRanges &metricsFrom)
    : m_catalogue(catalogue), m_store(store), m_reports(limits.reports),
      m_submissions(limits.submissions), m_forms(limits.forms), m_root(m_catalogue.root()),
      m_served(m_catalogue.dir()), m_metrics(metrics), m_metricsFrom(metricsFrom),
      // The service wrote to its database as it started.
      m_lastStored(std::chrono::steady_clock::now()),
      // As many forms may wait as connections are open at most by default; each waits five
      // seconds at most.
      m_queue(storeWorkers, 1024, storeBound)
{
    m_watcher = std::thread([this] { watch(); });
}

Handlers::~Handlers()
{
    stopWatching();
    m_queue.stop(std::chrono::hours(24));
}

bool Handlers::stop(std::chrono::milliseconds wait)
{
    stopWatching();
    return m_queue.stop(wait);
}

void Handlers::stopWatching()
{
    {
        std::lock_guard lock(m_healthMutex);
        m_watching = false;
    }
    m_watchWake.notify_all();
    if (m_watcher.joinable())
        m_watcher.join();
}

Answer Handlers::handle(const Request &request)
{
    try {
        const bool getOrHead = request.method == "GET" || request.method == "HEAD";
        if (request.path == scriptPath()) {
            if (request.method == "POST")
                return handlePost(request);
            if (getOrHead)
                return serveScriptGet(request);
            return methodNotAllowed("GET, HEAD, POST");
        }
        if (!getOrHead)
            return methodNotAllowed("GET, HEAD");
        if (request.path == "/healthz")
            return serveHealth();
        if (request.path == "/metrics")
            return serveMetrics(request);
        if (request.path == "/" || request.path == "/index.html")
            return serveHomePage(request);
        return serveFile(request);
    } catch (const std::exception &e) {
        logMessage(Level::error, printable(request.method) + " " + printable(request.target) +
                                     " failed: " + printable(e.what()));
        return Response::text(500,
                              "The service could not answer this request; please try again.\n");
    }
}

Response Handlers::serveFile(const Request &request) const
{
    Fd fd;
    std::string name;
    if (request.path == "/index.html") { // the home page, when it is too large to edit
        name = "index.html";
        fd = openServable(m_root.fd(), name);
    } else if (const auto relative = servedRelativePath(request.path)) {
        name = *relative;
        fd = openServable(m_served.fd(), name);
    }
    return fileReply(request, std::move(fd), name);
}

Response Handlers::fileReply(const Request &request, Fd fd, std::string_view name)
{
    if (!fd)
        return notFound();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return notFound();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const FileValidators validators = validatorsOf(st);
    // One range at most, and only for GET: a client resuming a download asks for the rest of
    // its file, with If-Range so that a file replaced meanwhile comes whole again.
    RangeChoice choice;
    if (request.method == "GET" && request.range &&
        (!request.ifRange || ifRangeMatches(*request.ifRange, validators)))
        choice = chooseRange(*request.range, size);
    Response r;
    if (choice.kind == RangeChoice::Kind::unsatisfiable) {
        r = Response::text(416, "The range asked for lies past the end of the file.\n");
    } else {
        r.contentType = contentType(name);
        r.file = std::move(fd); // the reply is never larger than the file
        r.fileSize = size;
        if (choice.kind == RangeChoice::Kind::part) {
            r.status = 206;
            r.fileOffset = choice.first;
            r.fileSize = choice.length;
        }
    }
    if (choice.kind != RangeChoice::Kind::whole)
        r.headers.emplace_back("Content-Range", contentRange(choice, size));
    r.headers.emplace_back("Accept-Ranges", "bytes");
    r.headers.emplace_back("Last-Modified", validators.lastModified);
    r.headers.emplace_back("ETag", validators.etag);
    return r;
}

Answer Handlers::serveHomePage(const Request &request)
{
    if (Fd fd = openServable(m_root.fd(), "index.html")) {
        // Larger than a page worth editing: sent as it is.
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && st.st_size > off_t(homePageLargest))
            return fileReply(request, std::move(fd), "index.html");
    }
    {
        std::lock_guard lock(m_homeMutex);
        if (!m_home.empty() && std::chrono::steady_clock::now() - m_homeMade < homePageAge)
            return Response::text(200, m_home, htmlType);
    }
    // Made again on a store thread; this request and those that come meanwhile wait for it,
    // and get the last page made when the database does not answer in time.
    return DeferredResponse{[this](std::function<void(Response)> answer) {
        bool start = false;
        {
            std::lock_guard lock(m_homeMutex);
            m_homeWaiting.push_back(std::move(answer));
            start = !std::exchange(m_homeMaking, true);
        }
        if (start && !m_queue.submit({[this](StoreQueue::Clock::time_point deadline) {
                                          remakeHomePage(std::min(
                                              deadline, StoreQueue::Clock::now() + homePageWait));
                                      },
                                      [this] { answerHomePage(); }}))
            answerHomePage();
    }};
}

void Handlers::remakeHomePage(std::chrono::steady_clock::time_point deadline)
{
    try {
        std::optional<std::string> operatorPage;
        if (const Fd fd = openServable(m_root.fd(), "index.html"))
            operatorPage = readAllBounded(fd, homePageLargest);
        const std::vector<Record> decisions = m_store.latestDecisions(homePageDecisions, deadline);
        std::string page = homePage(operatorPage, decisions, m_store.acts("delist", deadline));
        std::lock_guard lock(m_homeMutex);
        m_home = std::move(page);
        m_homeMade = std::chrono::steady_clock::now();
    } catch (const StoreBusy &) {
        // The last page made will do.
    } catch (const std::exception &e) {
        logMessage(Level::error,
                   std::string("making the home page failed: ") + printable(e.what()));
    }
    answerHomePage();
}

void Handlers::answerHomePage()
{
    std::vector<std::function<void(Response)>> waiting;
    std::string page;
    {
        std::lock_guard lock(m_homeMutex);
        m_homeMaking = false;
        waiting.swap(m_homeWaiting);
        page = m_home;
    }
    for (auto &answer : waiting)
        answer(page.empty()
                   ? Response::text(503, "The service is busy; please try again in a minute.\n")
                   : Response::text(200, page, htmlType));
}

Response Handlers::serveHealth()
{
    const std::optional<Problem> problem = unhealthy(std::chrono::steady_clock::now());
    Response r = problem ? Response::text(503, problem->shown + "\n") : Response::text(200, "ok\n");
    // Load balancers and monitors ask often: their lines go into the access log at most once
    // a minute while the answer stays the same.
    r.quietLog = true;
    return r;
}

std::optional<Handlers::Problem> Handlers::unhealthy(std::chrono::steady_clock::time_point now)
{
    std::lock_guard lock(m_healthMutex);
    if (m_listsProblem)
        return m_listsProblem;
    if (m_writeProblem)
        return m_writeProblem;
    // Neither a form nor the heartbeat committed in time, and none has failed yet: a write
    // hangs (a disk or a database server that does not answer).
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - m_lastStored);
    if (age >= storedWithin)
        return Problem{"nothing has been stored in the last " +
                           std::to_string(storedWithin.count()) + " seconds",
                       "nothing has been stored for " + std::to_string(age.count()) +
                           " seconds: a write to the database has not finished"};
    return std::nullopt;
}

void Handlers::wrote(const std::optional<Problem> &failure)
{
    std::lock_guard lock(m_healthMutex);
    m_writeProblem = failure;
    if (!failure)
        m_lastStored = std::chrono::steady_clock::now();
}

void Handlers::formFailed(const std::string &action, const std::string &why, bool inTime)
{
    if (m_metrics)
        m_metrics->countStoreFailure(false);
    wrote(Problem{inTime ? refusedWrite : lateWrite, why});
    if (inTime) {
        for (const std::string &line : m_failures.occurred(failureKind(why),
                                                           "storing a " + printable(action) +
                                                               " form failed: " + printable(why),
                                                           std::chrono::steady_clock::now()))
            logMessage(Level::error, line);
    }
}

void Handlers::beat()
{
    StoreQueue::Job job;
    job.run = [this](StoreQueue::Clock::time_point deadline) {
        std::optional<Problem> failure;
        try {
            m_store.heartbeat(std::min(deadline, StoreQueue::Clock::now() + healthBound));
        } catch (const StoreBusy &e) {
            failure = Problem{lateWrite, std::string("writing the heartbeat: ") + e.what()};
        } catch (const std::exception &e) {
            failure = Problem{refusedWrite, std::string("writing the heartbeat: ") + e.what()};
        }
        if (failure && m_metrics)
            m_metrics->countStoreFailure(true);
        wrote(failure);
        std::lock_guard lock(m_healthMutex);
        m_beating = false;
    };
    // Its turn did not come: every store thread is held (by a database that does not answer).
    job.expire = [this] {
        std::lock_guard lock(m_healthMutex);
        m_beating = false;
    };
    if (!m_queue.submit(std::move(job))) {
        std::lock_guard lock(m_healthMutex);
        m_beating = false;
    }
}

std::optional<Handlers::Problem> Handlers::listsProblem() const
{
    static constexpr std::string_view lists[] = {protocol::trialList.file, protocol::pcList.file,
                                                 protocol::xboxList.file,  protocol::halo2List.file,
                                                 protocol::utilitiesFile,  protocol::bannedFile,
                                                 protocol::mapsFile};
    for (const std::string_view list : lists) {
        const std::string name(list);
        // A list the catalogue does not publish is not missed; one that is there must read.
        errno = 0;
        const Fd fd = openServable(m_served.fd(), name);
        char byte = 0;
        if (fd && ::pread(fd.get(), &byte, 1, 0) >= 0)
            continue;
        const int error = errno;
        if (!fd && error == ENOENT)
            continue;
        return Problem{"a list of the catalogue cannot be read",
                       "the list " + name + " cannot be read: " +
                           (error ? std::strerror(error) : "it is not a regular file")};
    }
    return std::nullopt;
}

void Handlers::watch()
{
    constexpr auto tick = std::chrono::milliseconds(250);
    std::optional<std::string> said; // the unhealthy state last said, nothing while healthy
    auto listsRead = std::chrono::steady_clock::time_point{};
    auto beaten = std::chrono::steady_clock::time_point{}; // at most one heartbeat a second
    std::unique_lock lock(m_healthMutex);
    while (!m_watchWake.wait_for(lock, tick, [this] { return !m_watching; })) {
        const auto now = std::chrono::steady_clock::now();
        const bool beatNow =
            !m_beating && now - m_lastStored >= heartbeatAfter && now - beaten >= heartbeatAfter;
        if (beatNow) {
            m_beating = true;
            beaten = now;
        }
        lock.unlock();
        if (beatNow)
            beat();
        if (now - listsRead >= std::chrono::seconds(1)) {
            listsRead = now;
            const std::optional<Problem> lists = listsProblem();
            std::lock_guard listsLock(m_healthMutex);
            m_listsProblem = lists;
        }
        for (const std::string &line : m_failures.due(now))
            logMessage(Level::error, line);
        // Said when it changes, not at every check.
        const std::optional<Problem> problem = unhealthy(now);
        if (problem && said != problem->shown)
            logMessage(Level::warning, "health check: " + printable(problem->detail));
        else if (!problem && said)
            logMessage(Level::notice, "health check: forms are stored again");
        said = problem ? std::optional(problem->shown) : std::nullopt;
        lock.lock();
    }
    lock.unlock();
    // A recovery since the last tick, and what went unsaid, are said as the service stops.
    if (said && !unhealthy(std::chrono::steady_clock::now()))
        logMessage(Level::notice, "health check: forms are stored again");
    for (const std::string &line : m_failures.due(std::chrono::steady_clock::time_point::max()))
        logMessage(Level::error, line);
}

Response Handlers::serveMetrics(const Request &request) const
{
    if (!m_metrics)
        return notFound();
    // The client as the limits know it: through a trusted proxy, the one it names, so that a
    // proxy passing on every path does not open the page to everybody.
    if (!m_metricsFrom.contains(request.remoteAddress))
        return Response::text(403, "The metrics are served only to the addresses given to "
                                   "--metrics-from.\n");
    return Response::text(200,
                          m_metrics->text({{"reports", m_reports.size()},
                                           {"submissions", m_submissions.size()},
                                           {"networks", m_forms.size()}}),
                          "text/plain; version=0.0.4; charset=utf-8");
}

Response Handlers::serveScriptGet(const Request &request) const
{
    const protocol::Form query = protocol::decodeForm(request.query);
    const std::string *action = protocol::findField(query, field::action);
    if (action && *action == action::bugreport)
        return Response::text(200, bugReportPage(), htmlType);
    if (!action || action->empty())
        return Response::text(400, "The request has no \"action\".\n");
    return Response::text(400, quoted(printable(*action)) +
                                   " is not an action of the request script.\n");
}

bool Handlers::isBanned(const std::string &address) const
{
    const auto list = readFile(m_catalogue.file(protocol::bannedFile));
    return list && isBannedBy(*list, address);
}

Answer Handlers::handlePost(const Request &request)
{
    const std::string &type = request.contentType;
    if (trim(asciiLower(type.substr(0, type.find(';')))) != "application/x-www-form-urlencoded")
        return Response::text(415, "The request script takes only forms sent as "
                                   "application/x-www-form-urlencoded; nothing was stored.\n");
    if (request.bodyTooLarge || request.body.size() > maxFormBytes)
        return Response::text(400, "The form is larger than 64 KiB; nothing was stored.\n");

    const protocol::Form form = protocol::decodeForm(request.body);
    const std::string *found = protocol::findField(form, field::action);
    if (!found)
        return Response::text(400, "The form has no \"action\"; nothing was stored.\n");
    const std::string action = *found;
    if (std::find(action::posted.begin(), action::posted.end(), action) == action::posted.end())
        return Response::text(400,
                              quoted(printable(action)) +
                                  " is not an action of the request script; nothing was stored.\n");

    // A banned address sends nothing that is stored, whatever the form.
    if (isBanned(request.remoteAddress)) {
        const char *what = action == action::getlisted ? "submitting mods"
                           : action == action::bug     ? "sending bug reports"
                                                       : "sending reports";
        return answerFor(action, 403,
                         std::string("Your address has been banned from ") + what +
                             "; nothing was stored.");
    }
    std::string problem;
    std::optional<protocol::Form> fields = keptFields(form, action, problem);
    if (!fields)
        return answerFor(action, 400, problem);

    if (action == action::brokenlink) {
        return store(request, std::move(*fields),
                     Response::text(200, "Thank you: your report of a broken link for " +
                                             quoted(fieldOrEmpty(*fields, field::mod)) +
                                             " has been received.\n"));
    }
    if (action == action::badmod) {
        return store(request, std::move(*fields),
                     Response::text(200, "Thank you: your report of " +
                                             quoted(fieldOrEmpty(*fields, field::mod)) +
                                             " as a broken or bad mod has been received.\n"));
    }
    if (action == action::bug) {
        const std::string *details = protocol::findField(*fields, detailsField);
        if (!details || details->find_first_not_of(" \t\r\n") == std::string::npos)
            return Response::text(400,
                                  page("Report a Bug",
                                       "<p>Please describe the bug; nothing was stored. "
                                       "Go back and fill in \"What happened\".</p>"),
                                  htmlType);
        return store(request, std::move(*fields),
                     Response::text(200,
                                    page("Report a Bug",
                                         "<p>Thank you: your bug report has been received.</p>"),
                                    htmlType));
    }
    // A submission: the fields that go into a list entry, with how the answer names them.
    static constexpr std::pair<std::string_view, const char *> listed[] = {
        {field::modname, "mod name"},
        {field::modmaker, "maker's name"},
        {field::map, "map"},
        {field::modlink, "link"}};
    for (const auto &[name, words] : listed) {
        const std::string *value = protocol::findField(*fields, name);
        const bool required = name == field::modname || name == field::modlink;
        if (required && (!value || value->empty()))
            return Response::text(400, std::string("The submission has no ") + words +
                                           "; nothing was stored.\n");
        if (value) {
            if (const auto listProblem = listFieldProblem(*value))
                return Response::text(400, std::string("The ") + words + " cannot be listed: " +
                                               *listProblem + ". Nothing was stored.\n");
        }
    }
    const std::string thanks = "Thank you: " + quoted(fieldOrEmpty(*fields, field::modname)) +
                               " has been received and will be listed once a moderator has "
                               "checked it.\n";
    return store(request, std::move(*fields), Response::text(200, thanks));
}

std::variant<Handlers::Tokens, Response> Handlers::takeTokens(const Request &request,
                                                              const std::string &action)
{
    const bool submission = action == action::getlisted;
    Tokens tokens;
    tokens.client = submission ? &m_submissions : &m_reports;
    tokens.clientKey = limitKey(request.remoteAddress);
    tokens.networkKey = networkKey(request.remoteAddress, 24, 48);
    int status = 429;
    std::string sentence;
    std::chrono::seconds wait = tokens.client->take(tokens.clientKey);
    if (wait.count() > 0) {
        sentence = std::string("Too many ") + (submission ? "submissions" : "reports") +
                   " from your address; try again in " + waitInWords(wait) +
                   " (this one was not stored).";
    } else if (wait = m_forms.take(tokens.networkKey); wait.count() > 0) {
        // Refused after all: the client's own bucket gets its token back.
        tokens.client->refund(tokens.clientKey);
        status = 503;
        sentence = "Too many reports and submissions from your network at the moment; try "
                   "again in " +
                   waitInWords(wait) + " (this one was not stored).";
    } else {
        return tokens;
    }
    Response r = answerFor(action, status, sentence);
    r.headers.emplace_back("Retry-After", std::to_string(wait.count()));
    return r;
}

void Handlers::refund(const Tokens &tokens)
{
    tokens.client->refund(tokens.clientKey);
    m_forms.refund(tokens.networkKey);
}

Answer Handlers::store(const Request &request, protocol::Form fields, Response answer)
{
    const std::string action = fieldOrEmpty(fields, field::action);
    auto taken = takeTokens(request, action);
    if (auto *refusal = std::get_if<Response>(&taken))
        return std::move(*refusal);
    // Shared by the job's two ends, one of which runs.
    struct Form {
        std::string action;
        std::string client;
        protocol::Form fields;
        Response answer;
        Tokens tokens;
    };
    auto form = std::make_shared<Form>(Form{action, request.remoteAddress, std::move(fields),
                                            std::move(answer), std::get<Tokens>(taken)});
    return DeferredResponse{[this, form](const std::function<void(Response)> &reply) {
        StoreQueue::Job job;
        job.run = [this, form, reply](StoreQueue::Clock::time_point deadline) {
            const auto began = Metrics::Clock::now();
            try {
                m_store.add(form->action, form->client, form->fields, deadline);
                if (m_metrics) {
                    m_metrics->observeStore(Metrics::Clock::now() - began);
                    m_metrics->countStored(form->action);
                }
            } catch (const StoreBusy &e) {
                formFailed(form->action, e.what(), false);
                refund(form->tokens);
                reply(busy(form->action));
                return;
            } catch (const StoreUncertain &e) {
                formFailed(form->action, e.what(), true);
                reply(storeUncertain(form->action)); // its tokens are spent: it may be stored
                return;
            } catch (const std::exception &e) {
                formFailed(form->action, e.what(), true);
                refund(form->tokens);
                reply(storeFailed(form->action));
                return;
            }
            wrote(std::nullopt);
            // Committed after its client was to be answered (a disk that hung in the commit,
            // where no store can take a write back): stored, and answered now, though its
            // client may have given up waiting. Said, so that it is never silent.
            if (const auto now = StoreQueue::Clock::now(); now > deadline) {
                const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(
                    now - deadline + m_queue.bound());
                for (const std::string &line : m_failures.occurred(
                         "stored late",
                         "a " + printable(form->action) + " form was stored " +
                             std::to_string(late.count()) + " ms after it arrived, past the " +
                             std::to_string(storeBound.count()) +
                             " seconds its client was promised: it was answered then, and its "
                             "client may have given up waiting (stored, maybe unanswered)",
                         now))
                    logMessage(Level::warning, line);
            }
            reply(std::move(form->answer));
        };
        job.expire = [this, form, reply] {
            refund(form->tokens);
            reply(busy(form->action));
        };
        if (!m_queue.submit(std::move(job))) {
            refund(form->tokens);
            reply(busy(form->action));
        }
    }};
}

} // namespace tarnvale::server
