/*
 * Turns the failure code of a request into a two-line message that a user can act on. replyFailure
 * decides which code, if any, a delivered reply stands for. failureText writes that code in
 * digits, then a sentence chosen by reasonSentence, into which serviceAddress's short form of the
 * URL is put. The sentence depends on the code: a socket error or one of the request's own codes
 * has a sentence of its own. A status from 100 to 999 gets statusReason's words. Any other code
 * gets a generic sentence.
 */
#include "platform/failure.h"

#include "platform/sizes.h"

#include <QAbstractSocket>
#include <QUrl>

namespace tarnvale::platform {

QString serviceAddress(const QString &url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return url;
    return parsed
        .adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                  QUrl::RemoveFragment)
        .toString();
}

namespace {

QString statusReason(int status)
{
    // Known statuses are named exactly; the range checks below catch the rest.
    switch (status) {
    case 400:
        return QStringLiteral("bad request");
    case 401:
        return QStringLiteral("a login is required");
    case 403:
        return QStringLiteral("access forbidden");
    case 404:
        return QStringLiteral("not found");
    case 410:
        return QStringLiteral("gone");
    case 429:
        return QStringLiteral("too many requests");
    case 500:
        return QStringLiteral("the service failed");
    case 502:
        return QStringLiteral("bad gateway");
    case 503:
        return QStringLiteral("the service is unavailable");
    case 504:
        return QStringLiteral("gateway timeout");
    }
    // For example, 418 is not listed and falls into the 400 to 499 range ("the service refused the
    // request"), and 301 is a redirection. A code below 300 or from 600 up gets "not a success".
    if (status >= 300 && status < 400)
        return QStringLiteral("a redirection, which the program does not follow");
    if (status >= 400 && status < 500)
        return QStringLiteral("the service refused the request");
    if (status >= 500 && status < 600)
        return QStringLiteral("the service failed");
    return QStringLiteral("not a success");
}

// The sentence of the second line; %1 stands for the service's address.
QString reasonSentence(int code)
{
    using S = QAbstractSocket::SocketError;
    // Each case is either a socket error code or one of the request's own codes (1000 and up). An
    // HTTP status matches none of them and falls through to the range check after the switch.
    switch (code) {
    case S::UnknownSocketError:
        return QStringLiteral("A network error of an unknown kind stopped the request to %1.");
    case S::ConnectionRefusedError:
        return QStringLiteral(
            "The catalogue service at %1 refused the connection; it may not be running.");
    case S::RemoteHostClosedError:
        return QStringLiteral("The catalogue service at %1 closed the connection early.");
    case S::HostNotFoundError:
        return QStringLiteral("The host of the catalogue service at %1 was not found.");
    case S::SocketAccessError:
        return QStringLiteral("The system did not allow a connection to %1.");
    case S::SocketResourceError:
        return QStringLiteral("The system had no resources left for a connection to %1.");
    case S::SocketTimeoutError:
        return QStringLiteral("The connection to the catalogue service at %1 timed out.");
    case S::DatagramTooLargeError:
        return QStringLiteral("The network could not carry the request to %1: a packet was "
                              "too large.");
    case S::NetworkError:
        return QStringLiteral("The network failed while talking to %1; check the connection.");
    case S::AddressInUseError:
        return QStringLiteral("The local address for a connection to %1 was already in use.");
    case S::SocketAddressNotAvailableError:
        return QStringLiteral("The local address for a connection to %1 is not available.");
    case S::UnsupportedSocketOperationError:
        return QStringLiteral("This system cannot make the kind of connection that %1 needs.");
    case S::UnfinishedSocketOperationError:
        return QStringLiteral("The connection to %1 was still being set up.");
    case S::ProxyAuthenticationRequiredError:
        return QStringLiteral("The proxy on the way to %1 asks for a login.");
    case S::SslHandshakeFailedError:
        return QStringLiteral("The secure connection to %1 could not be set up.");
    case S::ProxyConnectionRefusedError:
        return QStringLiteral("The proxy on the way to %1 refused the connection.");
    case S::ProxyConnectionClosedError:
        return QStringLiteral("The proxy on the way to %1 closed the connection early.");
    case S::ProxyConnectionTimeoutError:
        return QStringLiteral("The proxy on the way to %1 gave no answer in time.");
    case S::ProxyNotFoundError:
        return QStringLiteral("The proxy on the way to %1 was not found.");
    case S::ProxyProtocolError:
        return QStringLiteral("The proxy on the way to %1 answered in a way that was not "
                              "understood.");
    case S::OperationError:
        return QStringLiteral("The connection to %1 was in a state that did not allow the "
                              "request.");
    case S::SslInternalError:
        return QStringLiteral("The secure connection to %1 failed inside the encryption "
                              "library.");
    case S::SslInvalidUserDataError:
        return QStringLiteral("The secure connection to %1 was given invalid data.");
    case S::TemporaryError:
        return QStringLiteral("A temporary network error stopped the request to %1; try again.");
    // The seconds come from the default stall timeout, so this reads "60 s" even when
    // setStallTimeout chose another value. Integer division drops any part of a second.
    case HttpRequest::StalledError:
        return QStringLiteral("The catalogue service at %1 gave no answer for ") +
               QString::number(HttpRequest::defaultStallTimeoutMs / 1000) + QStringLiteral(" s.");
    // sizeText puts the bound in words, from the same constant that the request enforces.
    case HttpRequest::HeaderTooLargeError:
        return QStringLiteral("The catalogue service at %1 sent a reply too large to read: its "
                              "header is over ") +
               sizeText(HttpRequest::maxHeaderBytes) + u'.';
    case HttpRequest::BodyTooLargeError:
        return QStringLiteral("The catalogue service at %1 sent a reply too large to keep: over ") +
               sizeText(HttpRequest::maxKeptBodyBytes) + u'.';
    case HttpRequest::IncompleteHeaderError:
        return QStringLiteral("The catalogue service at %1 closed the connection before its "
                              "reply was complete.");
    case HttpRequest::BadUrlError:
        return QStringLiteral("The address %1 is not an http:// or https:// address that can "
                              "be requested.");
    case HttpRequest::UntrustedCertificateError:
        return QStringLiteral("The certificate of the catalogue service at %1 is not trusted.");
    case HttpRequest::NoReplyError:
        return QStringLiteral("The catalogue service at %1 closed the connection without any "
                              "reply.");
    case HttpRequest::UnreadableStatusError:
        return QStringLiteral("The catalogue service at %1 sent a reply whose status could not "
                              "be read.");
    }
    // For example, 404 gives "The catalogue service at %1 answered with status 404 (not found).";
    // the %1 is filled in by failureText.
    if (code >= 100 && code <= 999)
        return QStringLiteral("The catalogue service at %1 answered with status ") +
               QString::number(code) + QStringLiteral(" (") + statusReason(code) +
               QStringLiteral(").");
    // A code reaches here when it matches no case above and lies outside 100 to 999.
    return QStringLiteral("The request to %1 failed for a reason the program does not know.");
}

} // namespace

// The 2xx test must come before the wider range check, or a success would be reported as a
// failure.
std::optional<int> replyFailure(const HttpReply &reply)
{
    if (reply.status >= 200 && reply.status <= 299)
        return std::nullopt;
    // Status 0 means the status line had no number or no reply arrived at all, so 0 falls through
    // to the two cases below.
    if (reply.status >= 100 && reply.status <= 999)
        return reply.status;
    // No header field and no body byte means the service closed the connection with nothing.
    // Anything received without a readable status is reported as UnreadableStatusError instead.
    if (reply.headers.isEmpty() && reply.bodySize == 0)
        return HttpRequest::NoReplyError;
    return HttpRequest::UnreadableStatusError;
}

QString failureText(int code, const QString &url)
{
    // For BadUrlError the whole address is shown, because its form is the problem. Shortening it
    // to scheme and host could hide what was wrong.
    const QString address = code == HttpRequest::BadUrlError ? url : serviceAddress(url);
    return QStringLiteral("Error: %1\n").arg(code) + reasonSentence(code).arg(address);
}

} // namespace tarnvale::platform
