#include "settings/settingsstore.h"

#include "core/strings.h"
#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <algorithm>

namespace tarnvale::settings {

namespace {
bool isTrue(QStringView field)
{
    return field.compare(u"true", Qt::CaseInsensitive) == 0;
}

QString complaint(const QString &what, const QString &reason)
{
    return QStringLiteral("Could not %1 the settings file \"%2\": %3")
        .arg(what, QDir::toNativeSeparators(filePath()), reason);
}

// Writes through a temporary file renamed over the old one, so a crash or a full disk never
// leaves the file empty or half written.
bool writeLine(const QString &line, QString *reason)
{
    QSaveFile file(filePath());
    if (!file.open(QIODevice::WriteOnly)) {
        *reason = file.errorString();
        return false;
    }
    const QByteArray bytes = line.toUtf8();
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        *reason = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}
} // namespace

QString firstLine(const QString &content)
{
    const auto end = std::find_if(content.cbegin(), content.cend(),
                                  [](QChar c) { return c == u'\r' || c == u'\n'; });
    return content.left(end - content.cbegin());
}

Values parse(const QString &content)
{
    using strings::field;
    const QString line = firstLine(content);
    return {field(line, u';', 1), isTrue(field(line, u';', 2)), isTrue(field(line, u';', 3))};
}

QString format(const Values &values)
{
    auto word = [](bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); };
    return values.dlto + u';' + word(values.medl) + u';' + word(values.alertdl);
}

QString filePath()
{
    return platform::machine().appFolder() + QStringLiteral("/settings");
}

Loaded load()
{
    Loaded loaded{QString::fromLatin1(defaultLine), {}, {}};
    QFile file(filePath());
    if (!file.exists()) {
        QString reason;
        if (!writeLine(loaded.line, &reason))
            loaded.error = complaint(QStringLiteral("create"), reason);
    } else if (file.open(QIODevice::ReadOnly)) {
        // Read as bytes, so that line terminators reach the fields unchanged; a folder name a
        // hand edit left in a single-byte encoding keeps its letters.
        loaded.line = firstLine(strings::decode(file.readAll()));
        if (file.error() != QFileDevice::NoError) {
            loaded.error = complaint(QStringLiteral("read"), file.errorString());
            loaded.line = QString::fromLatin1(defaultLine);
        }
    } else {
        loaded.error = complaint(QStringLiteral("read"), file.errorString());
    }
    loaded.values = parse(loaded.line);
    return loaded;
}

QString save(const Values &values)
{
    QString reason;
    if (writeLine(format(values), &reason))
        return {};
    return complaint(QStringLiteral("save"), reason);
}

} // namespace tarnvale::settings
