/*
 * Turns the protocol's paths into full addresses on one base URL, held in a function-local static
 * that setBaseUrl replaces for every later call. Paths arrive as UTF-8 string_views and are
 * decoded before being appended to the base.
 */
#include "core/service.h"

#include "protocol/protocol.h"
#include "protocol/uploads.h"

namespace tarnvale::service {

namespace {
// Initialised from the build's value on first use; the reference lets setBaseUrl overwrite it in
// place.
QString &base()
{
    static QString url = QStringLiteral(TARNVALE_BASE_URL);
    return url;
}

QString text(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

std::string_view view(const QByteArray &bytes)
{
    return {bytes.constData(), size_t(bytes.size())};
}
} // namespace

QString baseUrl()
{
    return base();
}

void setBaseUrl(const QString &url)
{
    base() = url;
}

QString url(std::string_view path)
{
    return base() + text(path);
}

QString fileUrl(std::string_view file)
{
    return url(protocol::path(file));
}

QString requestScriptUrl()
{
    return fileUrl(protocol::requestScriptFile);
}

QString bugReportUrl()
{
    return url(protocol::bugReportPath());
}

QString uploadAddress(const QString &author, const QString &file)
{
    // Author and file are joined as given, neither encoded nor lower-cased, so the author's letter
    // case survives.
    return base() + text(protocol::uploadsPath()) + author + u'/' + file;
}

QString downloadUrl(const QByteArray &author, const QByteArray &file)
{
    // The base URL is lower-cased too: the whole address is, as the service expects it.
    return base().toLower() + text(protocol::uploadTarget(view(author), view(file)));
}

QString downloadUrl(const QString &author, const QString &file)
{
    // Goes through UTF-8, so it equals Mod::downloadUrl only for a mod whose bytes are their
    // UTF-8.
    return downloadUrl(author.toUtf8(), file.toUtf8());
}

} // namespace tarnvale::service
