#pragma once

#include "catalogue.h"
#include "httpserver.h"
#include "service/form.h"
#include "store.h"

#include <cstddef>
#include <string>

namespace tarnvale::server {

// Largest form the request script takes.
inline constexpr std::size_t maxFormBytes = 64 * 1024;

// What the service answers: the catalogue's files by GET and HEAD, and the request script
// that stores reports, bug reports and submissions.
class Handlers {
public:
    // Throws std::runtime_error when the catalogue folder has no "tarnvale" folder.
    Handlers(const Catalogue &catalogue, Store &store);
    ~Handlers();
    Handlers(const Handlers &) = delete;
    Handlers &operator=(const Handlers &) = delete;

    // The reply to one request. Safe to call from several threads at once.
    HttpReply handle(const HttpRequest &request);

private:
    HttpReply serveFile(const HttpRequest &request) const;
    HttpReply serveScriptGet(const HttpRequest &request) const;
    HttpReply handlePost(const HttpRequest &request);
    HttpReply brokenlink(const HttpRequest &request, const protocol::Form &fields);
    HttpReply badmod(const HttpRequest &request, const protocol::Form &fields);
    HttpReply getlisted(const HttpRequest &request, const protocol::Form &fields);
    HttpReply bug(const HttpRequest &request, const protocol::Form &fields);
    // Stores the form, then gives the reply: 500 instead when it could not be stored.
    HttpReply store(const HttpRequest &request, const protocol::Form &fields, HttpReply reply);
    bool isBanned(const std::string &address) const;

    Catalogue m_catalogue;
    Store &m_store;
    int m_rootFd = -1;     // the catalogue folder: only its index.html is served
    int m_tarnvaleFd = -1; // DIR/tarnvale: everything under /tarnvale/
};

} // namespace tarnvale::server
