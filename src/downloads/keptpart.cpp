/*
 * Keeps a given-up download resumable: a text record beside the part file holds its URL, the bytes
 * kept, the whole length, the If-Range validator and the listed size and SHA-256, closed by a
 * SHA-256 of those lines. formatKeptPart builds the text and writeKeptPart creates the record
 * exclusively; takeKeptPart reads it and removes it whatever it held, so a record serves one
 * resume at most. parseKeptPart accepts a record only when the sum, every line and isSound agree.
 * On Unix, sweepParts deletes records without a part, and unlocked parts that lack a record or are
 * older than keptDays.
 */
#include "downloads/keptpart.h"

#include "downloads/resume.h"
#include "downloads/sha256.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <string_view>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarnvale::download {

namespace {

// A part is "name.tag.tarnvale-part"; its record swaps the last suffix, e.g.
// "a.zip.1a2b3c4d.tarnvale-part" beside "a.zip.1a2b3c4d.tarnvale-resume".
constexpr QLatin1StringView partSuffix(".tarnvale-part");
constexpr QLatin1StringView recordSuffix(".tarnvale-resume");
constexpr QByteArrayView firstLine("tarnvale-part 1");
constexpr qsizetype maxUrlBytes = 2048;

QByteArray sha256Hex(QByteArrayView bytes)
{
    Sha256 hash;
    hash.add(bytes);
    return hash.hexDigest();
}

std::optional<qint64> sizeOf(QByteArrayView field)
{
    const std::optional<std::uint64_t> value =
        protocol::parseSizeField(std::string_view(field.data(), size_t(field.size())));
    if (!value)
        return std::nullopt;
    return qint64(*value); // parseSizeField bounds it by maxFileSize, which a qint64 holds
}

bool isUrl(QByteArrayView url)
{
    if (url.isEmpty() || url.size() > maxUrlBytes)
        return false;
    for (const char c : url) {
        // Control bytes, space and non-ASCII are refused, so a URL can never hold a newline that
        // would shift the record's seven lines.
        if (c < 0x21 || c > 0x7e)
            return false;
    }
    return true;
}

// The same rule that chose it from the reply's head.
bool isValidator(const QByteArray &value)
{
    // Empty means no validator; any other value must be one ifRangeValidator itself returns from
    // an ETag or Last-Modified field.
    return value.isEmpty() || ifRangeValidator({{"ETag", value}}) == value ||
           ifRangeValidator({{"Last-Modified", value}}) == value;
}

// The value after "key " on a line that must begin so.
std::optional<QByteArray> valueOf(const QByteArray &line, QByteArrayView key)
{
    // The size test keeps line[key.size()] in range: "url x" gives "x", while "urlx" and a bare
    // "url" give nothing.
    if (!line.startsWith(key) || line.size() < key.size() + 1 || line[key.size()] != ' ')
        return std::nullopt;
    return line.mid(key.size() + 1);
}

// Whether the part and the record are of one download, and resuming makes sense.
bool isSound(const KeptPart &part)
{
    // Total must exceed length: an empty part or one already whole is not worth resuming.
    if (!isUrl(part.url) || part.length <= 0 || part.total <= part.length ||
        !isValidator(part.validator))
        return false;
    if (part.check) {
        // The listed size must equal the total, so the catalogue and the reply agree on the file's
        // length.
        if (!protocol::isSha256Field(part.check->sha256) || part.check->size != quint64(part.total))
            return false;
    }
    // Without either, nothing would tell another version of the file from this one.
    return !part.validator.isEmpty() || part.check.has_value();
}

QString partPathOf(const QString &recordPath)
{
    return recordPath.chopped(recordSuffix.size()) + partSuffix;
}

bool isRecordName(const QString &fileName)
{
    // A record counts only when its part's name would pass isPartName, so the sweep touches no
    // file outside this naming.
    return fileName.endsWith(recordSuffix) &&
           isPartName(fileName.chopped(recordSuffix.size()) + partSuffix);
}

} // namespace

