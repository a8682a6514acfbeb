#include "downloads/download.h"

#include "downloads/keptpart.h"
#include "platform/failure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaType>
#include <utility>

namespace tarnvale::download {

namespace {
bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}
} // namespace

Download::Download(QObject *parent) : QObject(parent), m_request(new platform::HttpRequest(this))
{
    qRegisterMetaType<Outcome>();
    m_request->setObjectName(QStringLiteral("socket"));
    m_request->setKeepBody(false); // the body comes piece by piece and goes straight to disk
    // A hashed body is received straight into the hash's chunks: no copy on its way there.
    m_request->setBodySpace([this] { return m_part.space(); });
    connect(m_request, &platform::HttpRequest::headReceived, this, &Download::socket_HeadReceived);
    connect(m_request, &platform::HttpRequest::receiveProgress, this,
            &Download::socket_ReceiveProgress);
    connect(m_request, &platform::HttpRequest::pageReceived, this, &Download::socket_PageReceived);
    connect(m_request, &platform::HttpRequest::error, this, &Download::socket_Error);
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &Download::retry);
    m_closeTimer.setSingleShot(true);
    connect(&m_closeTimer, &QTimer::timeout, this, [this] {
        m_request->close();
        finish();
    });
}

Download::~Download()
{
    abandon();
}

void Download::setRetryWaits(const std::array<int, Resumption::maxRetries> &waitsMs)
{
    m_retryWaits = waitsMs;
}

qint64 Download::received() const
{
    return m_part.written();
}

qint64 Download::total() const
{
    if (m_resume.total() >= 0)
        return m_resume.total();
    return m_replyEnd;
}

QString reserveFreeName(const QString &folder, const QString &name)
{
    // Another download may take the name found free before it is created: the next one, then.
    for (int tries = 0; tries < 100; ++tries) {
        QString candidate = freeName(folder, name);
        QFile file(folder + u'/' + candidate);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return candidate;
        if (!QFileInfo(file.fileName()).exists() && !QFileInfo(file.fileName()).isSymLink())
            return {}; // the folder cannot take it at all
    }
    return {};
}

void Download::abandon()
{
    m_running = false;
    m_awaitingName = false;
    dropReservation();
    m_bodyDone = false;
    m_closeTimer.stop();
    m_retryTimer.stop();
    m_request->close();
    m_part.discard();
    m_sniffer.reset();
}

void Download::dropReservation()
{
    // Still the empty file reserveFreeName() made: nothing of the download is in it.
    const QFileInfo reserved(std::exchange(m_reserved, QString()));
    if (!reserved.filePath().isEmpty() && reserved.isFile() && !reserved.isSymLink() &&
        reserved.size() == 0)
        QFile::remove(reserved.filePath());
}

void Download::start(const Mod &mod, const QString &folder, const QString &saveAs, bool replace)
{
    abandon();
    m_replace = replace || !saveAs.isEmpty();
    if (!saveAs.isEmpty())
        m_reserved = folder + u'/' + saveAs;
    setReconnecting(false);
    m_mod = mod;
    m_resume = Resumption(m_retryWaits);
    m_replyEnd = -1;
    m_status = 0;
    m_firstReply = true;
    m_running = true;
    const QString name = saveAs.isEmpty() ? m_mod.file : saveAs;
    if (!isSafeFileName(m_mod.file) || !isSafeFileName(name)) {
        Outcome outcome;
        outcome.kind = Outcome::FileFailure;
        outcome.reason = QStringLiteral("The file name \"%1\" given by the catalogue cannot be "
                                        "saved in the download folder.")
                             .arg(m_mod.file);
        end(outcome);
        return;
    }
    // A listed size that does not fit is refused before anything is asked or written.
    if (m_mod.check) {
        const qint64 room = freeSpace(folder);
        if (room >= 0 && quint64(room) < m_mod.check->size) {
            Outcome outcome;
            outcome.kind = Outcome::NoRoom;
            outcome.room = room;
            end(outcome);
            return;
        }
    }
    const QString url = m_mod.downloadUrl();
    const bool checked = m_mod.check.has_value();
    // Hashed only when there is something to compare the hash with.
    if (!m_part.open(folder, name, partTag(url), checked)) {
        failWith(m_part.busy() ? Outcome::Busy : Outcome::FileFailure);
        return;
    }
    platform::HeaderFields fields; // the request as the service's contract has it
    if (m_part.existing()) {
        // A part an earlier download kept: resumed only when its record vouches for exactly
        // this file of this mod, as the catalogue lists it now.
        const std::optional<KeptPart> kept = takeKeptPart(m_part.partPath());
        if (kept && kept->url == url.toUtf8() && kept->check == m_mod.check &&
            m_part.resumeAt(kept->length)) {
            fields = m_resume.resumeFrom(kept->length, kept->total, kept->validator, checked);
        } else if (!m_part.restart()) {
            failWith(Outcome::FileFailure);
            return;
        }
    }
    m_request->get(url, fields);
}

