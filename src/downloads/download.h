#pragma once

#include "core/mod.h"
#include "downloads/resume.h"
#include "downloads/transfer.h"
#include "platform/httprequest.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <array>

// One download of a mod's file, from the request to the kept file, without a window: the body
// is streamed into a temporary file in the download folder, a dropped connection is resumed
// (download/resume.h), what arrived is checked against what the reply announced and what the
// catalogue lists, and the file is kept under the mod's name or discarded. A window only shows
// its signals.
namespace tarnvale::download {

// How a download ended.
struct Outcome {
    enum Kind {
        Kept,        // the file is in place under its name
        CutShort,    // the body ended before the length announced, after the retries
        ErrorPage,   // an error status or "<html>" in the body (not the file the catalogue lists)
        Missing,     // the service has no such file (404)
        Differs,     // not the file the catalogue lists (size or SHA-256)
        TooLong,     // more bytes than the catalogue lists for the file
        Refused,     // a retry's reply that does not continue the file
        FileFailure, // the folder or the file could not be written; `reason` says why
        NetworkFailure, // no reply could be had; `code` is the request's failure code
        NoRoom,         // the folder has less room than the listed size; `room` says how much
        Busy,           // another copy of the program is downloading the same mod into the folder
    };
    Kind kind = Kept;
    qint64 size = 0;      // bytes of the file that arrived
    qint64 expected = -1; // the whole file's announced length; -1 when none
    int status = 0;       // the last reply's status; 0 without one
    int code = 0;         // NetworkFailure: the failure code (platform/failure.h)
    QString reason;       // FileFailure: what failed, with the path and the system's reason
    QString path;         // Kept: where the file is
    qint64 room = -1;     // NoRoom: the bytes free in the folder
    // CutShort and NetworkFailure: the bytes kept for the next Download of the mod to resume
    // (downloads/keptpart.h); 0 when nothing is kept.
    qint64 kept = 0;
};

class Download : public QObject {
    Q_OBJECT
public:
    explicit Download(QObject *parent = nullptr);
    ~Download() override;

    // The waits before the retries of a dropped transfer, from the next start() on (tests
    // shorten them).
    void setRetryWaits(const std::array<int, Resumption::maxRetries> &waitsMs);

    // Abandons a transfer in flight (its temporary file goes) and starts this mod's into
    // `folder`, which is created when missing. A part of the same mod that an earlier download
    // gave up on is resumed by one range with If-Range, when its record is sound and the
    // catalogue still lists the same size and SHA-256; otherwise the file starts over. A mod whose
    // file name cannot be used, or a folder that cannot be written, ends at once in finished() with
    // nothing requested.
    // `saveAs`: the name the file is kept under, when not the mod's own (a second copy, whose
    // name reserveFreeName() made; it goes again if the download ends without the file).
    // `replace`: the user agreed to replace what stood at the name when the download started;
    // otherwise a file that appears there meanwhile is never replaced: targetTaken() asks.
    void start(const Mod &mod, const QString &folder, const QString &saveAs = QString(),
               bool replace = false);
    // What becomes of a download whose name was taken meanwhile (targetTaken()).
    enum class Taken { Replace, KeepBoth, Cancel };
    // Replace and KeepBoth end in finished(); Cancel as cancel() does.
    void saveTaken(Taken choice);
    // Abandons the transfer: no file is left (a part taken up from before goes too), and no
    // signal follows.
    void cancel();

    bool isRunning() const { return m_running; }
    bool isReconnecting() const { return m_reconnecting; }
    // The mod of the transfer, as it was when it started.
    const Mod &mod() const { return m_mod; }
    // Bytes of the file so far, and the whole file's length (-1 while unknown).
    qint64 received() const;
    qint64 total() const;
    // The request object the transfer runs on.
    platform::HttpRequest *request() const { return m_request; }

    // The request's events.
    void socket_HeadReceived(const platform::HttpReply &head);
    void socket_ReceiveProgress(qint64 received, qint64 total, QByteArrayView piece);
    void socket_PageReceived(const platform::HttpReply &reply);
    void socket_Error(int code);

signals:
    // Figures of the whole file, also while the rest of it arrives after a drop.
    void progress(qint64 received, qint64 total);
    // On from a drop until a reply comes again.
    void reconnectingChanged(bool on);
    // The file is whole and checked, but a file appeared at its name while it arrived, which the
    // user has not agreed to replace: the download waits for saveTaken().
    void targetTaken(const QString &path);
    // Exactly once per start() that was not abandoned.
    void finished(const tarnvale::download::Outcome &outcome);

private:
    void abandon();
    void finish();
    void end(Outcome outcome);
    void failWith(Outcome::Kind kind);
    void retryLater();
    void retry();
    void setReconnecting(bool on);
    void dropReservation();
    // Keeps what arrived beside its record, when it can be resumed; the bytes kept, else 0.
    qint64 keepPart();
    // Bytes of this reply's body still to be taken; -1 when unbounded.
    qint64 room() const;

    platform::HttpRequest *m_request;
    Mod m_mod;
    PartFile m_part;
    HtmlSniffer m_sniffer;
    std::array<int, Resumption::maxRetries> m_retryWaits = Resumption::defaultWaitsMs;
    Resumption m_resume;
    QTimer m_retryTimer;
    // After the announced body, the wait for the service's close before the connection is
    // closed from here.
    static constexpr int closeGraceMs = 2000;
    QTimer m_closeTimer;
    bool m_bodyDone = false; // the reply's announced body has all come
    qint64 m_replyEnd = -1;  // where the reply's announced body ends in the file; -1 when open
    int m_status = 0;
    bool m_firstReply = false; // the reply awaited is the first request's
    bool m_running = false;
    bool m_reconnecting = false;
    bool m_replace = false;      // what stands at the name may be replaced
    bool m_awaitingName = false; // targetTaken() is waiting for saveTaken()
    QString m_reserved;          // the name reserved for this download, until it is the file
};

// Reserves the first free "Name (n).ext" in `folder` for a second copy of a file by creating it,
// empty and exclusively, so that two downloads keeping both never choose the same name; the name,
// or empty when none could be created.
QString reserveFreeName(const QString &folder, const QString &name);

} // namespace tarnvale::download

Q_DECLARE_METATYPE(tarnvale::download::Outcome)
