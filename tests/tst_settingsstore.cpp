// The settings file: reading the line, the first start, saving, and files that fail.
#include "core/strings.h"
#include "settings/settingswin.h"
#include "support/fakeplatform.h"
#include "support/testmain.h"
#include "ui/application.h"

#include <QFile>
#include <QTest>

using namespace tarnvale;

namespace {
// Replaces the whole file with the given bytes. A failed open is recorded as a test failure, but
// QVERIFY only returns from this helper, so the calling test goes on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Returns "<missing>" when the file cannot be opened. That keeps an absent file apart from an
// empty one, so a comparison against the expected content fails rather than passes.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}
} // namespace

// Each private slot is one test. line_data feeds line one row at a time, and every test builds its
// own FakePlatform so no file outlives it.
class TestSettingsStore : public QObject {
    Q_OBJECT
private slots:
    void line_data();
    void line();
    void firstStartCreatesTheDefaultFile();
    void loadNeverRewritesAFile();
    void saveReplacesTheWholeLine();
    void unwritableFolderKeepsTheDefaultsAndSaysSo();
};

// Each row gives the raw file bytes, then what App holds after the load. The last column is empty
// when the folder is usable; otherwise it holds the name as the message must show it, with each
// control character replaced by its visible symbol or spelled as <U+...>.
void TestSettingsStore::line_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("dlto");
    QTest::addColumn<bool>("medl");
    QTest::addColumn<bool>("alertdl");
    QTest::addColumn<QString>("unusable"); // the folder name told as unusable, shown as told
    QTest::newRow("default") << QByteArray("Mod Downloads;true;true") << "Mod Downloads" << true
                             << true << QString();
    QTest::newRow("letter case") << QByteArray("Downloads;TRUE;True") << "Downloads" << true << true
                                 << QString();
    // Only "true", in any letter case, reads as true: "yes" and "1" both give false.
    QTest::newRow("other words") << QByteArray("Downloads;yes;1") << "Downloads" << false << false
                                 << QString();
    // Switches with no field to read from are false, not the defaults.
    QTest::newRow("folder only") << QByteArray("Downloads") << "Downloads" << false << false
                                 << QString();
    // An empty file is still a file: it gives an empty folder and both switches false. Only a
    // missing file brings the defaults.
    QTest::newRow("empty") << QByteArray() << "" << false << false << QString();
    // The line ends at its first line break, as a text editor saves it.
    QTest::newRow("LF after the line")
        << QByteArray("Downloads;true;true\n") << "Downloads" << true << true << QString();
    QTest::newRow("CR LF after the line")
        << QByteArray("Downloads;true;true\r\n") << "Downloads" << true << true << QString();
    QTest::newRow("CR alone") << QByteArray("Downloads;true;true\r") << "Downloads" << true << true
                              << QString();
    // Only the first line counts, so the second line's switches never reach App.
    QTest::newRow("second line ignored") << QByteArray("Downloads;false;true\nOther;true;false")
                                         << "Downloads" << false << true << QString();
    // The line ends after "tr", which is not "true". The third field is then missing, so both
    // switches are false.
    QTest::newRow("break inside a field")
        << QByteArray("Downloads;tr\nue;true") << "Downloads" << false << false << QString();
    QTest::newRow("folder only, LF after it")
        << QByteArray("Downloads\n") << "Downloads" << false << false << QString();
    // A line break inside the folder's name, as older copies saved a pasted one: the switches
    // after it stay what they were, and the name, which no folder can have, is told and not used.
    QTest::newRow("break inside the folder")
        << QByteArray("Halo\nMods;true;true") << "Mod Downloads" << true << true
        << QStringLiteral("Halo\u240aMods");
    QTest::newRow("CR LF inside the folder")
        << QByteArray("Halo\r\nMods;false;true\r\n") << "Mod Downloads" << false << true
        << QStringLiteral("Halo\u240d\u240aMods");
    // The break comes first, inside the folder's field, so the line runs on past it. The switches
    // "true" and "false" are still read, while the folder falls back to the default and is told.
    QTest::newRow("break first") << QByteArray("\nDownloads;true;false") << "Mod Downloads" << true
                                 << false << QStringLiteral("\u240aDownloads");
    // A tab is refused like a line break: any control character makes the folder unusable.
    QTest::newRow("tab in the folder") << QByteArray("Halo\tMods;true;true") << "Mod Downloads"
                                       << true << true << QStringLiteral("Halo\u2409Mods");
    // The bytes decode to U+202E, which is told spelled out as <U+202E> rather than shown as
    // itself.
    QTest::newRow("bidi control in the folder")
        << QByteArray("Mods\xe2\x80\xaepiz.exe;true;true") << "Mod Downloads" << true << true
        << QStringLiteral("Mods<U+202E>piz.exe");
    // Fields after the third are ignored.
    QTest::newRow("extra field") << QByteArray("Downloads;true;true;extra") << "Downloads" << true
                                 << true << QString();
    // Fields split at every ";". "My;Files;true;true" gives folder "My" and medl from "Files",
    // which is false. alertdl comes from the first "true", and the last "true" is dropped.
    QTest::newRow("semicolon in folder")
        << QByteArray("My;Files;true;true") << "My" << false << true << QString();
    // Nothing is trimmed: the folder keeps " D ", and " true" with its leading space is not true.
    QTest::newRow("spaces kept") << QByteArray(" D ; true;false") << " D " << false << false
                                 << QString();
    QTest::newRow("UTF-8 folder") << QByteArray("T\xc3\xa9l\xc3\xa9"
                                                "chargements;false;TRUE")
                                  << QStringLiteral("T\u00e9l\u00e9chargements") << false << true
                                  << QString();
    // A hand edit in a single-byte encoding keeps its letters.
    QTest::newRow("single-byte folder")
        << QByteArray("T\xe9l\xe9"
                      "chargements;true;true")
        << QStringLiteral("T\u00e9l\u00e9chargements") << true << true << QString();
    // The explicit length 17 keeps the bytes after the NUL, which would otherwise end the literal.
    // The NUL counts as a control character and is told as U+2400.
    QTest::newRow("UTF-8 folder holding NUL")
        << QByteArray("T\xc3\xa9l\0\xc3\xa9;true;true", 17) << "Mod Downloads" << true << true
        << QStringLiteral("T\u00e9l\u2400\u00e9");
}

