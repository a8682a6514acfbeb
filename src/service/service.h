#pragma once

#include "protocol/protocol.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>
#include <string_view>

// The client's side of the catalogue protocol: where the service lives (a value of the
// build), and the protocol's paths and forms as the client's strings.
namespace tarnvale::service {

// A protocol text (a name, a field, a path) as the client's string.
inline QString text(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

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

// A form value as the bytes that go out. A text goes as UTF-8; a name read from the catalogue
// goes back as the bytes it came as (raw), so that the service finds the name it served even
// when it is not UTF-8.
struct FormValue {
    FormValue() = default;
    FormValue(const QString &text) : bytes(text.toUtf8()) {}
    FormValue(const char *utf8) : bytes(utf8) {}
    static FormValue raw(QByteArrayView bytes)
    {
        FormValue value;
        value.bytes = bytes.toByteArray();
        return value;
    }
    QByteArray bytes;
};

// A form's fields, in the order they were put in; the service relies on no order.
using Form = QList<QPair<QString, FormValue>>;
// "application/x-www-form-urlencoded" as the request script reads it; texts go as UTF-8.
QByteArray encodeFormValue(const QString &text);
QByteArray encodeForm(const Form &form);

} // namespace tarnvale::service
