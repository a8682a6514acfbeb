#include "catalogue/utilities.h"

#include "core/strings.h"
#include "protocol/text.h"

#include <QUrl>
#include <algorithm>

namespace tarnvale {

namespace utilities {

QStringList records(const QByteArray &body)
{
    return strings::decodedPieces(body, ';');
}

QString name(const QString &record)
{
    return strings::field(record, u'|', 1);
}

QString shownVersion(const QString &record)
{
    const QString version = strings::field(record, u'|', 2);
    return version.isEmpty() ? QStringLiteral("Undefined") : version;
}

QString link(const QString &record)
{
    return strings::field(record, u'|', 3);
}

bool isWebAddress(const QString &link)
{
    // A space inside is fine (file names have them); a control character, or a bidi control
    // that makes the address read as another, is not.
    const bool clean = std::none_of(link.begin(), link.end(),
                                    [](QChar c) { return protocol::isNeverApplied(c.unicode()); });
    if (!clean)
        return false;
    const QUrl url(link, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

} // namespace utilities

} // namespace tarnvale
