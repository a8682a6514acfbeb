#pragma once

#include "downloads/sha256.h"
#include "protocol/modentry.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDir>
#include <QFile>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// The download window's logic that has nothing to do with widgets: the progress figure, the
// size in kb, the checks of the file name, the streaming "<html>" test, the file that the body
// is streamed into and the check of what arrived against the catalogue's size and SHA-256.
// Byte counts are 64-bit throughout.
namespace tarnvale::download {

// The percentage shown: R and T as doubles, R divided by T, then multiplied by 100, then truncated
// toward zero. No value when the total is unknown (0 or less): the bar and the title then stay
// as they are. A ratio too large for an int is held at the largest int.
std::optional<int> progressPercent(qint64 received, qint64 total);

// The nearest whole number of kb (length / 1024). An exact half (512 + 1024 n bytes) is rounded
// up, as most people round by hand; the arithmetic is done in integers so that it stays exact
// for any 64-bit length.
qint64 kilobytes(qint64 length);

// Whether a name from the catalogue may be used as a file name inside the download folder:
// not empty, not "." or "..", no "/", "\\" or NUL, and its own QFileInfo::fileName().
bool isSafeFileName(const QString &name);

// The download folder: `dlto` resolved against `base` (the application's folder, or the
// user's download folder for an installed copy). An empty `dlto` names `base` itself; an
// absolute `dlto` (which the settings window lets a user type) is taken as it is; "~" and a
// leading "~/" mean the home folder, as in a shell, never a folder named "~".
QString resolveFolder(const QString &base, const QString &dlto,
                      const QString &home = QDir::homePath());

// What stands at a download's target path before it starts.
enum class Existing {
    None,  // nothing, or a folder (which the download cannot replace, and says so)
    Same,  // the file the catalogue lists: its size and SHA-256
    Other, // a file (or a link) that is not known to be the catalogue's
};
// Read on the calling thread: the hash only when the size already matches.
Existing existingAt(const QString &path, const std::optional<protocol::FileCheck> &check);
// The bytes a download may still write into `folder` (or the nearest folder above it that
// exists); -1 when the system does not say.
qint64 freeSpace(const QString &folder);
// The first of "Name (2).ext", "Name (3).ext", ... at which nothing stands in `folder`; a
// name without an extension gets the number at its end.
QString freeName(const QString &folder, const QString &name);

// What arrived, measured against the size and SHA-256 that the catalogue lists for the file.
enum class Verdict {
    Unchecked, // the entry lists no check (or none in its exact form)
    Matches,
    Differs,
};
// `digest` is the file's SHA-256 in lower-case hex; an empty one (hashing failed) never matches.
Verdict verify(const std::optional<protocol::FileCheck> &check, qint64 size,
               const QByteArray &digest);

// How a download ends once the reply is complete.
enum class Ending {
    Kept,          // the file is in place under its name
    CutShort,      // fewer bytes than the reply announced: no file, the browser is offered
    ErrorPage,     // an error status or "<html>" in the body: no file, the browser is offered
    Differs,       // not the file the catalogue lists: no file, the user is told
    FolderFailure, // the file could not be put in place: no file, a message says why
};

struct Arrived {
    qint64 size = 0;          // the bytes of the file received
    qint64 expected = -1;     // the length announced for the whole file; -1 when none
    bool errorStatus = false; // the reply's status is not 2xx
    bool htmlSeen = false;    // "<html>" in the body
    Verdict verdict = Verdict::Unchecked;
};

// Decides from what arrived. A body cut short is not looked at further; an error status
// always makes an error page. A file that is not the catalogue's is never kept, and one that
// is (size and SHA-256 match) is kept even when it holds "<html>": the catalogue vouches for
// those bytes, so they are no error page. Only a body to keep runs `commit` (which puts the file
// in place and says whether that worked), so nothing else is ever renamed.
Ending ending(const Arrived &arrived, const std::function<bool()> &commit);

// Finds "<html>" in any letter case in a stream that arrives in pieces, also when the six
// bytes are split across two or more pieces.
class HtmlSniffer {
public:
    void feed(const char *data, qsizetype size);
    void feed(QByteArrayView piece) { feed(piece.data(), piece.size()); }
    bool found() const { return m_found; }
    void reset();

