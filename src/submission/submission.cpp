#include "submission/submission.h"

#include "service/fields.h"

namespace tarnvale {

namespace submission {

int bannedMatches(const QByteArray &list, const QString &ip)
{
    int matches = 0;
    for (const QString &entry : service::decodedPieces(list, '|')) {
        if (entry.compare(ip, Qt::CaseInsensitive) == 0)
            ++matches;
    }
    return matches;
}

QList<QByteArray> mapNames(const QByteArray &list)
{
    return service::bytePieces(list, ',');
}

service::Form form(const Entry &entry)
{
    using service::text;
    auto word = [&](bool on) { return text(on ? protocol::ticked : protocol::unticked); };
    // The edition boxes are named by their lists' keys: trial, pc, xbox, halo2.
    const auto &lists = protocol::modLists;
    namespace field = protocol::field;
    return {
        {text(field::modname), entry.modname},
        {text(field::modlink), entry.modlink},
        {text(field::modmaker), entry.modmaker},
        {text(lists[1].key), word(entry.pc)},
        {text(lists[0].key), word(entry.trial)},
        {text(lists[2].key), word(entry.xbox)},
        {text(lists[3].key), word(entry.halo2)},
        {text(field::utility), word(entry.utility)},
        {text(field::map), service::FormValue::raw(entry.map)},
        {text(field::version), text(protocol::version)},
        {text(field::action), text(protocol::action::getlisted)},
    };
}

platform::HttpRequest *send(const service::Form &form, QObject *owner)
{
    auto *request = new platform::HttpRequest(owner);
    request->setObjectName(QStringLiteral("submitsocket"));
    QObject::connect(request, &platform::HttpRequest::pageReceived, request, &QObject::deleteLater);
    QObject::connect(request, &platform::HttpRequest::error, request, &QObject::deleteLater);
    request->setFormData(form);
    request->post(service::requestScriptUrl());
    return request;
}

} // namespace submission

} // namespace tarnvale