// For each row: load, check the returned line against the file, check App and the messages, then
// check that the file is unchanged.
void TestSettingsStore::line()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, dlto);
    QFETCH(bool, medl);
    QFETCH(bool, alertdl);
    QFETCH(QString, unusable);
    FakePlatform platform;
    writeFile(settings::filePath(), content);
    const QString line = settings::loadIntoApp();
    // The line ends at the first line break after the folder's field.
    QVERIFY(strings::decode(content).startsWith(line));
    // Everything after the first ";" must hold no CR or LF. For "Halo\nMods;true;true" the line
    // keeps the break inside the folder, but rest is "true;true".
    const QString rest = line.section(u';', 1);
    QVERIFY(!rest.contains(u'\n') && !rest.contains(u'\r'));
    // When the folder is unusable, the line still holds the raw name while App gets the default,
    // so the first field is compared only for usable rows.
    if (unusable.isEmpty())
        QCOMPARE(line.section(u';', 0, 0), dlto);
    QCOMPARE(App()->dlto, dlto);
    QCOMPARE(App()->medl, medl);
    QCOMPARE(App()->alertdl, alertdl);
    // Exactly one message, naming the file path and the shown name, for an unusable folder; none
    // otherwise.
    const QStringList told =
        unusable.isEmpty()
            ? QStringList()
            : QStringList{QStringLiteral("The settings file \"%1\" names the download folder "
                                         "\"%2\", which holds a control character such as a "
                                         "line break. Downloads go to \"Mod Downloads\" until "
                                         "another folder is saved in Settings.")
                              .arg(settings::filePath(), unusable)};
    QCOMPARE(platform.messages, told);
    // The file stays as it was, for the user to mend in Settings.
    QCOMPARE(readFile(settings::filePath()), content);
}