    // The search on one buffer, without any stream state.
    static bool contains(const char *data, qsizetype size);

private:
    static constexpr int keep = 5; // bytes of the stream kept to match across a boundary
    char m_tail[keep] = {};
    int m_tailSize = 0;
    bool m_found = false;
};

// The file a download is streamed into: "<name>.<tag>.tarnvale-part" in the download folder,
// the tag naming the mod (downloads/keptpart.h), renamed onto "<name>" only by commit(). When
// asked, it hashes what it writes on the way (SHA-256), so that a download is checked without
// being read again. While it lives it holds an advisory lock (flock): exactly one download, in
// this or another copy of the program, uses a part at a time, and open() sweeps only parts whose
// lock it can take (downloads/keptpart.h). Every failing step returns false and leaves reason()
// saying what failed, with the path and the system's reason; discard() (also run by the
// destructor) removes the temporary file and the folders open() created, while they are empty,
// and keep() leaves the file in place for a later resume. Nothing it does follows a symbolic
// link: the temporary file is created exclusively, a link with a temporary file's name is
// removed itself, and the rename replaces a link standing at the target instead of writing
// through it.
class PartFile {
public:
    PartFile() = default;
    PartFile(const PartFile &) = delete;
    PartFile &operator=(const PartFile &) = delete;
    ~PartFile();

    // Creates the folder when nothing stands at its path, then creates the temporary file, or
    // takes this mod's that is there (existing() says so; what it holds is the caller's to
    // resumeAt() or restart()). Fails with busy() when another download holds it.
    bool open(const QString &folder, const QString &name, const QString &tag, bool hashing = false);
    // Takes the file's first `length` bytes, which must be all of it, as written (and hashed),
    // and goes on after them. False, with nothing changed, when the file is not that long or
    // cannot be read.
    bool resumeAt(qint64 length);
    // Closes the file and leaves it in place, unlocked, for a later open() to take.
    bool keep();
    // Straight to the file, with no buffer of its own in between.
    bool write(QByteArrayView piece);
    // While hashing: room for the next piece to be received into, so that the hash takes it
    // from there without a copy (BackgroundSha256::space); empty when not hashing. Valid until
    // the next call of any other member.
    std::span<char> space();
    // Empties the file and starts its hash over: the service sends the file from its start.
    bool restart();
    // The SHA-256 of what was written, in lower-case hex; empty when not hashing or when the
    // hash failed. Ends the hash: call once, before commit().
    QByteArray hexDigest();
    // Flushes and closes the temporary file and renames it onto the target, replacing a file
    // of that name when `replace`. On failure the temporary file is removed; except when, not to
    // replace, something stands at the target: then targetTaken() says so and the file stays
    // open, for commit() again (after retarget(), or to replace).
    bool commit(bool replace = true);
    bool targetTaken() const { return m_taken; }
    // Another name for the file in the same folder.
    void retarget(const QString &name);
    void discard();

    bool isOpen() const { return m_file.isOpen(); }
    bool existing() const { return m_existing; }
    bool busy() const { return m_busy; }
    qint64 written() const { return m_written; }
    QString targetPath() const { return m_target; }
    QString partPath() const { return m_file.fileName(); }
    QString reason() const { return m_reason; }

private:
    bool failWith(const QString &what, const QString &path, const QString &why);

    QFile m_file;
    QString m_target;
    qint64 m_written = 0;
    std::unique_ptr<BackgroundSha256> m_hash; // while hashing
    QString m_reason;
    bool m_existing = false; // open() took a file that was there
    bool m_busy = false;     // open() found the file in another download's hands
    bool m_taken = false;    // commit() found something at the target it was not to replace
    std::vector<std::filesystem::path> m_createdFolders; // by open(), deepest first
};

} // namespace tarnvale::download
