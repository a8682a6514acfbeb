#include "downloads/transfer.h"

#include "downloads/keptpart.h"
#include "protocol/text.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>
#include <QThread>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarnvale::download {

namespace fs = std::filesystem;

namespace {

fs::path toFs(const QString &path)
{
#ifdef Q_OS_WIN
    return fs::path(path.toStdWString());
#else
    const QByteArray bytes = QFile::encodeName(path);
    return fs::path(std::string(bytes.constData(), size_t(bytes.size())));
#endif
}

QString reasonOf(const std::error_code &ec)
{
    return QString::fromLocal8Bit(ec.message());
}

// "<html>" at p, in any letter case; p[0] is already known to be '<'. Setting bit 0x20 maps
// exactly the upper- and lower-case forms of an ASCII letter onto the lower-case one.
bool htmlAt(const char *p)
{
    return (p[1] | 0x20) == 'h' && (p[2] | 0x20) == 't' && (p[3] | 0x20) == 'm' &&
           (p[4] | 0x20) == 'l' && p[5] == '>';
}

enum class Lock { Held, Busy, Gone };

// Takes the advisory lock that marks a temporary file as live, and makes sure the path still
// names the file (a sweep may have removed it between its opening and the lock). A sweep holds
// the lock only for a moment, so a lock that stays taken for a few tries is another download's.
Lock holdLock(int fd, const QString &path)
{
#ifdef Q_OS_UNIX
    for (int tries = 0; ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++tries) {
        if (errno != EWOULDBLOCK || tries == 5)
            return Lock::Busy;
        QThread::msleep(10);
    }
    struct stat opened {};
    struct stat named {};
    const QByteArray name = QFile::encodeName(path);
    return ::fstat(fd, &opened) == 0 && ::lstat(name.constData(), &named) == 0 &&
                   opened.st_ino == named.st_ino && opened.st_dev == named.st_dev
               ? Lock::Held
               : Lock::Gone;
#else
    Q_UNUSED(fd);
    Q_UNUSED(path);
    return Lock::Held;
#endif
}

// Renames `from` onto `to` unless something stands at `to` (then file_exists), in one step
// where the file system can; where it cannot, the gap between the look and the rename is small.
bool renameNoReplace(const QString &from, const QString &to, std::error_code &ec)
{
    ec.clear();
#ifdef Q_OS_LINUX
    const QByteArray source = QFile::encodeName(from), target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) ==
        0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
#endif
    if (fs::exists(fs::symlink_status(toFs(to), ec)) || ec) {
        if (!ec)
            ec = std::make_error_code(std::errc::file_exists);
        return false;
    }
    fs::rename(toFs(from), toFs(to), ec);
    return !ec;
}

} // namespace

std::optional<int> progressPercent(qint64 received, qint64 total)
{
    if (total <= 0)
        return std::nullopt;
    const double p = (double(received) / double(total)) * 100; // divide first, then multiply
    if (p >= double(INT_MAX))
        return INT_MAX;
    if (p <= double(INT_MIN))
        return INT_MIN;
    return int(p); // truncation toward zero
}

qint64 kilobytes(qint64 length)
{
    if (length <= 0)
        return 0;
    // Round half up: 512 bytes are 1 kb, 1535 bytes 1 kb, 1536 bytes 2 kb.
    return length / 1024 + (length % 1024 >= 512 ? 1 : 0);
}

bool isSafeFileName(const QString &name)
{
    if (name.isEmpty() || name == u"." || name == u"..")
        return false;
    if (name.contains(u'/') || name.contains(u'\\') || name.contains(QChar(0)))
        return false;
    // A control or a bidi control would make the saved name read as another one
    // ("ok\u202Egpj.exe" shows as "okexe.jpg"), so such a name is refused like "../".
    for (const char32_t cp : name.toUcs4()) {
        if (protocol::isNeverApplied(cp))
            return false;
    }
    return QFileInfo(name).fileName() == name;
}

QString resolveFolder(const QString &base, const QString &dlto, const QString &home)
{
    if (dlto.isEmpty())
        return QDir::cleanPath(base);
    if (dlto == u"~")
        return QDir::cleanPath(home);
    if (dlto.startsWith(u"~/"))
        return QDir::cleanPath(QDir(home).filePath(dlto.mid(2)));
    return QDir::cleanPath(QDir(base).filePath(dlto));
}

