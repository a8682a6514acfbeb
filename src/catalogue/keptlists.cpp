#include "catalogue/keptlists.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>

namespace tarnvale {

namespace {

QString latin1(std::string_view text)
{
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

QString pathOf(const QString &folder, const protocol::ModList &list)
{
    return folder + u'/' + latin1(list.file);
}

void write(const QString &folder, const QString &path, const QByteArray &body, bool tooLarge)
{
    if (tooLarge) {
        QFile::remove(path);
        return;
    }
    if (!QDir().mkpath(folder))
        return;
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(body) == body.size())
        file.commit();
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
    m_writes.start([folder, path = pathOf(folder, list), body,
                    tooLarge = body.size() > m_maxBytes] { write(folder, path, body, tooLarge); });
}

std::optional<KeptLists::Kept> KeptLists::load(const QString &folder, const protocol::ModList &list)
{
    m_writes.waitForDone();
    QFile file(pathOf(folder, list));
    if (!file.open(QIODevice::ReadOnly) || file.size() > m_maxBytes)
        return std::nullopt;
    // At most the bound, also if the file grows meanwhile: a list is replaced by a rename,
    // never written in place.
    QByteArray body = file.read(file.size());
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return Kept{std::move(body), QFileInfo(file).lastModified()};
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
