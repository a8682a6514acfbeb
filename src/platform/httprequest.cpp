#include "platform/httprequest.h"

#include <QAbstractSocket>
#include <algorithm>
#include <climits>
#include <string_view>

namespace tarnvale::platform {

namespace {

struct Target {
    bool tls = false;
    QByteArray authority; // host, with ":port" only when the URL names one
    QString host;
    quint16 port = 80;
    QByteArray pathAndQuery;
};

bool isUnsafe(unsigned char c)
{
    return c <= 0x20 || c >= 0x7f;
}

QByteArray encodeTarget(const QByteArray &raw)
{
    QByteArray out;
    out.reserve(raw.size());
    for (const char ch : raw) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnsafe(c)) {
            out += '%';
            out += QByteArray::number(c, 16).toUpper().rightJustified(2, '0');
        } else {
            out += ch;
        }
    }
    return out;
}

std::optional<Target> parseUrl(const QString &url)
{
    const QByteArray bytes = url.toUtf8();
    Target t;
    qsizetype rest = 0;
    if (bytes.left(7).toLower() == "http://") {
        rest = 7;
    } else if (bytes.left(8).toLower() == "https://") {
        t.tls = true;
        t.port = 443;
        rest = 8;
    } else {
        return std::nullopt;
    }
    qsizetype end = rest;
    while (end < bytes.size() && bytes[end] != '/' && bytes[end] != '?' && bytes[end] != '#')
        ++end;
    t.authority = bytes.mid(rest, end - rest);
    for (const char c : t.authority) {
        if (isUnsafe(static_cast<unsigned char>(c)) || c == '@')
            return std::nullopt;
    }
    QByteArray host = t.authority;
    qsizetype colon = host.lastIndexOf(':');
    if (host.startsWith('[')) { // an IPv6 literal
        const qsizetype close = host.indexOf(']');
        if (close < 0)
            return std::nullopt;
        colon = host.indexOf(':', close);
    }
    if (colon >= 0) {
        bool ok = false;
        const uint port = host.mid(colon + 1).toUInt(&ok);
        if (!ok || port == 0 || port > 65535)
            return std::nullopt;
        t.port = static_cast<quint16>(port);
        host.truncate(colon);
    }
    if (host.startsWith('[') && host.endsWith(']'))
        host = host.mid(1, host.size() - 2);
    if (host.isEmpty())
        return std::nullopt;
    t.host = QString::fromUtf8(host);
    QByteArray path = bytes.mid(end);
    if (!path.startsWith('/'))
        path.prepend('/');
    t.pathAndQuery = encodeTarget(path);
    return t;
}

// A header field name: one or more of HTTP's token characters.
bool isToken(const QByteArray &name)
{
    static constexpr std::string_view others = "!#$%&'*+-.^_`|~";
    return !name.isEmpty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               others.find(c) != std::string_view::npos;
    });
}

// A value that stays one field: printable ASCII, spaces and tabs.
bool isFieldValue(const QByteArray &value)
{
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

} // namespace

HttpRequest::HttpRequest(QObject *parent) : QObject(parent)
{
    m_stallTimer.setSingleShot(true);
    connect(&m_stallTimer, &QTimer::timeout, this, &HttpRequest::onStalled);
}

HttpRequest::~HttpRequest()
{
    close();
}

QByteArray HttpRequest::requestTarget(const QString &url)
{
    const auto target = parseUrl(url);
    return target ? target->pathAndQuery : QByteArray();
}

QByteArray HttpRequest::buildRequest(const char *method, const QString &url, const QByteArray *form,
                                     const HeaderFields &fields)
{
    const auto target = parseUrl(url);
    if (!target)
        return {};
    QByteArray request = QByteArray(method) + ' ' + target->pathAndQuery + " HTTP/1.0\r\n";
    request += "Host: " + target->authority + "\r\n";
    request += "Accept: */*\r\n";
    request += "Accept-Language: en\r\n";
    for (const auto &[name, value] : fields) {
        if (isToken(name) && isFieldValue(value))
            request += name + ": " + value + "\r\n";
    }
    if (form) {
        request += "Content-type: application/x-www-form-urlencoded\r\n";
        request += "Content-length: " + QByteArray::number(form->size()) + "\r\n";
    }
    request += "\r\n";
    if (form)
        request += *form;
    return request;
}

