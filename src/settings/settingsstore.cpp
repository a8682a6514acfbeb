/*
 * Reads and writes the one-line settings file in the machine's application folder. load() creates
 * the file with the default line when it is missing; otherwise it decodes the bytes and hands them
 * to read(). read() cuts the line with settingsLine() and parse(), and puts the default folder in
 * place of a name holding a control character. save() formats the values as "folder;true;false"
 * and writes them through writeLine(), which commits a whole new file or leaves the old one. Each
 * error comes back as a sentence naming the file.
 */
#include "settings/settingsstore.h"

#include "core/strings.h"
#include "platform/platform.h"
#include "settings/folders.h"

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
    // A short write or a failed commit discards the temporary file, which leaves the old settings
    // file as it was.
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        *reason = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}
} // namespace

QString settingsLine(const QString &content)
{
    // The search for a line break starts at the first ";", so a break inside the folder name stays
    // in the line: "a\nb;true;true\n" gives "a\nb;true;true".
    const qsizetype folderEnd = content.indexOf(u';');
    const auto from = content.cbegin() + (folderEnd < 0 ? 0 : folderEnd);
    const auto end =
        std::find_if(from, content.cend(), [](QChar c) { return c == u'\r' || c == u'\n'; });
    return content.left(end - content.cbegin());
}

Values parse(const QString &content)
{
    using strings::field;
    const QString line = settingsLine(content);
    // A missing switch field is empty and so reads as false: "x;TRUE" gives folder x, medl true
    // and alertdl false.
    return {field(line, u';', 1), isTrue(field(line, u';', 2)), isTrue(field(line, u';', 3))};
}

Loaded read(const QString &content, const QString &path)
{
    Loaded loaded{settingsLine(content), parse(content), {}, {}};
    if (holdsControl(loaded.values.dlto)) {
        const QString fallback = strings::field(QString::fromLatin1(defaultLine), u';', 1);
        loaded.unusableFolder =
            QStringLiteral("The settings file \"%1\" names the download folder \"%2\", which "
                           "holds a control character such as a line break. Downloads go to "
                           "\"%3\" until another folder is saved in Settings.")
                .arg(QDir::toNativeSeparators(path), visible(loaded.values.dlto), fallback);
        loaded.values.dlto = fallback;
    }
    return loaded;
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
    Loaded loaded{QString::fromLatin1(defaultLine), {}, {}, {}};
    QFile file(filePath());
    if (!file.exists()) {
        QString reason;
        if (!writeLine(loaded.line, &reason))
            loaded.error = complaint(QStringLiteral("create"), reason);
    } else if (file.open(QIODevice::ReadOnly)) {
        // Read as bytes, so that line terminators reach the fields unchanged; a folder name a
        // hand edit left in a single-byte encoding keeps its letters.
        const QString content = strings::decode(file.readAll());
        // A read error after opening keeps the default line and values instead of half-read
        // content.
        if (file.error() == QFileDevice::NoError)
            return read(content, filePath());
        loaded.error = complaint(QStringLiteral("read"), file.errorString());
    } else {
        loaded.error = complaint(QStringLiteral("read"), file.errorString());
    }
    // Reached after creating the file or after an error; either way the values are those of the
    // default line.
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
