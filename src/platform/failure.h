#pragma once

#include "platform/httprequest.h"

#include <QString>
#include <optional>

// What went wrong with a request, in words a user can act on. The codes are those of the
// request object: the socket's error codes (QAbstractSocket::SocketError, below 100), an HTTP
// status that is not 2xx (100 to 999), and the request object's own codes (1000 and up).
namespace tarnvale::platform {

// The failure a delivered reply stands for: none for a 2xx status; the status itself for any
// other status from 100 to 999; NoReplyError for a connection closed without any reply data;
// UnreadableStatusError for a status line without a usable number.
std::optional<int> replyFailure(const HttpReply &reply);

// The service's address as a user would type it: scheme, host and port of the URL, no path.
QString serviceAddress(const QString &url);

// Two lines: "Error: " and the code in decimal digits, then a sentence naming the service's
// address (scheme, host and port of the URL) and the reason in plain words.
QString failureText(int code, const QString &url);

} // namespace tarnvale::platform
