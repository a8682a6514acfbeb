#pragma once

#include "catalogue/modentries.h"

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QHash>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tarnvale {

// What the download folder says of a mod in the list.
enum class Mark : quint8 {
    None,       // no file of its name, or the catalogue lists nothing to compare it with
    Downloaded, // its file is there with the listed size and SHA-256
    Changed,    // a file of its name is there but differs: changed in the catalogue, or damaged
};

// The SHA-256 of the files of one folder, each kept while the file keeps its size, its
// modification time and its inode, so that a folder is hashed once and then only what changed.
// Used by one thread at a time.
class FileHashes {
public:
    // The file's digest (64 lower-case hex digits), hashed when not known; nothing when it is
    // not a regular file of that size and time any more, or cannot be read.
    std::optional<QByteArray> sha256(int folder, const QByteArray &name, qint64 size,
                                     qint64 mtimeNs, quint64 inode);

private:
    struct Known {
        qint64 size;
        qint64 mtimeNs;
        quint64 inode;
        QByteArray sha256;
    };
    QHash<QByteArray, Known> m_known;
};

namespace modmarks {

// A folder holding more files than this is not looked at: the marks are a help, never a wait.
inline constexpr qsizetype maxFiles = 100000;

// The mark of every entry against the files in `folder`, by the entry's file name (field 4, as
// a download saves it). Only regular files are looked at, reached beneath the folder's
// descriptor (no link followed). An entry that lists no size and SHA-256 gets no mark: a file
// of the same name may be another mod's, and nothing tells them apart. Nothing when
// `cancelled` says so while it runs.
std::optional<std::vector<Mark>> scan(const ModEntries &entries, const QString &folder,
                                      FileHashes &hashes,
                                      const std::function<bool()> &cancelled = {});

} // namespace modmarks

// The marks of the list shown, kept up to date on a thread of their own: looked for when a
// list is shown, when the download folder's files change (a download saved, a file removed)
// and when asked again; the list never waits for them.
class DownloadMarks : public QObject {
    Q_OBJECT
public:
    explicit DownloadMarks(QObject *parent = nullptr);
    // Stops a look in flight and waits for it.
    ~DownloadMarks() override;

    // Looks at `folder` for the entries (shared, not copied); their marks come by `marked`.
    // Called again with the same list and folder, it looks again (a file may have changed).
    void look(const ModEntries &entries, const QString &folder);
    // No list any more: a look in flight is dropped.
    void clear();

signals:
    // The marks of the entries of the last look, one per entry.
    void marked(const std::vector<tarnvale::Mark> &marks);

private:
    void start();

    ModEntries m_entries;
    QString m_folder;
    bool m_listed = false;
    quint64 m_generation = 0;
    std::shared_ptr<std::atomic<quint64>> m_wanted;
    std::shared_ptr<FileHashes> m_hashes; // used by the one thread of the pool only
    QFileSystemWatcher m_watcher;
    QTimer m_settle; // a download's files come and go in bursts: looked at once they settle
    QThreadPool m_pool;
};

} // namespace tarnvale