bool HtmlSniffer::contains(const char *data, qsizetype size)
{
    const char *p = data;
    const char *const end = data + size;
    while (end - p >= 6) {
        const void *hit = std::memchr(p, '<', size_t(end - p - 5));
        if (!hit)
            return false;
        const char *q = static_cast<const char *>(hit);
        if (htmlAt(q))
            return true;
        p = q + 1;
    }
    return false;
}

void HtmlSniffer::feed(const char *data, qsizetype size)
{
    if (m_found || size <= 0)
        return;
    char joined[2 * keep];
    if (m_tailSize > 0) {
        // A match across the boundary starts in the kept tail and ends in the first bytes of
        // the piece.
        const int head = int(qMin<qsizetype>(size, keep));
        std::memcpy(joined, m_tail, size_t(m_tailSize));
        std::memcpy(joined + m_tailSize, data, size_t(head));
        if (contains(joined, m_tailSize + head)) {
            m_found = true;
            return;
        }
    }
    if (contains(data, size)) {
        m_found = true;
        return;
    }
    if (size >= keep) {
        std::memcpy(m_tail, data + size - keep, keep);
        m_tailSize = keep;
    } else {
        std::memcpy(joined, m_tail, size_t(m_tailSize));
        std::memcpy(joined + m_tailSize, data, size_t(size));
        const int all = m_tailSize + int(size);
        const int take = qMin(all, keep);
        std::memcpy(m_tail, joined + all - take, size_t(take));
        m_tailSize = take;
    }
}

void HtmlSniffer::reset()
{
    m_tailSize = 0;
    m_found = false;
}

PartFile::~PartFile()
{
    discard();
}

bool PartFile::failWith(const QString &what, const QString &path, const QString &why)
{
    discard();
    m_reason =
        QStringLiteral("Could not %1 \"%2\": %3").arg(what, QDir::toNativeSeparators(path), why);
    return false;
}

bool PartFile::open(const QString &folder, const QString &name, const QString &tag, bool hashing)
{
    discard();
    m_reason.clear();
    m_existing = false;
    m_busy = false;
    m_written = 0;
    m_hash.reset(hashing ? new BackgroundSha256 : nullptr);
    m_target = folder + u'/' + name;

    std::error_code ec;
    const fs::file_status status = fs::status(toFs(folder), ec);
    if (status.type() == fs::file_type::not_found) {
        // The folders this creates, deepest first, go again if the download leaves them empty.
        for (fs::path p = toFs(folder); !p.empty() && !fs::exists(fs::symlink_status(p, ec));
             p = p.parent_path()) {
            m_createdFolders.push_back(p);
            if (p == p.parent_path())
                break;
        }
        fs::create_directories(toFs(folder), ec);
        if (ec)
            return failWith(QStringLiteral("create the download folder"), folder, reasonOf(ec));
    } else if (ec) {
        return failWith(QStringLiteral("use the download folder"), folder, reasonOf(ec));
    } else if (status.type() != fs::file_type::directory) {
        return failWith(QStringLiteral("use the download folder"), folder,
                        QStringLiteral("something other than a folder stands at that path"));
    }

    // Temporary files that a crashed run left in this folder, of any mod, and kept ones long
    // untouched, go now. A live one, of a download running in another copy of the program, is
    // locked and stays.
    sweepParts(folder);

    const QString part = m_target + u'.' + tag + QStringLiteral(".tarnvale-part");
    for (int attempt = 0; attempt < 4; ++attempt) {
        m_file.setFileName(part);
        // NewOnly creates the file exclusively (O_EXCL): it never opens through a link.
        bool existing = false;
        if (!m_file.open(QIODevice::ReadWrite | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            const QString why = m_file.errorString();
            m_file.setFileName(QString()); // not ours (yet): nothing to remove
            const QFileInfo there(part);
            if (!there.exists() && !there.isSymLink())
                return failWith(QStringLiteral("create the file"), m_target, why);
            if (there.isSymLink() || !there.isFile()) {
                // A link with the part's name is removed itself, never what it points to.
                if (there.isSymLink())
                    QFile::remove(part);
                continue;
            }
            // This mod's part, kept from before or in use elsewhere: the lock tells.
            m_file.setFileName(part);
            if (!m_file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly |
                             QIODevice::Unbuffered)) {
                m_file.setFileName(QString());
                continue; // gone meanwhile
            }
            existing = true;
        }
        switch (holdLock(m_file.handle(), part)) {
        case Lock::Held:
            m_existing = existing;
            return true;
        case Lock::Busy:
            m_file.close();
            m_file.setFileName(QString()); // another download's: never removed from here
            m_busy = true;
            return failWith(QStringLiteral("use"), m_target,
                            QStringLiteral("another copy of the program is downloading it"));
        case Lock::Gone:
            // Another copy's sweep removed it between its opening and the lock: again.
            m_file.close();
            m_file.setFileName(QString());
            break;
        }
    }
    return failWith(QStringLiteral("create the file"), m_target,
                    QStringLiteral("it kept being removed"));
}