void Download::cancel()
{
    abandon();
    setReconnecting(false);
}

qint64 Download::room() const
{
    qint64 room = m_replyEnd >= 0 ? m_replyEnd - m_part.written() : -1;
    // Never more than the catalogue lists, so that one byte over is seen as soon as it comes.
    if (m_mod.check) {
        const qint64 listed = qint64(m_mod.check->size) + 1 - m_part.written();
        room = room < 0 ? listed : qMin(room, listed);
    }
    return room;
}

void Download::socket_HeadReceived(const platform::HttpReply &head)
{
    if (!m_running)
        return;
    m_status = head.status;
    if (std::exchange(m_firstReply, false) && head.status == 404) {
        // The catalogue lists a file the service does not have: its error page is not read.
        failWith(Outcome::Missing);
        return;
    }
    switch (m_resume.head(head, m_part.written())) {
    case Resumption::Take::Restart:
        // A reply from the file's start, after a drop: what came before goes.
        if (m_part.written() > 0 && !m_part.restart()) {
            failWith(Outcome::FileFailure);
            return;
        }
        m_sniffer.reset();
        break;
    case Resumption::Take::Append:
        break;
    case Resumption::Take::StartOver:
        // The file changed since its first part came: that part goes, and the whole new file
        // is asked for at once.
        m_request->close();
        if (!m_part.restart()) {
            failWith(Outcome::FileFailure);
            return;
        }
        m_sniffer.reset();
        m_retryTimer.start(0);
        return;
    case Resumption::Take::Refuse: {
        Outcome outcome;
        outcome.kind = Outcome::Refused;
        outcome.code = platform::replyFailure(head).value_or(0);
        end(outcome);
        return;
    }
    }
    // The body ends where the reply says it ends: bytes after that are not read.
    m_replyEnd = head.contentLength >= 0 ? m_resume.offset() + head.contentLength : -1;
    setReconnecting(false);
    if (!isSuccess(head.status)) {
        // An error page is never the mod: it is not read either.
        failWith(Outcome::ErrorPage);
    }
}

void Download::socket_ReceiveProgress(qint64, qint64, QByteArrayView piece)
{
    if (!m_running || m_bodyDone)
        return;
    const qint64 left = room();
    const bool done = left >= 0 && piece.size() >= left;
    if (done)
        piece = piece.first(left);
    if (!m_part.write(piece)) {
        failWith(Outcome::FileFailure);
        return;
    }
    // A file the catalogue lists a size and SHA-256 for is judged by them alone ("<html>" in
    // it changes nothing), so the search through every byte is spared.
    if (!m_mod.check)
        m_sniffer.feed(piece);
    if (m_mod.check && quint64(m_part.written()) > m_mod.check->size) {
        failWith(Outcome::TooLong);
        return;
    }
    emit progress(received(), total());
    if (done && m_running && m_part.written() == m_replyEnd && !m_bodyDone) {
        // All the reply announced has come: whatever follows is not the file and is not
        // taken. The service closes the connection next; one that goes on sending is cut off.
        m_bodyDone = true;
        m_closeTimer.start(closeGraceMs);
    }
}

void Download::socket_PageReceived(const platform::HttpReply &reply)
{
    if (!m_running)
        return;
    m_status = reply.status;
    m_closeTimer.stop();
    if (m_resume.shouldRetry(m_part.written())) {
        retryLater();
        return;
    }
    finish();
}

void Download::socket_Error(int code)
{
    if (!m_running)
        return;
    if (m_bodyDone) {
        m_closeTimer.stop();
        finish(); // all of the body had come
        return;
    }
    // The connection went idle during a reply, or a retry could not connect: another retry,
    // while there are any left.
    if (m_resume.shouldRetry(m_part.written())) {
        retryLater();
        return;
    }
    Outcome outcome;
    outcome.kind = Outcome::NetworkFailure;
    outcome.code = code;
    end(outcome);
}

