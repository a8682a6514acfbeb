/*
 * Marks each catalogue entry by comparing it with the files in the download folder. listFiles
 * reads the folder's regular files with their size, modification time and inode, and scan looks up
 * each entry's file name in that listing. scan settles each mark by size first and then by
 * SHA-256, and FileHashes caches digests under size, time and inode, so unchanged files are not
 * read again. DownloadMarks runs scan on a one-thread pool when a list is shown, and 300 ms after
 * the folder's last reported change. A generation number shared with that thread cancels stale
 * scans and drops their results, so only the newest look reaches marked.
 */
#include "catalogue/modmarks.h"

#include "core/strings.h"
#include "downloads/sha256.h"
#include "protocol/modentry.h"
#include "protocol/text.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale {

namespace {

// The identity of a file as listed: FileHashes trusts a cached digest only while all three still
// match.
struct FileStat {
    qint64 size;
    qint64 mtimeNs;
    quint64 inode;
};

FileStat statOf(const struct stat &st)
{
    // Nanoseconds from the seconds and nanoseconds parts: 2 s and 5 ns give 2000000005.
    return {qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            quint64(st.st_ino)};
}

// The regular files of the folder by name; nothing when there are too many.
std::optional<QHash<QByteArray, FileStat>> listFiles(int folder)
{
    // fdopendir takes over the descriptor it is given, and closedir closes it. It therefore gets a
    // duplicate, while `folder` stays open for fstatat here and for openat later.
    const int fd = ::dup(folder);
    if (fd < 0)
        return std::nullopt;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
    QHash<QByteArray, FileStat> files;
    bool tooMany = false;
    while (const dirent *e = ::readdir(dir)) {
        // DT_UNKNOWN comes from file systems that do not fill in the type; fstatat below settles
        // those.
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)
            continue;
        struct stat st {};
        // Because links are not followed, a symbolic link to a regular file stats as a link and is
        // skipped, as is a name that vanished since readdir.
        if (::fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        // The check comes before inserting, so the 100001st regular file gives up on the whole
        // folder, and scan then leaves every mark None.
        if (files.size() >= modmarks::maxFiles) {
            tooMany = true;
            break;
        }
        files.insert(QByteArray(e->d_name), statOf(st));
    }
    ::closedir(dir);
    if (tooMany)
        return std::nullopt;
    return files;
}

} // namespace

std::optional<QByteArray> FileHashes::sha256(int folder, const QByteArray &name, qint64 size,
                                             qint64 mtimeNs, quint64 inode)
{
    // A hit needs the same size, time and inode as the listing; any difference reads the file
    // again.
    const auto known = m_known.constFind(name);
    if (known != m_known.cend() && known->size == size && known->mtimeNs == mtimeNs &&
        known->inode == inode)
        return known->sha256;
    // O_NOFOLLOW makes opening a symbolic link fail, and O_NONBLOCK keeps a FIFO put in the file's
    // place from blocking the open. fstat below rejects anything but a regular file.
    const int fd =
        ::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    download::Sha256 hash;
    bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Hashed as it is now; the key is what was seen before reading it, so a file that changes
    // meanwhile is hashed again next time.
    const FileStat seen = statOf(st);
    if (read) {
        // The file is read in 1 MiB pieces until read returns 0 at end of file. A call interrupted
        // by a signal is retried; any other error leaves the digest empty.
        QByteArray buffer(1 << 20, Qt::Uninitialized);
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), size_t(buffer.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                read = false;
            if (n <= 0)
                break;
            hash.add(QByteArrayView(buffer.constData(), n));
        }
    }
    ::close(fd);
    const QByteArray digest = read ? hash.hexDigest() : QByteArray();
    if (digest.isEmpty())
        return std::nullopt;
    // The digest is stored even when fstat saw another file than the listing, so the next scan,
    // whose listing then matches, finds it without reading.
    m_known.insert(name, {seen.size, seen.mtimeNs, seen.inode, digest});
    if (seen.size != size || seen.mtimeNs != mtimeNs || seen.inode != inode)
        return std::nullopt; // another file than the one listed
    return digest;
}