QByteArray formatKeptPart(const KeptPart &part)
{
    if (!isSound(part))
        return {};
    QByteArray text = firstLine.toByteArray() + '\n';
    text += "url " + part.url + '\n';
    text += "length " + QByteArray::number(part.length) + '\n';
    text += "total " + QByteArray::number(part.total) + '\n';
    text += "validator " + part.validator + '\n';
    text += part.check ? "listed " + QByteArray::number(part.check->size) + ' ' +
                             QByteArray::fromStdString(part.check->sha256) + '\n'
                       : QByteArray("listed -\n");
    // The sum covers the six lines above it, newlines included, exactly the bytes parseKeptPart
    // re-hashes.
    text += "sum " + sha256Hex(text) + '\n';
    return text;
}

std::optional<KeptPart> parseKeptPart(QByteArrayView text)
{
    // One trailing newline is required; chopping it leaves seven lines to split, with no empty
    // eighth.
    if (text.size() > maxRecordBytes || !text.endsWith('\n'))
        return std::nullopt;
    const QList<QByteArray> lines = text.chopped(1).toByteArray().split('\n');
    if (lines.size() != 7 || lines[0] != firstLine)
        return std::nullopt;
    // The sum first: a record cut short or changed by a bit is not read further.
    const std::optional<QByteArray> sum = valueOf(lines[6], "sum");
    // Everything before the sum line: with a 64-digit sum that line is 68 bytes, so summed is the
    // size minus 69.
    const qsizetype summed = text.size() - lines[6].size() - 1;
    if (!sum || sum->size() != 64 || *sum != sha256Hex(text.first(summed)))
        return std::nullopt;

    KeptPart part;
    const std::optional<QByteArray> url = valueOf(lines[1], "url");
    const std::optional<QByteArray> length = valueOf(lines[2], "length");
    const std::optional<QByteArray> total = valueOf(lines[3], "total");
    const std::optional<QByteArray> validator = valueOf(lines[4], "validator"); // "" for none
    const std::optional<QByteArray> listed = valueOf(lines[5], "listed");
    if (!url || !length || !total || !validator || !listed)
        return std::nullopt;
    const std::optional<qint64> lengthValue = sizeOf(*length);
    const std::optional<qint64> totalValue = sizeOf(*total);
    if (!lengthValue || !totalValue)
        return std::nullopt;
    part.url = *url;
    part.length = *lengthValue;
    part.total = *totalValue;
    part.validator = *validator;
    // "-" stands for a part without a listed size and SHA-256.
    if (*listed != "-") {
        const QList<QByteArray> fields = listed->split(' ');
        if (fields.size() != 2)
            return std::nullopt;
        const std::optional<qint64> size = sizeOf(fields[0]);
        if (!size || !protocol::isSha256Field(fields[1].toStdString()))
            return std::nullopt;
        part.check = protocol::FileCheck{quint64(*size), fields[1].toStdString()};
    }
    if (!isSound(part))
        return std::nullopt;
    return part;
}

QString partTag(const QString &url)
{
    // The first eight hex digits of the URL's SHA-256, the tag isPartName's pattern expects.
    return QString::fromLatin1(sha256Hex(url.toUtf8()).left(8));
}

bool isPartName(const QString &fileName)
{
    static const QRegularExpression pattern(QStringLiteral("^.+\\.[0-9a-f]{8}\\.tarnvale-part$"));
    return pattern.match(fileName).hasMatch();
}

QString recordPathOf(const QString &partPath)
{
    return partPath.chopped(partSuffix.size()) + recordSuffix;
}

