/*
 * Reads the banned-address and map lists the service sends, builds and posts a submission, and
 * remembers the latest one the service did not take. The Get Listed window runs bannedMatches and
 * mapNames on fetched bodies, missingParts before sending, then form and send. A request from send
 * can be given to Unsent::follow, where the serial m_latest lets only the newest submission's
 * answer decide what is kept.
 */
#include "submission/submission.h"

#include "core/service.h"
#include "core/strings.h"
#include "platform/failure.h"
#include "protocol/protocol.h"

namespace tarnvale {

namespace submission {

int bannedMatches(const QByteArray &list, const QString &ip)
{
    int matches = 0;
    // Every matching entry counts, so an address listed twice gives 2, and the Get Listed window
    // shows one box per match.
    for (const QString &entry : strings::decodedPieces(list, '|')) {
        if (entry.compare(ip, Qt::CaseInsensitive) == 0)
            ++matches;
    }
    return matches;
}

QList<QByteArray> mapNames(const QByteArray &list)
{
    return strings::bytePieces(list, ',');
}

protocol::Form form(const Entry &entry)
{
    using std::string;
    // Each tick box goes as one of the protocol's two words, never as a bool.
    auto word = [](bool on) { return string(on ? protocol::ticked : protocol::unticked); };
    namespace field = protocol::field;
    // Texts go as UTF-8; the map as the bytes the map list gave. The edition boxes are named
    // by their lists' keys.
    return {
        {string(field::modname), entry.modname.toStdString()},
        {string(field::modlink), entry.modlink.toStdString()},
        {string(field::modmaker), entry.modmaker.toStdString()},
        {string(protocol::pcList.key), word(entry.pc)},
        {string(protocol::trialList.key), word(entry.trial)},
        {string(protocol::xboxList.key), word(entry.xbox)},
        {string(protocol::halo2List.key), word(entry.halo2)},
        {string(field::utility), word(entry.utility)},
        {string(field::map), entry.map.toStdString()},
        {string(field::version), string(protocol::version)},
        {string(field::action), string(protocol::action::getlisted)},
    };
}

QString missingParts(const Entry &entry, bool mapPicked, bool mapsOffered)
{
    QStringList lines;
    if (!mapPicked) {
        lines << (mapsOffered ? QStringLiteral("- Pick the map of your mod under \"Map:\".")
                              : QStringLiteral("- There is no map to pick: the catalogue's map "
                                               "list did not arrive. Close this window and open "
                                               "it again to fetch it again."));
    }
    if (entry.modname.isEmpty())
        lines << QStringLiteral("- Fill in the name of your mod under \"Mod Name\".");
    if (entry.modlink.isEmpty())
        lines << QStringLiteral("- Fill in the web address of your mod's file under \"Link\".");
    if (lines.isEmpty())
        return {};
    // The heading goes first only once something is known to be missing, so a complete entry gives
    // an empty string.
    lines.prepend(QStringLiteral("Nothing was sent yet:"));
    return lines.join(u'\n');
}

platform::HttpRequest *send(const protocol::Form &form, QObject *owner)
{
    auto *request = new platform::HttpRequest(owner);
    request->setObjectName(QStringLiteral("submitsocket"));
    // deleteLater rather than delete: other receivers of the same signal, such as follow's, still
    // run before the request goes.
    QObject::connect(request, &platform::HttpRequest::pageReceived, request, &QObject::deleteLater);
    QObject::connect(request, &platform::HttpRequest::error, request, &QObject::deleteLater);
    request->setFormData(form);
    request->post(service::requestScriptUrl());
    return request;
}

void Unsent::follow(platform::HttpRequest *request, const Entry &entry)
{
    // Until its answer comes, the submission is in flight, not unsent: a window opened now
    // starts empty rather than offering what was just sent.
    m_entry.reset();
    // Example: follow on A takes serial 1 and follow on B takes 2; A's answer arriving after that
    // sees 1 != 2 and changes nothing.
    const quint64 serial = ++m_latest;
    auto settle = [this, serial, entry](bool taken) {
        if (serial != m_latest)
            return;
        if (taken)
            m_entry.reset();
        else
            m_entry = entry;
    };
    connect(request, &platform::HttpRequest::pageReceived, this,
            [settle](const platform::HttpReply &reply) {
                // A reply that arrived but carries a failure status keeps the entry, like a
                // request that failed outright.
                settle(!platform::replyFailure(reply).has_value());
            });
    connect(request, &platform::HttpRequest::error, this, [settle](int) { settle(false); });
}

} // namespace submission

} // namespace tarnvale
