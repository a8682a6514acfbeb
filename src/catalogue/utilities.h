#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The utilities list (utilities.txt) as the utilities window reads it.
namespace tarnvale {

namespace utilities {

// The records of utilities.txt, cut at every ";": empty ones kept, nothing trimmed, each read
// like every catalogue text (strings::decode). An empty reply is an empty list, not one
// nameless utility.
QStringList records(const QByteArray &body);
// Fields of a record, cut at "|": 1 name, 2 Halo version, 3 download link.
QString name(const QString &record);
// The version as shown: "Undefined" when the field is empty (a space is not empty).
QString shownVersion(const QString &record);
QString link(const QString &record);
// An http or https address with a host and nothing that a browser or the desktop could take
// for something else (a control character). Only such a link is handed to the browser.
bool isWebAddress(const QString &link);

} // namespace utilities

} // namespace tarnvale