bool PartFile::resumeAt(qint64 length)
{
    if (!m_file.isOpen() || m_written != 0 || m_file.size() != length)
        return false;
    // What is kept is hashed again from the disk, so that the finished file's SHA-256 covers
    // every byte of it; read at the speed of the disk, it keeps the start of a resume short.
    if (m_hash) {
        QByteArray chunk(1 << 20, Qt::Uninitialized);
        qint64 done = 0;
        while (done < length) {
            const qint64 got = m_file.read(chunk.data(), qMin<qint64>(chunk.size(), length - done));
            if (got <= 0) {
                m_hash->reset();
                m_file.seek(0);
                return false;
            }
            m_hash->add(QByteArrayView(chunk.constData(), got));
            done += got;
        }
    }
    if (!m_file.seek(length))
        return false;
    m_written = length;
    return true;
}

bool PartFile::keep()
{
    if (!m_file.isOpen())
        return false;
    const bool flushed = m_file.flush();
    m_hash.reset();
    m_file.close(); // and with it the lock: the next Download, here or elsewhere, may take it
    m_file.setFileName(QString());
    m_createdFolders.clear(); // they hold the part now
    m_existing = false;
    return flushed;
}

bool PartFile::write(QByteArrayView piece)
{
    if (!m_file.isOpen())
        return failWith(QStringLiteral("write to"), m_target,
                        QStringLiteral("the file is not open"));
    if (piece.isEmpty())
        return true;
    if (m_file.write(piece.data(), piece.size()) != piece.size()) {
        const int error = errno;
        // The temporary file is the program's own business: the user is told of the mod's.
        if (error == ENOSPC || error == EDQUOT || error == EFBIG) {
            const QFileInfo target(m_target);
            discard();
            m_reason = QStringLiteral("There is no more room for %1 in \"%2\": the disk is "
                                      "full. Nothing was saved.")
                           .arg(target.fileName(), QDir::toNativeSeparators(target.path()));
            return false;
        }
        return failWith(QStringLiteral("write to"), m_target, m_file.errorString());
    }
    if (m_hash)
        m_hash->add(piece);
    m_written += piece.size();
    return true;
}

std::span<char> PartFile::space()
{
    return m_hash && m_file.isOpen() ? m_hash->space() : std::span<char>();
}

bool PartFile::restart()
{
    if (!m_file.isOpen())
        return failWith(QStringLiteral("write to"), m_target,
                        QStringLiteral("the file is not open"));
    if (!m_file.resize(0) || !m_file.seek(0))
        return failWith(QStringLiteral("write to"), m_target, m_file.errorString());
    if (m_hash)
        m_hash->reset();
    m_written = 0;
    m_existing = false;
    return true;
}

QByteArray PartFile::hexDigest()
{
    return m_hash ? m_hash->hexDigest() : QByteArray();
}

void PartFile::retarget(const QString &name)
{
    m_target = QFileInfo(m_target).path() + u'/' + name;
}

