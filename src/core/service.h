#pragma once

#include <QByteArray>
#include <QString>
#include <string_view>

// Where the catalogue service lives (a value of the build) and the protocol's addresses as the
// client's strings.
namespace tarnvale::service {

// The base URL: scheme and host (and a port when the build names one), no trailing "/".
QString baseUrl();
// Tests point the client at an in-process service.
void setBaseUrl(const QString &url);

// The base URL followed by a path, unchanged.
QString url(std::string_view path);
// The address of a file the service serves below its "tarnvale" folder.
QString fileUrl(std::string_view file);
// The request script's address; replies to posts to it are told apart from lists by it.
QString requestScriptUrl();
QString bugReportUrl();
// Where the service keeps a mod's file, as text in the author's letter case: what the
// broken-link report sends.
QString uploadAddress(const QString &author, const QString &file);
// The address a download fetches: the names' bytes lower-cased and each encoded as one path
// segment, so that any name the service files can be fetched.
QString downloadUrl(const QByteArray &author, const QByteArray &file);
QString downloadUrl(const QString &author, const QString &file);

} // namespace tarnvale::service