void HttpRequest::get(const QString &url)
{
    get(url, {});
}

void HttpRequest::get(const QString &url, const HeaderFields &fields)
{
    m_hasForm = false;
    m_form.clear();
    start("GET", url, fields);
}

void HttpRequest::setFormData(const protocol::Form &form)
{
    m_form = QByteArray::fromStdString(protocol::encodeForm(form));
    m_hasForm = true;
}

void HttpRequest::post(const QString &url)
{
    start("POST", url);
}

void HttpRequest::setKeepBody(bool keep)
{
    m_keepBody = keep;
}

void HttpRequest::setStallTimeout(int milliseconds)
{
    m_stallTimeoutMs = milliseconds;
}

void HttpRequest::setMaxKeptBody(qint64 bytes)
{
    m_maxKeptBody = bytes;
}

void HttpRequest::setBodySpace(std::function<std::span<char>()> space)
{
    m_bodySpace = std::move(space);
}

bool HttpRequest::isActive() const
{
    return m_connection != nullptr || m_failurePending;
}

void HttpRequest::close()
{
    m_stallTimer.stop();
    m_connection.reset();
    m_failurePending = false;
    ++m_serial;
    m_reply = HttpReply();
    m_headerBuffer.clear();
    m_headerDone = false;
    m_anyData = false;
}

void HttpRequest::start(const char *method, const QString &url, const HeaderFields &fields)
{
    close();
    const auto target = parseUrl(url);
    m_request = buildRequest(method, url, qstrcmp(method, "POST") == 0 ? &m_form : nullptr, fields);
    m_reply.url = url;
    m_url = url;
    if (!target) {
        // Delivered from the event loop like every other outcome; until then the request is
        // active, and a later start() or close() abandons it.
        m_failurePending = true;
        QMetaObject::invokeMethod(
            this,
            [this, serial = m_serial] {
                if (serial == m_serial && m_failurePending)
                    fail(BadUrlError);
            },
            Qt::QueuedConnection);
        return;
    }
    // The events are a private base: only the request itself hands them out.
    m_connection = std::make_unique<Connection>(target->tls, static_cast<ConnectionEvents *>(this));
    m_connection->connectTo(target->host, target->port);
    m_stallTimer.start(m_stallTimeoutMs);
}

void HttpRequest::connectionReady()
{
    // Sent once the connection (and TLS) is up: an unbuffered socket cannot hold it earlier.
    m_connection->write(m_request);
    m_stallTimer.start(m_stallTimeoutMs);
}

void HttpRequest::connectionReadable()
{
    const quint64 serial = m_serial;
    if (readSome(readsPerEvent) && serial == m_serial)
        endOfReply();
}

bool HttpRequest::readSome(int rounds)
{
    if (!m_readBuffer)
        m_readBuffer = std::make_unique<char[]>(size_t(readBufferBytes));
    const quint64 serial = m_serial;
    for (int round = 0; round < rounds; ++round) {
        if (!m_connection)
            return false;
        char *into = m_readBuffer.get();
        qint64 room = readBufferBytes;
        if (m_headerDone && m_bodySpace) {
            if (const std::span<char> lent = m_bodySpace(); !lent.empty()) {
                // No more than the own buffer's size: the piece is then still in the
                // processor's cache when the receiver writes it out.
                into = lent.data();
                room = qMin(room, qint64(lent.size()));
            }
        }
        const qint64 n = m_connection->read(into, room);
        if (n == 0)
            return false; // nothing more for now
        if (n < 0)
            return true; // closed by the service, or broken after it was made
        takeData(QByteArrayView(into, n));
        if (serial != m_serial)
            return false; // a handler abandoned this request, or started another
    }
    return false;
}