namespace modmarks {

std::optional<std::vector<Mark>> scan(const ModEntries &entries, const QString &folder,
                                      FileHashes &hashes, const std::function<bool()> &cancelled)
{
    // Every entry starts as None and only entries found below get another mark, so each early
    // return yields all-None marks.
    std::vector<Mark> marks(size_t(entries.size()), Mark::None);
    const int dir = ::open(QFile::encodeName(folder).constData(),
                           O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (dir < 0)
        return marks; // no folder yet: nothing downloaded
    const std::optional<QHash<QByteArray, FileStat>> files = listFiles(dir);
    bool stopped = false;
    if (files && !files->isEmpty()) {
        entries.forEachEntry([&](qsizetype i, QByteArrayView entry) {
            // Cancellation is asked when i is 0, 4096, 8192 and so on, so a scan already stale
            // when it starts stops at its first entry. Once stopped, every remaining entry returns
            // at once.
            if (stopped || ((i & 0xfff) == 0 && cancelled && cancelled())) {
                stopped = true;
                return;
            }
            const std::string_view bytes(entry.data(), size_t(entry.size()));
            // An entry that lists no file name keeps None.
            const std::string_view file = protocol::nthField(bytes, '|', protocol::modfield::file);
            if (file.empty())
                return;
            // Saved under its name as the list's text reads; the folder's names are bytes.
            const QByteArray name = QFile::encodeName(
                strings::decode(QByteArrayView(file.data(), qsizetype(file.size()))));
            const auto found = files->constFind(name);
            if (found == files->cend())
                return;
            // An entry without a listed size and SHA-256 keeps None.
            const std::optional<protocol::FileCheck> check = protocol::readFileCheck(bytes);
            if (!check)
                return;
            // A size that differs from the listed one settles Changed without reading the file.
            if (quint64(found->size) != check->size) {
                marks[size_t(i)] = Mark::Changed;
                return;
            }
            const std::optional<QByteArray> digest =
                hashes.sha256(dir, name, found->size, found->mtimeNs, found->inode);
            if (!digest)
                return; // gone or changed meanwhile: the next look tells
            // The computed hex digest is compared byte for byte with the listed one.
            marks[size_t(i)] =
                *digest == QByteArrayView(check->sha256.data(), qsizetype(check->sha256.size()))
                    ? Mark::Downloaded
                    : Mark::Changed;
        });
    }
    ::close(dir);
    // A stopped scan returns nothing, so its partial marks are never shown.
    if (stopped)
        return std::nullopt;
    return marks;
}

} // namespace modmarks

DownloadMarks::DownloadMarks(QObject *parent)
    : QObject(parent), m_wanted(std::make_shared<std::atomic<quint64>>(0)),
      m_hashes(std::make_shared<FileHashes>())
{
    // One pool thread keeps FileHashes to a single thread and runs looks one after the other, in
    // the order they were started.
    m_pool.setMaxThreadCount(1);
    m_settle.setSingleShot(true);
    m_settle.setInterval(300);
    connect(&m_settle, &QTimer::timeout, this, &DownloadMarks::start);
    // Each change restarts the single-shot timer, so a look starts 300 ms after the last change of
    // a burst.
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] { m_settle.start(); });
}

DownloadMarks::~DownloadMarks()
{
    // All ones differs from the generation the scan in flight compares with, so it stops at its
    // next check. waitForDone then keeps the task, which holds `this`, from running past
    // destruction.
    m_wanted->store(~quint64(0));
    m_pool.waitForDone();
}

void DownloadMarks::look(const ModEntries &entries, const QString &folder)
{
    m_entries = entries;
    m_listed = true;
    // A new folder drops the watch on the old one before watching the new.
    if (folder != m_folder) {
        if (!m_watcher.directories().isEmpty())
            m_watcher.removePaths(m_watcher.directories());
        m_folder = folder;
        // A folder made later (by the first download) is watched from the next look on.
        if (QFileInfo(folder).isDir())
            m_watcher.addPath(folder);
    } else if (m_watcher.directories().isEmpty() && QFileInfo(folder).isDir()) {
        // The same folder, missing at the last look, is watched once it exists.
        m_watcher.addPath(folder);
    }
    // start bumps the generation, so a look still running for the previous list is cancelled.
    start();
}

void DownloadMarks::clear()
{
    m_listed = false;
    m_entries = ModEntries();
    m_settle.stop();
    // Bumping the generation cancels a scan in flight and makes a result already queued fail the
    // check in start. The stopped timer and m_listed keep a folder change from starting a look.
    m_wanted->store(++m_generation);
}

void DownloadMarks::start()
{
    // A timer or watcher event that arrives after clear starts nothing.
    if (!m_listed)
        return;
    m_wanted->store(++m_generation);
    // The task takes the entries, folder and generation by value, and the cache and counter by
    // shared pointer, so it reads no member that look or clear may change meanwhile.
    m_pool.start([this, entries = m_entries, folder = m_folder, hashes = m_hashes,
                  wanted = m_wanted, generation = m_generation] {
        std::optional<std::vector<Mark>> marks =
            modmarks::scan(entries, folder, *hashes, [&] { return wanted->load() != generation; });
        if (!marks)
            return;
        // The marks return to the object's thread by a queued call and are emitted only if no look
        // or clear came since.
        QMetaObject::invokeMethod(
            this,
            [this, generation, marks = std::move(*marks)] {
                if (generation == m_generation)
                    emit marked(marks);
            },
            Qt::QueuedConnection);
    });
}

} // namespace tarnvale