void Download::retryLater()
{
    m_request->close();
    setReconnecting(true);
    m_retryTimer.start(m_resume.nextWaitMs());
}

void Download::retry()
{
    m_replyEnd = -1;
    m_bodyDone = false;
    m_request->get(m_mod.downloadUrl(),
                   m_resume.retryFields(m_part.written(), m_mod.check.has_value()));
}

void Download::setReconnecting(bool on)
{
    if (on == m_reconnecting)
        return;
    m_reconnecting = on;
    emit reconnectingChanged(on);
}

void Download::finish()
{
    Arrived arrived;
    arrived.size = m_part.written();
    arrived.expected = total();
    arrived.errorStatus = !isSuccess(m_status);
    arrived.htmlSeen = m_sniffer.found();
    arrived.verdict = verify(m_mod.check, arrived.size, m_part.hexDigest());
    Outcome outcome;
    switch (ending(arrived, [this] { return m_part.commit(m_replace); })) {
    case Ending::Kept:
        outcome.kind = Outcome::Kept;
        outcome.path = m_part.targetPath();
        break;
    case Ending::CutShort:
        outcome.kind = Outcome::CutShort;
        break;
    case Ending::ErrorPage:
        outcome.kind = Outcome::ErrorPage;
        break;
    case Ending::Differs:
        outcome.kind = Outcome::Differs;
        break;
    case Ending::FolderFailure:
        if (m_part.targetTaken()) {
            // Whole and checked, but not to be put over a file that appeared meanwhile.
            m_closeTimer.stop();
            m_request->close();
            m_awaitingName = true;
            emit targetTaken(m_part.targetPath());
            return;
        }
        outcome.kind = Outcome::FileFailure;
        outcome.reason = m_part.reason();
        break;
    }
    end(outcome);
}

qint64 Download::keepPart()
{
    KeptPart part;
    part.url = m_mod.downloadUrl().toUtf8();
    part.length = m_part.written();
    part.total = m_resume.total();
    part.validator = m_resume.validator();
    part.check = m_mod.check;
    // The record goes first, while the part is still locked: a sweep never sees a part without
    // its record once keeping it has begun.
    const QString path = m_part.partPath();
    if (!m_part.isOpen() || !writeKeptPart(path, part))
        return 0;
    if (!m_part.keep()) {
        takeKeptPart(path);
        QFile::remove(path);
        return 0;
    }
    return part.length;
}

void Download::saveTaken(Taken choice)
{
    if (!m_running || !std::exchange(m_awaitingName, false))
        return;
    if (choice == Taken::Cancel) {
        cancel();
        return;
    }
    if (choice == Taken::KeepBoth) {
        const QFileInfo target(m_part.targetPath());
        const QString name = reserveFreeName(target.path(), target.fileName());
        if (name.isEmpty()) {
            Outcome outcome;
            outcome.kind = Outcome::FileFailure;
            outcome.reason = QStringLiteral("Could not save %1 under another name in \"%2\".")
                                 .arg(target.fileName(), QDir::toNativeSeparators(target.path()));
            end(outcome);
            return;
        }
        dropReservation();
        m_reserved = target.path() + u'/' + name;
        m_part.retarget(name);
    }
    Outcome outcome;
    if (m_part.commit(true)) {
        outcome.path = m_part.targetPath();
    } else {
        outcome.kind = Outcome::FileFailure;
        outcome.reason = m_part.reason();
    }
    end(outcome);
}

void Download::failWith(Outcome::Kind kind)
{
    Outcome outcome;
    outcome.kind = kind;
    outcome.reason = m_part.reason();
    end(outcome);
}

void Download::end(Outcome outcome)
{
    outcome.size = m_part.written();
    outcome.expected = total();
    outcome.status = m_status;
    // Stop first: while a receiver shows a box no further piece may arrive.
    m_running = false;
    m_awaitingName = false;
    if (outcome.kind == Outcome::Kept)
        m_reserved.clear(); // it is the file now
    else
        dropReservation();
    m_bodyDone = false;
    m_closeTimer.stop();
    m_retryTimer.stop();
    m_request->close();
    // Given up on a file that can be resumed: what arrived stays for the next Download.
    if (outcome.kind == Outcome::CutShort || outcome.kind == Outcome::NetworkFailure)
        outcome.kept = keepPart();
    if (outcome.kind != Outcome::Kept && outcome.kept == 0)
        m_part.discard();
    m_sniffer.reset();
    setReconnecting(false);
    emit finished(outcome);
}

} // namespace tarnvale::download