bool PartFile::commit(bool replace)
{
    const QString part = m_file.fileName();
    m_taken = false;
    if (!m_file.isOpen())
        return failWith(QStringLiteral("save"), part, QStringLiteral("the file is not open"));
    if (!m_file.flush())
        return failWith(QStringLiteral("write to"), m_target, m_file.errorString());
    std::error_code ec;
    if (!replace && !renameNoReplace(part, m_target, ec)) {
        std::error_code ignored;
        if (ec == std::errc::file_exists &&
            fs::is_directory(fs::symlink_status(toFs(m_target), ignored)))
            ec = std::make_error_code(std::errc::is_a_directory); // never replaced, as rename(2)
        if (ec == std::errc::file_exists) {
            // A file that appeared at the name meanwhile: the caller asks what to do.
            m_taken = true;
            return false;
        }
        return failWith(QStringLiteral("save the file"), m_target, reasonOf(ec));
    }
    // rename(2) replaces an existing file, or a link, at the target atomically; a folder
    // standing there makes it fail. It is done while the file is still open and locked, so
    // that another copy's sweep never takes it for a leftover.
    if (replace)
        fs::rename(toFs(part), toFs(m_target), ec);
    if (ec)
        return failWith(QStringLiteral("save the file"), m_target, reasonOf(ec));
    m_file.close();
    m_file.setFileName(QString());
    m_createdFolders.clear(); // they hold the mod now
    if (m_file.error() != QFileDevice::NoError) {
        const QString why = m_file.errorString();
        fs::remove(toFs(m_target), ec);
        return failWith(QStringLiteral("write to"), m_target, why);
    }
    return true;
}

Existing existingAt(const QString &path, const std::optional<protocol::FileCheck> &check)
{
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(toFs(path), ec);
    if (ec || status.type() == fs::file_type::not_found ||
        status.type() == fs::file_type::directory)
        return Existing::None;
    if (!check || status.type() != fs::file_type::regular)
        return Existing::Other;
    QFile file(path);
    if (quint64(QFileInfo(path).size()) != check->size || !file.open(QIODevice::ReadOnly))
        return Existing::Other;
    Sha256 hash;
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(chunk.data(), chunk.size());
        if (got < 0)
            return Existing::Other;
        if (got == 0)
            break;
        hash.add(QByteArrayView(chunk.constData(), got));
    }
    return verify(check, qint64(check->size), hash.hexDigest()) == Verdict::Matches
               ? Existing::Same
               : Existing::Other;
}

qint64 freeSpace(const QString &folder)
{
    // The folder may not exist yet: the room is that of the nearest folder that does.
    std::error_code ec;
    fs::path path = toFs(folder);
    while (!path.empty() && !fs::is_directory(path, ec) && path != path.parent_path())
        path = path.parent_path();
    const QStorageInfo storage(QString::fromStdString(path.string()));
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

QString freeName(const QString &folder, const QString &name)
{
    // "Mod.tar.gz" becomes "Mod (2).tar.gz"; a leading dot is no extension.
    qsizetype dot = name.indexOf(u'.', 1);
    if (dot < 0)
        dot = name.size();
    const QString stem = name.left(dot), extension = name.mid(dot);
    for (int n = 2;; ++n) {
        // Joined, not formatted: a name may hold "%1" itself.
        QString candidate = stem + QStringLiteral(" (%1)").arg(n) + extension;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(toFs(folder + u'/' + candidate), ec)))
            return candidate;
    }
}

Verdict verify(const std::optional<protocol::FileCheck> &check, qint64 size,
               const QByteArray &digest)
{
    if (!check)
        return Verdict::Unchecked;
    const bool same =
        size >= 0 && quint64(size) == check->size && !digest.isEmpty() &&
        digest == QByteArrayView(check->sha256.data(), qsizetype(check->sha256.size()));
    return same ? Verdict::Matches : Verdict::Differs;
}

Ending ending(const Arrived &arrived, const std::function<bool()> &commit)
{
    if (arrived.expected >= 0 && arrived.size < arrived.expected)
        return Ending::CutShort;
    if (arrived.errorStatus)
        return Ending::ErrorPage;
    if (arrived.verdict == Verdict::Differs)
        return Ending::Differs;
    if (arrived.htmlSeen && arrived.verdict != Verdict::Matches)
        return Ending::ErrorPage;
    return commit() ? Ending::Kept : Ending::FolderFailure;
}

void PartFile::discard()
{
    m_hash.reset();
    m_existing = false;
    const QString part = m_file.fileName();
    std::error_code ec;
    if (!part.isEmpty())
        fs::remove(toFs(part), ec); // while still locked; the lock goes with the file
    if (m_file.isOpen())
        m_file.close();
    m_file.setFileName(QString());
    // Folders this download created go again while nothing else has come into them; a
    // folder that is not empty is never removed.
    for (const fs::path &folder : m_createdFolders) {
        if (!fs::is_empty(folder, ec) || ec || !fs::remove(folder, ec))
            break;
    }
    m_createdFolders.clear();
}

} // namespace tarnvale::download