void HttpRequest::takeData(QByteArrayView data)
{
    m_stallTimer.start(m_stallTimeoutMs);
    m_anyData = true;
    if (m_headerDone) {
        takeBody(data);
        return;
    }
    m_headerBuffer += data;
    if (!parseHeader()) {
        if (m_headerBuffer.size() > maxHeaderBytes)
            fail(HeaderTooLargeError);
    }
}

bool HttpRequest::parseHeader()
{
    qsizetype end = m_headerBuffer.indexOf("\r\n\r\n");
    qsizetype bodyStart = end + 4;
    const qsizetype bare = m_headerBuffer.indexOf("\n\n");
    if (bare >= 0 && (end < 0 || bare < end)) {
        end = bare;
        bodyStart = bare + 2;
    }
    if (end < 0 || end > maxHeaderBytes)
        return false;

    const QList<QByteArray> lines = m_headerBuffer.left(end).split('\n');
    // The status is the second word of the status line, when that word is a number.
    const QByteArray word = lines.value(0).simplified().split(' ').value(1);
    bool ok = !word.isEmpty() &&
              std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
    const int status = ok ? word.toInt(&ok) : 0;
    m_reply.status = ok ? status : 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon);
        const QByteArray value = line.mid(colon + 1).trimmed();
        m_reply.headers.append({name, value});
        if (name.trimmed().compare("content-length", Qt::CaseInsensitive) == 0) {
            const qint64 length = value.toLongLong(&ok);
            m_reply.contentLength = ok && length >= 0 ? length : -1;
        }
    }
    m_headerDone = true;
    QByteArray body = m_headerBuffer.mid(bodyStart);
    m_headerBuffer.clear();
    const quint64 serial = m_serial;
    emit headReceived(m_reply);
    if (serial != m_serial)
        return true; // abandoned from the handler
    // Nothing is reserved from the announced length: memory follows the bytes that arrive.
    if (!body.isEmpty())
        takeBody(body);
    return true;
}

void HttpRequest::takeBody(QByteArrayView piece)
{
    m_reply.bodySize += piece.size();
    if (m_keepBody) {
        if (m_reply.bodySize > m_maxKeptBody) {
            fail(BodyTooLargeError);
            return;
        }
        m_reply.body += piece;
    }
    const qint64 total = m_reply.contentLength > 0 ? m_reply.contentLength : 0;
    emit receiveProgress(m_reply.bodySize, total, piece);
}

void HttpRequest::connectionClosed()
{
    if (!m_connection)
        return;
    // Whatever is still buffered belongs to the reply. Its progress handler may abandon this
    // request, or start another one.
    const quint64 serial = m_serial;
    readSome(INT_MAX);
    if (serial == m_serial)
        endOfReply();
}

void HttpRequest::endOfReply()
{
    if (m_anyData && !m_headerDone) {
        fail(IncompleteHeaderError);
        return;
    }
    finish();
}

void HttpRequest::connectionFailed(QAbstractSocket::SocketError code, bool established,
                                   bool certificateRefused)
{
    if (!m_connection)
        return;
    if (code == QAbstractSocket::RemoteHostClosedError)
        return; // the normal end of a reply; connectionClosed follows
    if (!established) {
        // No connection could be made (this includes a failed TLS handshake).
        fail(code == QAbstractSocket::SslHandshakeFailedError && certificateRefused
                 ? int(UntrustedCertificateError)
                 : int(code));
        return;
    }
    // A connection that breaks after it was made ends the reply with what arrived.
    connectionClosed();
}

void HttpRequest::onStalled()
{
    fail(StalledError);
}

void HttpRequest::fail(int code)
{
    close();
    emit error(code);
}

void HttpRequest::finish()
{
    HttpReply reply = std::move(m_reply);
    close();
    emit pageReceived(reply);
}

} // namespace tarnvale::platform
