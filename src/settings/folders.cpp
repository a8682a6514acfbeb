/*
 * Checks a download folder name before it is saved: whether it holds characters the one-line
 * settings file cannot carry, and whether the program can write into the folder it names. Control
 * characters are found through the protocol's rule, and visible() rewrites them as marks so that
 * messages can quote a name. folderWriteProblem() tries to create a temporary file, either in the
 * folder or in its nearest existing ancestor, and reports the error text of that attempt.
 */
#include "settings/folders.h"

#include "protocol/text.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>
#include <algorithm>

namespace tarnvale::settings {

namespace {
constexpr char32_t del = 0x7f;

// Whether a file can be made in the folder: the only sure test, since permission bits say
// nothing of a read-only mount, and the superuser passes every permission check.
QString probe(const QString &folder)
{
    // QTemporaryFile fills in the XXXXXX with a unique suffix and removes the file when it goes
    // out of scope, so the probe leaves nothing behind.
    QTemporaryFile file(QDir(folder).filePath(QStringLiteral(".tarnvale-probe-XXXXXX")));
    if (file.open())
        return {};
    return file.errorString();
}

QString shown(const QString &path)
{
    return visible(QDir::toNativeSeparators(path));
}
} // namespace

bool isControl(char32_t cp)
{
    // The one rule of the catalogue's names: a folder name is shown and saved as they are.
    return protocol::isNeverApplied(cp);
}

bool holdsControl(QStringView text)
{
    const QList<uint> points = text.toUcs4();
    return std::any_of(points.cbegin(), points.cend(), [](uint cp) { return isControl(cp); });
}

QString visible(QStringView text)
{
    QString out;
    for (const uint cp : text.toUcs4()) {
        // C0 codes map onto pictures by adding 0x2400: a tab, 0x09, becomes U+2409. DEL's picture,
        // U+2421, is not at that offset, so it is handled on its own.
        if (cp < 0x20)
            out += QChar(char16_t(0x2400 + cp)); // the Control Pictures block
        else if (cp == del)
            out += QChar(char16_t(0x2421));
        else if (isControl(cp))
            out += QStringLiteral("<U+%1>").arg(cp, 4, 16, QLatin1Char('0')).toUpper();
        else
            out += QString::fromUcs4(reinterpret_cast<const char32_t *>(&cp), 1);
    }
    return out;
}

QString folderNameProblem(const QString &folder)
{
    // Line breaks are tested first so that they get the more specific message about ending the
    // settings line.
    if (folder.contains(u'\n') || folder.contains(u'\r')) {
        return QStringLiteral("The folder name \"%1\" holds a line break, which ends the line "
                              "of the settings file. Please type the name on one line. "
                              "Nothing was saved.")
            .arg(visible(folder));
    }
    const QList<uint> points = folder.toUcs4();
    const auto control =
        std::find_if(points.cbegin(), points.cend(), [](uint cp) { return isControl(cp); });
    if (control != points.cend()) {
        return QStringLiteral("The folder name \"%1\" holds a control character (U+%2), which "
                              "no folder name of the settings may hold. Please remove it. "
                              "Nothing was saved.")
            .arg(visible(folder),
                 QStringLiteral("%1").arg(*control, 4, 16, QLatin1Char('0')).toUpper());
    }
    // This message quotes the name unchanged, since by now it holds no control character.
    if (!folder.contains(u';'))
        return {};
    return QStringLiteral("The folder name \"%1\" holds a \";\", which the settings file uses "
                          "to separate the settings. Please choose a name without \";\". "
                          "Nothing was saved.")
        .arg(folder);
}

QString folderWriteProblem(const QString &path)
{
    const QFileInfo info(path);
    if (info.exists()) {
        if (!info.isDir()) {
            return QStringLiteral("Downloads cannot be saved in \"%1\": it is a file, not a "
                                  "folder. Nothing was saved.")
                .arg(shown(path));
        }
        const QString reason = probe(path);
        if (reason.isEmpty())
            return {};
        return QStringLiteral("Downloads cannot be saved in \"%1\": this program may not "
                              "write there (%2). Nothing was saved.")
            .arg(shown(path), reason);
    }
    // The nearest folder above that exists, in which the download would make the rest.
    QFileInfo above(info.absolutePath());
    // Climbs until a folder exists or the root is reached: for /home/u/a/b where only /home/u
    // exists, the probe runs in /home/u.
    while (!above.exists() && !above.isRoot())
        above.setFile(above.absolutePath());
    // A file found on the way up means the missing folders could never be made beneath it.
    if (!above.isDir()) {
        return QStringLiteral("The folder \"%1\" cannot be made: \"%2\" is a file, not a "
                              "folder. Nothing was saved.")
            .arg(shown(path), shown(above.filePath()));
    }
    const QString reason = probe(above.filePath());
    if (reason.isEmpty())
        return {};
    return QStringLiteral("The folder \"%1\" does not exist, and this program may not make it "
                          "in \"%2\" (%3). Nothing was saved.")
        .arg(shown(path), shown(above.filePath()), reason);
}

} // namespace tarnvale::settings
