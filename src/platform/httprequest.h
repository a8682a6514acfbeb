#pragma once

#include "platform/connection.h"
#include "protocol/form.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <span>

namespace tarnvale::platform {

using HeaderFields = QList<QPair<QByteArray, QByteArray>>;

// A whole reply, delivered once the service has closed the connection.
struct HttpReply {
    QString url;               // the address the request was started with
    int status = 0;            // second word of the status line; 0 when not a number or no reply
    HeaderFields headers;      // in the order received
    QByteArray body;           // empty when the request was made with keepBody off
    qint64 bodySize = 0;       // body bytes received, kept or not
    qint64 contentLength = -1; // the Content-Length the reply announced, -1 when none
};

// The project's HTTP/1.0 client: one request at a time over its own connection.
//
// It sends the request line, Host, Accept, Accept-Language and, for a POST, Content-type and
// Content-length; nothing else, unless a GET is given fields of its own (a download that resumes
// asks for the rest of its file with Range and If-Range: the only departure from the service's
// contract, made only by such retries). A reply is complete when the service closes the
// connection.
// Every request that is not abandoned ends in exactly one pageReceived or one error. Starting
// a request, or close(), abandons the one in flight: no event comes from it afterwards.
class HttpRequest : public QObject, private ConnectionEvents {
    Q_OBJECT
public:
    // Failure codes of its own, beside the socket error codes (QAbstractSocket::SocketError).
    enum OwnError {
        StalledError = 1000,              // no byte from the service for stallTimeout
        HeaderTooLargeError = 1001,       // the header block exceeds maxHeaderBytes
        IncompleteHeaderError = 1002,     // the connection ended inside the header block
        BadUrlError = 1003,               // not an http:// or https:// URL with a host
        UntrustedCertificateError = 1004, // the TLS handshake failed on the service's certificate
        // Never raised by error(): what a delivered reply stands for when it has no status
        // (see platform/failure.h).
        NoReplyError = 1005,          // the connection was closed without any reply data
        UnreadableStatusError = 1006, // the status line held no number
        BodyTooLargeError = 1007,     // a kept body grew past maxKeptBodyBytes
    };
    // Listed, so that a test walks every code for its words.
    Q_ENUM(OwnError)
    static constexpr int maxHeaderBytes = 64 * 1024;
    // A body kept in memory (a list, a form's answer) is refused beyond this: a list of four
    // million mods stays below it, and a hostile service cannot fill the memory. A body that is
    // not kept (a download, written to disk) has no such bound.
    static constexpr qint64 maxKeptBodyBytes = 256 * 1024 * 1024;
    static constexpr int defaultStallTimeoutMs = 60 * 1000;
    // The body is read into one buffer of this size that the object keeps for its whole life,
    // so that a download allocates nothing per piece; at most readsPerEvent reads are made per
    // wake-up, so that a fast service cannot keep the event loop from other work.
    static constexpr qsizetype readBufferBytes = 256 * 1024;
    static constexpr int readsPerEvent = 8;

    explicit HttpRequest(QObject *parent = nullptr);
    ~HttpRequest() override;

    void get(const QString &url);
    // A GET with further header fields after the usual ones. A field whose name is not an HTTP
    // token, or whose value holds a control character, is left out: it could end the request's
    // header or add to it.
    void get(const QString &url, const HeaderFields &fields);
    // The address of the request started last, kept after it has ended (for its messages).
    QString url() const { return m_url; }
    // The form goes out with the next post(); a get() drops it.
    void setFormData(const protocol::Form &form);
    void post(const QString &url);
    void close();
    bool isActive() const;

    // Off: the body is handed out only piece by piece through receiveProgress, so that a
    // large download never sits in memory. On by default.
    void setKeepBody(bool keep);
    void setStallTimeout(int milliseconds);
    // Lowers the bound on a kept body (tests use a small one).
    void setMaxKeptBody(qint64 bytes);
    // Where the body is read into, when the receiver keeps its bytes anyway (a download's hash
    // on another thread): each read of the body goes into the room this returns, so that the
    // receiver finds the piece where it would have copied it. An empty room, or none set, means
    // the request's own buffer.
    void setBodySpace(std::function<std::span<char>()> space);

    // The request target as sent: the URL's path and query, unchanged except that spaces,
    // control characters and bytes outside ASCII are percent-encoded, so that a name taken
    // from the catalogue cannot break or add to the request.
    static QByteArray requestTarget(const QString &url);
    // The whole request as it goes on the wire; empty for a URL that cannot be requested.
    static QByteArray buildRequest(const char *method, const QString &url, const QByteArray *form,
                                   const HeaderFields &fields = {});

signals:
    // The reply's status line and header fields have arrived (status, headers and
    // contentLength of `head` are set; no body yet). Comes before the first receiveProgress of
    // the reply; a receiver may abandon the request from here.
    void headReceived(const tarnvale::platform::HttpReply &head);
    void pageReceived(const tarnvale::platform::HttpReply &reply);
    // `piece` shows the request's own read buffer, or the room setBodySpace lent: it is valid
    // only while the signal is being delivered, and a receiver that keeps the bytes copies them.
    void receiveProgress(qint64 received, qint64 total, QByteArrayView piece);
    void error(int code);

private:
    void start(const char *method, const QString &url, const HeaderFields &fields = {});
    void connectionReady() override;
    void connectionReadable() override;
    void connectionClosed() override;
    void connectionFailed(QAbstractSocket::SocketError code, bool established,
                          bool certificateRefused) override;
    // Reads what the connection holds, at most `rounds` times; true when the connection has
    // ended (the service closed it, or it broke after it was made).
    bool readSome(int rounds);
    void takeData(QByteArrayView data);
    void endOfReply();
    void onStalled();
    void fail(int code);
    void finish();
    bool parseHeader();
    void takeBody(QByteArrayView piece);

    std::unique_ptr<Connection> m_connection;
    bool m_failurePending = false; // a failure found at start, delivered from the event loop
    QTimer m_stallTimer;
    int m_stallTimeoutMs = defaultStallTimeoutMs;
    qint64 m_maxKeptBody = maxKeptBodyBytes;
    bool m_keepBody = true;
    bool m_hasForm = false;
    QByteArray m_form;
    QByteArray m_request;
    std::unique_ptr<char[]> m_readBuffer; // readBufferBytes, made on the first read
    std::function<std::span<char>()> m_bodySpace;
    QString m_url;

    // State of the request in flight.
    HttpReply m_reply;
    QByteArray m_headerBuffer;
    bool m_headerDone = false;
    bool m_anyData = false;
    quint64 m_serial = 0; // changes whenever the request in flight is dropped
};

} // namespace tarnvale::platform

Q_DECLARE_METATYPE(tarnvale::platform::HttpReply)