// With no file, the load writes and returns the default line. The size of 23 ("Mod Downloads" is
// 13 bytes, plus ";true" twice) shows that no line break is written after it.
void TestSettingsStore::firstStartCreatesTheDefaultFile()
{
    FakePlatform platform;
    QVERIFY(!QFile::exists(settings::filePath()));
    QCOMPARE(settings::loadIntoApp(), QStringLiteral("Mod Downloads;true;true"));
    QCOMPARE(readFile(settings::filePath()), QByteArray("Mod Downloads;true;true"));
    QCOMPARE(QFileInfo(settings::filePath()).size(), 23);
    QCOMPARE(App()->dlto, QStringLiteral("Mod Downloads"));
    QVERIFY(App()->medl && App()->alertdl);
    QCOMPARE(App()->cversion, QStringLiteral("2.1211"));
}

void TestSettingsStore::loadNeverRewritesAFile()
{
    FakePlatform platform;
    // Both an empty file and a malformed one with empty fields and blank CRLF lines must keep
    // their bytes and their modification time.
    for (const QByteArray &content : {QByteArray(), QByteArray("x;;\r\n\r\ny")}) {
        writeFile(settings::filePath(), content);
        const QDateTime before = QFileInfo(settings::filePath()).lastModified();
        settings::loadIntoApp();
        QCOMPARE(readFile(settings::filePath()), content);
        QCOMPARE(QFileInfo(settings::filePath()).lastModified(), before);
    }
}

// A shorter save after a longer one must leave no tail of the old line. Saving also leaves App as
// it was.
void TestSettingsStore::saveReplacesTheWholeLine()
{
    FakePlatform platform;
    App()->dlto = QStringLiteral("Before");
    // The fields are the folder, medl and alertdl in that order, as the last save's "D;false;true"
    // shows. true means the file was written.
    QVERIFY(settings::saveOrTell({QStringLiteral("A much longer folder name"), true, true}));
    QVERIFY(settings::saveOrTell({QString(), false, false}));
    QCOMPARE(readFile(settings::filePath()), QByteArray(";false;false"));
    QCOMPARE(App()->dlto, QStringLiteral("Before")); // a save changes only the file
    QVERIFY(settings::saveOrTell({QStringLiteral("D"), false, true}));
    QCOMPARE(readFile(settings::filePath()), QByteArray("D;false;true"));
}

void TestSettingsStore::unwritableFolderKeepsTheDefaultsAndSaysSo()
{
    FakePlatform platform;
    // A file where the application's folder should be: nothing can be created inside it.
    platform.appDir = platform.folder.filePath(QStringLiteral("not-a-folder"));
    writeFile(platform.appDir, "x");

    // The store itself only says why; showing it is its caller's part.
    const settings::Loaded loaded = settings::load();
    // load still returns the default line and puts its reason, holding the file path, in error.
    QCOMPARE(loaded.line, QStringLiteral("Mod Downloads;true;true"));
    QVERIFY(loaded.error.contains(settings::filePath()));
    QVERIFY(platform.messages.isEmpty());

    // loadIntoApp applies the defaults and shows the load error: one message.
    QCOMPARE(settings::loadIntoApp(), QStringLiteral("Mod Downloads;true;true"));
    QCOMPARE(App()->dlto, QStringLiteral("Mod Downloads"));
    QCOMPARE(platform.messages.size(), 1);
    QVERIFY(platform.messages[0].contains(settings::filePath()));

    // A failed save returns false and adds its own message. The file that blocks the folder keeps
    // its one byte.
    QVERIFY(!settings::saveOrTell({QStringLiteral("D"), true, true}));
    QCOMPARE(platform.messages.size(), 2);
    QVERIFY(platform.messages[1].contains(settings::filePath()));
    QCOMPARE(readFile(platform.appDir), QByteArray("x"));
}

TARNVALE_TEST_MAIN(TestSettingsStore)
#include "tst_settingsstore.moc"