bool writeKeptPart(const QString &partPath, const KeptPart &part)
{
    const QByteArray text = formatKeptPart(part);
    // An unsound part formats to nothing, so no record is written for it.
    if (text.isEmpty() || !partPath.endsWith(partSuffix))
        return false;
    const QString path = recordPathOf(partPath);
    QFile::remove(path); // an old record, or a link with its name (removed itself)
    QFile file(path);
    // NewOnly creates it exclusively: never through a link that appeared meanwhile.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    // A short write or failed flush removes what was written, leaving no truncated record.
    if (file.write(text) != text.size() || !file.flush()) {
        file.close();
        file.remove();
        return false;
    }
    return true;
}

std::optional<KeptPart> takeKeptPart(const QString &partPath)
{
    if (!partPath.endsWith(partSuffix))
        return std::nullopt;
    const QString path = recordPathOf(partPath);
    QByteArray text;
#ifdef Q_OS_UNIX
    const QByteArray name = QFile::encodeName(path);
    // Not through a link, and not blocking on a pipe that has the record's name.
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat opened {};
        // Only a regular file no bigger than the limit is read at all.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
            opened.st_size <= maxRecordBytes) {
            // One byte of room over the limit: a file that grew after fstat reads long and
            // parseKeptPart refuses it.
            text.resize(maxRecordBytes + 1);
            qsizetype got = 0;
            for (;;) {
                // Stops at end of file, on an error, or when the buffer is full.
                const ssize_t n = ::read(fd, text.data() + got, size_t(text.size() - got));
                if (n <= 0)
                    break;
                got += n;
                if (got == text.size())
                    break;
            }
            text.truncate(got);
        }
        ::close(fd);
    }
    ::unlink(name.constData());
#else
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        text = file.read(maxRecordBytes + 1);
    file.close();
    QFile::remove(path);
#endif
    // When nothing was read the text is empty, which parseKeptPart refuses for lacking its final
    // newline.
    return parseKeptPart(text);
}

void sweepParts(const QString &folder, const QDateTime &now)
{
#ifdef Q_OS_UNIX
    // The cutoff in seconds: keptDays days before now.
    const qint64 oldest = now.toSecsSinceEpoch() - qint64(keptDays) * 24 * 60 * 60;
    const QStringList names =
        QDir(folder).entryList(QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &fileName : names) {
        const QString path = folder + u'/' + fileName;
        const QByteArray name = QFile::encodeName(path);
        struct stat named {};
        if (isRecordName(fileName)) {
            const QByteArray part = QFile::encodeName(partPathOf(path));
            // A record is removed only when its part is surely absent (ENOENT); any other lstat
            // failure leaves it.
            if (::lstat(part.constData(), &named) != 0 && errno == ENOENT)
                ::unlink(name.constData());
            continue;
        }
        if (!isPartName(fileName))
            continue;
        // With O_NOFOLLOW a link fails with ELOOP, which is how a link is recognised below.
        const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ELOOP)
                ::unlink(name.constData()); // a link with a part's name, never what it points to
            continue;
        }
        // The descriptor must be a regular file still at the name (same inode and device as lstat
        // finds) and lockable without waiting; a part a running download holds is skipped.
        struct stat opened {};
        // The lock first, then the look at the record: a download that keeps its part writes
        // the record while it still holds the lock.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(name.constData(), &named) == 0 &&
            opened.st_ino == named.st_ino && opened.st_dev == named.st_dev) {
            const QByteArray record = QFile::encodeName(recordPathOf(path));
            struct stat recorded {};
            // Kept only with a regular record beside it and a modification time no earlier than
            // the cutoff; otherwise record and part both go.
            const bool kept = ::lstat(record.constData(), &recorded) == 0 &&
                              S_ISREG(recorded.st_mode) && opened.st_mtime >= oldest;
            if (!kept) {
                ::unlink(record.constData());
                ::unlink(name.constData());
            }
        }
        ::close(fd);
    }
#else
    // Elsewhere nothing is swept.
    Q_UNUSED(folder);
    Q_UNUSED(now);
#endif
}

} // namespace tarnvale::download
