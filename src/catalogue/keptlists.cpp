#include "catalogue/keptlists.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRandomGenerator>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale {

namespace {

QString latin1(std::string_view text)
{
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

// A descriptor closed when it goes.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }

private:
    int m_fd;
};

// The kept lists' folder. Never blocks: a FIFO or anything but a folder there is refused.
Fd openFolder(const QString &folder)
{
    return Fd(::open(QFile::encodeName(folder).constData(),
                     O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
}

bool writeAll(int fd, const QByteArray &body)
{
    for (qsizetype done = 0; done < body.size();) {
        const ssize_t n = ::write(fd, body.constData() + done, size_t(body.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Written beside the list under a fresh name and renamed over it, within the folder's
// descriptor: a link at the list's name is replaced, never followed, so that what it points to
// is never written.
void write(const QString &folder, const QByteArray &name, const QByteArray &body, bool tooLarge)
{
    if (!tooLarge && !QDir().mkpath(folder))
        return;
    const Fd dir = openFolder(folder);
    if (!dir.isOpen())
        return;
    if (tooLarge) {
        ::unlinkat(dir.get(), name.constData(), 0); // a link goes itself
        return;
    }
    const QByteArray temporary =
        '.' + name + '.' + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    bool written = false;
    {
        const Fd file(::openat(dir.get(), temporary.constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!file.isOpen())
            return;
        written = writeAll(file.get(), body) && ::fsync(file.get()) == 0;
    }
    if (!written || ::renameat(dir.get(), temporary.constData(), dir.get(), name.constData()) != 0)
        ::unlinkat(dir.get(), temporary.constData(), 0);
}

} // namespace

KeptLists::KeptLists(qint64 maxBytes) : m_maxBytes(maxBytes)
{
    m_writes.setMaxThreadCount(1);
}

KeptLists::~KeptLists()
{
    m_writes.waitForDone();
}

void KeptLists::keep(const QString &folder, const protocol::ModList &list, const QByteArray &body)
{
    // The body is shared, not copied: the reply's bytes are never changed afterwards.
    m_writes.start([folder, name = QByteArray(list.file.data(), qsizetype(list.file.size())), body,
                    tooLarge = body.size() > m_maxBytes] { write(folder, name, body, tooLarge); });
}

std::optional<KeptLists::Kept> KeptLists::load(const QString &folder, const protocol::ModList &list)
{
    m_writes.waitForDone();
    const Fd dir = openFolder(folder);
    if (!dir.isOpen())
        return std::nullopt;
    // Not a link, and never waiting: a FIFO opens at once without a writer and is refused
    // below, like anything else that is not a regular file.
    const QByteArray name(list.file.data(), qsizetype(list.file.size()));
    const Fd file(
        ::openat(dir.get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!file.isOpen() || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_size > m_maxBytes)
        return std::nullopt;
    // At most the size seen, also if the file grows meanwhile: a list is replaced by a rename,
    // never written in place.
    QByteArray body(qsizetype(opened.st_size), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < body.size()) {
        const ssize_t n = ::read(file.get(), body.data() + done, size_t(body.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        done += n;
    }
    body.truncate(done);
    const qint64 when =
        qint64(opened.st_mtim.tv_sec) * 1000 + qint64(opened.st_mtim.tv_nsec) / 1000000;
    return Kept{std::move(body), QDateTime::fromMSecsSinceEpoch(when)};
}

QString keptListSentence(const protocol::ModList &list, const QDateTime &when)
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QDateTime local = when.toLocalTime();
    return QStringLiteral("Showing the %1 list as it was on %2 at %3; the catalogue could not be "
                          "reached.")
        .arg(latin1(list.caption), english.toString(local.date(), QStringLiteral("d MMM yyyy")),
             local.time().toString(QStringLiteral("HH:mm")));
}

} // namespace tarnvale
