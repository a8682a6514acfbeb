// The settings window: what each activation loads, what "Ok" saves or refuses, and that the
// close box saves nothing.
#include "catalogue/mainwindow.h"
#include "platform/desktop.h"
#include "settings/settingswin.h"
#include "support/fakeplatform.h"
#include "support/testmain.h"
#include "ui/application.h"
#include "ui/menu.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <memory>
#include <unistd.h>

namespace {
// This is both the row value meaning "no file" and what read() returns when the file cannot be
// opened, so the two compare equal.
const QByteArray missing = "<missing>";
}

// init and cleanup run around every test. The fixture holds the fake platform and a guarded
// pointer to the settings window that each test opens.
class TestSettingsWin : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void activationLoadsTheFile_data();
    void activationLoadsTheFile();
    void activationDropsUnsavedEdits();
    void okSaves_data();
    void okSaves();
    void okRefuses_data();
    void okRefuses();
    void pastedLineBreakIsNeverSaved();
    void unusableFolderInTheFileIsToldOnce();
    void browse_data();
    void browse();
    void closeBoxSavesNothing();
    void unreadableFileIsReportedOnce();
    void failedSaveKeepsTheWindow();
    void comingBackFromItsOwnBoxKeepsWhatWasTyped();
    void opensOnce();
    void browseMovesNoControl();

private:
    // The settings file sits directly in the fake platform's folder. Tests make a folder named
    // "settings" there to make the file unreadable and unreplaceable.
    QString path() const { return platform->folder.path() + QStringLiteral("/settings"); }
    void write(const QByteArray &content);
    QByteArray read() const;
    void activate();
    void open();

    // Recreated in init for every test, so files and recorded messages never carry over.
    std::unique_ptr<FakePlatform> platform;
    // A QPointer becomes null once the window is deleted, which cleanup and closeBoxSavesNothing
    // rely on.
    QPointer<tarnvale::settingswin> window;
};

// App starts with "before" and both switches false, values that differ from what most rows load,
// so a test can tell whether a load reached App.
void TestSettingsWin::init()
{
    platform = std::make_unique<FakePlatform>();
    tarnvale::App()->dlto = QStringLiteral("before");
    tarnvale::App()->medl = false;
    tarnvale::App()->alertdl = false;
}

// Every window must be closed and deleted before the fake platform is dropped; a window still
// alive here fails the test.
void TestSettingsWin::cleanup()
{
    closeAllWindows();
    QVERIFY(!window);
    platform.reset();
}

void TestSettingsWin::write(const QByteArray &content)
{
    QFile file(path());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QByteArray TestSettingsWin::read() const
{
    QFile file(path());
    if (!file.open(QIODevice::ReadOnly))
        return missing;
    return file.readAll();
}

// What the window system sends when the window becomes the active one.
void TestSettingsWin::activate()
{
    // sendEvent delivers the event at once, so whatever the window does on activation has finished
    // when this returns.
    QEvent event(QEvent::WindowActivate);
    QCoreApplication::sendEvent(window, &event);
}

// Fetching the window alone is not enough: the tests rely on the activation that follows for the
// file to be loaded.
void TestSettingsWin::open()
{
    window = tarnvale::instance::settingswin();
    activate();
}

void TestSettingsWin::activationLoadsTheFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("medl");
    QTest::addColumn<bool>("alertdl");

    // With no file, the first activation writes the default line and shows it.
    QTest::newRow("no file") << missing << "Mod Downloads" << true << true;
    QTest::newRow("D;false;TRUE") << QByteArray("D;false;TRUE") << "D" << false << true;
    QTest::newRow("empty file") << QByteArray() << "" << false << false;
    QTest::newRow("line break after the last field")
        << QByteArray("Downloads;true;true\r\n") << "Downloads" << true << true;
    QTest::newRow("folder alone") << QByteArray("Downloads") << "Downloads" << false << false;
}

void TestSettingsWin::activationLoadsTheFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, folder);
    QFETCH(bool, medl);
    QFETCH(bool, alertdl);
    if (content != missing)
        write(content);
    open();

    QCOMPARE(window->dlto->text(), folder);
    QCOMPARE(window->medl->isChecked(), medl);
    QCOMPARE(window->alertdl->isChecked(), alertdl);
    QCOMPARE(tarnvale::App()->dlto, folder);
    QCOMPARE(tarnvale::App()->medl, medl);
    QCOMPARE(tarnvale::App()->alertdl, alertdl);
    // With no file, the file afterwards holds the default line. Otherwise rawdata is the first
    // line: "Downloads;true;true\r\n" split at '\r' gives "Downloads;true;true".
    const QByteArray expected =
        content == missing ? QByteArray("Mod Downloads;true;true") : content;
    // The settings line is the file's first line; the file itself is never rewritten.
    QCOMPARE(window->rawdata.toUtf8(), expected.split('\r').first());
    QCOMPARE(read(), expected);
    // None of these rows may produce a message.
    QVERIFY(platform->messages.isEmpty());
}

// Unsaved changes in the window are thrown away by the next activation, which reloads from the
// file.
void TestSettingsWin::activationDropsUnsavedEdits()
{
    write("Saved;true;false");
    open();
    window->dlto->setText(QStringLiteral("Typed but not saved"));
    window->alertdl->setChecked(true);
    // A hand edit made meanwhile is what the next activation shows, in the window and in App.
    write("Edited;false;false");
    activate();
    QCOMPARE(window->dlto->text(), QStringLiteral("Edited"));
    QVERIFY(!window->medl->isChecked());
    QVERIFY(!window->alertdl->isChecked());
    QCOMPARE(tarnvale::App()->dlto, QStringLiteral("Edited"));
    QVERIFY(!tarnvale::App()->medl);
    QCOMPARE(read(), QByteArray("Edited;false;false"));
}

void TestSettingsWin::okSaves_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("medl");
    QTest::addColumn<bool>("alertdl");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("empty, both cleared") << "" << false << false << QByteArray(";false;false");
    QTest::newRow("spaces kept") << " My Mods " << true << false
                                 << QByteArray(" My Mods ;true;false");
    QTest::newRow("nested folder")
        << "Mods/Halo" << false << true << QByteArray("Mods/Halo;false;true");
}

void TestSettingsWin::okSaves()
{
    QFETCH(QString, folder);
    QFETCH(bool, medl);
    QFETCH(bool, alertdl);
    QFETCH(QByteArray, line);
    // The old line is longer than any new one, so bytes left over from it would show in the saved
    // file.
    write("Old folder, longer than the new line;true;true");
    open();
    window->dlto->setText(folder);
    window->medl->setChecked(medl);
    window->alertdl->setChecked(alertdl);

    // The box is up while the window is still open and the file already written.
    bool openDuringBox = false;
    QByteArray fileDuringBox;
    // Runs while the "Settings Saved" box is modal. It records whether the window was still
    // visible then and what the file already held.
    platform->whileModal = [&](const QString &) {
        openDuringBox = window && window->isVisible();
        fileDuringBox = read();
    };
    QTest::mouseClick(window->okbtn, Qt::LeftButton);
    // Exactly one message, the confirmation, for a successful save.
    QCOMPARE(platform->messages, QStringList{QStringLiteral("Settings Saved")});
    QVERIFY(openDuringBox);
    QCOMPARE(fileDuringBox, line);
    // The window closes only after the box is dismissed.
    QVERIFY(window->isClosed());
    QCOMPARE(read(), line);
    // What was saved is in force at once, without a load.
    QCOMPARE(tarnvale::App()->dlto, folder);
    QCOMPARE(tarnvale::App()->medl, medl);
    QCOMPARE(tarnvale::App()->alertdl, alertdl);
}

// The second column is a substring the single refusal message must contain, with "@" replaced by
// the application folder.
void TestSettingsWin::okRefuses_data()
{
    QTest::addColumn<QString>("folder"); // "@" stands for the test's application folder
    QTest::addColumn<QString>("said");   // a part of the message

    QTest::newRow("semicolon") << "My;Files"
                               << "holds a \";\", which the settings file uses";
    QTest::newRow("line break") << "Halo\nMods"
                                << "\"Halo\u240aMods\" holds a line break, which ends the line";
    QTest::newRow("carriage return") << "Halo\rMods"
                                     << "\"Halo\u240dMods\" holds a line break";
    QTest::newRow("tab") << "Halo\tMods"
                         << "\"Halo\u2409Mods\" holds a control character (U+0009)";
    QTest::newRow("other C0 control")
        << QStringLiteral("Halo\u0001Mods") << "holds a control character (U+0001)";
    QTest::newRow("DEL") << QStringLiteral("Mods\u007f") << "holds a control character (U+007F)";
    QTest::newRow("C1 control") << QStringLiteral("Mods\u0085")
                                << "\"Mods<U+0085>\" holds a control character (U+0085)";
    QTest::newRow("bidi override")
        << QStringLiteral("Mods\u202epiz.exe") << "holds a control character (U+202E)";
    // The catalogue's rule: a line separator breaks a one-line name in two.
    QTest::newRow("line separator")
        << QStringLiteral("Halo\u2028Mods") << "\"Halo<U+2028>Mods\" holds a control character";
    // The settings file itself is a file, so it cannot be used as the download folder.
    QTest::newRow("a file") << "@/settings"
                            << "Downloads cannot be saved in \"@/settings\": it is a file, not a "
                               "folder.";
    // A relative name is resolved against the application folder: "settings/Mods" becomes
    // "@/settings/Mods", whose parent is the settings file.
    QTest::newRow("below a file")
        << "settings/Mods"
        << "The folder \"@/settings/Mods\" cannot be made: \"@/settings\" "
           "is a file, not a folder.";
    // A folder nobody may write into, the superuser included.
    QTest::newRow("folder nobody may write")
        << "/sys"
        << "Downloads cannot be saved in \"/sys\": this program may not write there (";
    // The folder does not exist, and its nearest existing parent cannot be written, so it cannot
    // be made.
    QTest::newRow("missing below such a folder")
        << "/sys/Mod Downloads"
        << "The folder \"/sys/Mod Downloads\" does not exist, and this program may not make it "
           "in \"/sys\" (";
    QTest::newRow("read-only folder")
        << "@/readonly"
        << "Downloads cannot be saved in \"@/readonly\": this program may not "
           "write there (";
}

// For each name that must be refused: click Ok, then check that one message was shown over the
// window, that the file and App are unchanged, and that the window keeps what was typed.
void TestSettingsWin::okRefuses()
{
    QFETCH(QString, folder);
    QFETCH(QString, said);
    const QString app = platform->folder.path();
    // Only this row needs a read-only folder. It is made with owner read and execute only, and the
    // test is skipped for the superuser, who could still write there.
    if (QTest::currentDataTag() == QByteArray("read-only folder")) {
        if (geteuid() == 0)
            QSKIP("the superuser writes into a read-only folder; /sys stands for it above");
        QVERIFY(QDir(app).mkdir(QStringLiteral("readonly")));
        QVERIFY(QFile::setPermissions(app + QStringLiteral("/readonly"),
                                      QFile::ReadOwner | QFile::ExeOwner));
    }
    write("Mod Downloads;true;true");
    open();
    window->dlto->setText(QString(folder).replace(u'@', app));
    window->medl->setChecked(false);
    QTest::mouseClick(window->okbtn, Qt::LeftButton);
    // Exactly one message, ending "Nothing was saved.". The raw text is printed if the expected
    // part is missing.
    QCOMPARE(platform->messages.size(), 1);
    QVERIFY2(platform->messages.first().contains(QString(said).replace(u'@', app)),
             qPrintable(platform->messages.first()));
    QVERIFY(platform->messages.first().endsWith(QStringLiteral("Nothing was saved.")));
    // The refusal is shown over the settings window and no other.
    QCOMPARE(platform->messagesOver, QStringList{"settingswin"});
    QCOMPARE(read(), QByteArray("Mod Downloads;true;true"));
    // The window stays open with what the user typed and ticked.
    QVERIFY(window->isVisible());
    QVERIFY(!window->isClosed());
    QCOMPARE(window->dlto->text(), QString(folder).replace(u'@', app));
    QVERIFY(!window->medl->isChecked());
    QCOMPARE(tarnvale::App()->dlto, QStringLiteral("Mod Downloads"));
    // Nothing was made where the folder would be.
    QVERIFY(!QFileInfo::exists(app + QStringLiteral("/Mods")));
}

// Whatever the line edit keeps from a pasted "Halo\nMods", Ok must refuse it: one message that is
// not the confirmation, the file unchanged, and the window still open.
void TestSettingsWin::pastedLineBreakIsNeverSaved()
{
    write("Mod Downloads;true;true");
    open();
    QGuiApplication::clipboard()->setText(QStringLiteral("Halo\nMods"));
    window->dlto->clear();
    window->dlto->paste();
    QTest::mouseClick(window->okbtn, Qt::LeftButton);
    QCOMPARE(platform->messages.size(), 1);
    QVERIFY(platform->messages.first() != QStringLiteral("Settings Saved"));
    QCOMPARE(read(), QByteArray("Mod Downloads;true;true"));
    QVERIFY(!window->isClosed());
}

// The file's folder holds a line break. Only the first activation may tell it; later ones must
// stay silent.
void TestSettingsWin::unusableFolderInTheFileIsToldOnce()
{
    // What an older copy saved from a pasted name: the switches read as saved, the folder is
    // told once and the default one shown, for "Ok" to mend the file.
    write("Halo\nMods;true;false");
    open();
    QCOMPARE(platform->messages.size(), 1);
    QVERIFY(platform->messages.first().contains(QStringLiteral("\"Halo\u240aMods\"")));
    QCOMPARE(window->dlto->text(), QStringLiteral("Mod Downloads"));
    QVERIFY(window->medl->isChecked());
    QVERIFY(!window->alertdl->isChecked());
    QCOMPARE(tarnvale::App()->dlto, QStringLiteral("Mod Downloads"));
    // Two more activations, such as dismissing the box causes, must not repeat the message.
    activate();
    activate();
    QCOMPARE(platform->messages.size(), 1);

    // Ok writes the default folder shown in the window, with the switches as read, replacing the
    // broken line.
    QTest::mouseClick(window->okbtn, Qt::LeftButton);
    QCOMPARE(platform->messages.size(), 2);
    QCOMPARE(platform->messages.last(), QStringLiteral("Settings Saved"));
    QCOMPARE(read(), QByteArray("Mod Downloads;true;false"));
}

// "start" is where the picker opens. A relative name is resolved against the application folder, a
// missing path opens at its nearest existing ancestor, an empty name opens at the base folder, and
// an empty "picked" means the user cancelled.
void TestSettingsWin::browse_data()
{
    QTest::addColumn<QString>("typed");  // "@" stands for the test's application folder
    QTest::addColumn<QString>("start");  // where the picker opens
    QTest::addColumn<QString>("picked"); // what the user picks; empty: cancelled
    QTest::addColumn<QString>("field");  // the field afterwards

    QTest::newRow("picked") << "Mod Downloads"
                            << "@/Mod Downloads"
                            << "@/picked"
                            << "@/picked";
    QTest::newRow("cancelled") << "Mod Downloads"
                               << "@/Mod Downloads"
                               << ""
                               << "Mod Downloads";
    QTest::newRow("missing folder: the nearest that exists") << "Mod Downloads/a/b"
                                                             << "@/Mod Downloads"
                                                             << "@/picked"
                                                             << "@/picked";
    QTest::newRow("empty: the base folder") << ""
                                            << "@"
                                            << "@/picked"
                                            << "@/picked";
    QTest::newRow("absolute") << "@/picked"
                              << "@/picked"
                              << "@/picked/deeper"
                              << "@/picked/deeper";
}

void TestSettingsWin::browse()
{
    QFETCH(QString, typed);
    QFETCH(QString, start);
    QFETCH(QString, picked);
    QFETCH(QString, field);
    const QString app = platform->folder.path();
    // Both folders must exist so the picker can start in them; "Mod Downloads/a/b" has no "a".
    QVERIFY(QDir(app).mkpath(QStringLiteral("Mod Downloads")));
    QVERIFY(QDir(app).mkpath(QStringLiteral("picked/deeper")));
    write("Old;true;true");
    open();
    window->dlto->setText(QString(typed).replace(u'@', app));
    // What the fake picker returns; an empty string acts as a cancel, and the field keeps the
    // typed text.
    platform->pickedFolder = QString(picked).replace(u'@', app);
    QTest::mouseClick(window->browsebtn, Qt::LeftButton);

    // The picker was opened exactly once, with this title and start folder, over the settings
    // window.
    QCOMPARE(platform->folderPickers, QStringList{QStringLiteral("Download files to: ") +
                                                  QString(start).replace(u'@', app)});
    QCOMPARE(platform->folderPickersOver, QStringList{"settingswin"});
    QCOMPARE(window->dlto->text(), QString(field).replace(u'@', app));
    // Chosen, not saved: "Ok" saves it.
    QCOMPARE(read(), QByteArray("Old;true;true"));
    QTest::mouseClick(window->okbtn, Qt::LeftButton);
    QCOMPARE(platform->messages, QStringList{"Settings Saved"});
    // After Ok the saved folder is the field's text encoded as UTF-8, with the switches from the
    // file.
    QCOMPARE(read(), QString(field).replace(u'@', app).toUtf8() + ";true;true");
}

void TestSettingsWin::closeBoxSavesNothing()
{
    write("Kept;false;true");
    open();
    window->dlto->setText(QStringLiteral("Changed"));
    window->medl->setChecked(true);
    window->close();
    // The window is deleted by a posted deferred delete after closing. Processing those events
    // here lets the QPointer show it is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!window);
    QCOMPARE(read(), QByteArray("Kept;false;true"));
    QVERIFY(platform->messages.isEmpty());
}

void TestSettingsWin::unreadableFileIsReportedOnce()
{
    // A folder where the file should be: it cannot be read, nor replaced.
    QVERIFY(QDir(platform->folder.path()).mkdir(QStringLiteral("settings")));
    open();
    // The folder in the file's place is reported once on the first activation.
    QCOMPARE(platform->messages.size(), 1);
    // Dismissing the box activates the window again; that must not bring the box back.
    activate();
    activate();
    QCOMPARE(platform->messages.size(), 1);

    // Once the file is readable again, activations load it again.
    QVERIFY(QDir(platform->folder.path()).rmdir(QStringLiteral("settings")));
    // Once a readable file is back, the next activation loads it silently: the earlier error is
    // not repeated.
    write("Back;true;false");
    activate();
    QCOMPARE(window->dlto->text(), QStringLiteral("Back"));
    QCOMPARE(platform->messages.size(), 1);
}

void TestSettingsWin::failedSaveKeepsTheWindow()
{
    // With no file, opening writes the default file. That is why the remove below succeeds before
    // a folder takes its place.
    open();
    window->dlto->setText(QStringLiteral("Mine"));
    // The file cannot be replaced once a folder stands in its place.
    QVERIFY(QFile::remove(path()));
    QVERIFY(QDir(platform->folder.path()).mkdir(QStringLiteral("settings")));
    QTest::mouseClick(window->okbtn, Qt::LeftButton);
    QCOMPARE(platform->messages.size(), 1);
    // The save fails on the folder in the file's place. The message is not the confirmation, and
    // the window stays open with "Mine".
    QVERIFY(platform->messages.first() != QStringLiteral("Settings Saved"));
    QVERIFY(!window->isClosed());
    QCOMPARE(window->dlto->text(), QStringLiteral("Mine"));
}

void TestSettingsWin::opensOnce()
{
    // Triggering the menu's settings item twice must give back the same window, and exactly one
    // such window exists.
    QAction *item = tarnvale::instance::menu()->item(QStringLiteral("settingsbtn"));
    auto *mainWindow = tarnvale::instance::main();
    QVERIFY(mainWindow);
    item->trigger();
    window = tarnvale::instance::settingswin();
    item->trigger();
    QCOMPARE(tarnvale::instance::settingswin(), window.data());
    QCOMPARE(countWindows<tarnvale::settingswin>(), 1);
}

void TestSettingsWin::comingBackFromItsOwnBoxKeepsWhatWasTyped()
{
    // Real message boxes: they take the focus from the window, which gets it back afterwards.
    tarnvale::platform::DesktopDialogs realBoxes;
    // Real message boxes are installed in place of the fake ones, while the fake platform still
    // serves the other roles.
    tarnvale::platform::install(platform.get(), &realBoxes, platform.get(), platform.get());
    // A real box blocks the click that opens it, so a timer closes whichever modal box is active
    // 100 ms later.
    auto dismissNextBox = [] {
        QTimer::singleShot(100, [] {
            if (QWidget *box = QApplication::activeModalWidget())
                box->close();
        });
    };
    open();
    QVERIFY(QTest::qWaitForWindowActive(window));
    window->dlto->setText(QStringLiteral("My;Files"));
    dismissNextBox();
    QTest::mouseClick(window->okbtn, Qt::LeftButton); // refused: a ";" in the name
    // Coming back from the window's own box counts as the same visit: the typed "My;Files" stays,
    // and the file keeps the default line written on first open.
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    QCOMPARE(window->dlto->text(), QStringLiteral("My;Files"));
    QCOMPARE(read(), QByteArray("Mod Downloads;true;true"));

    // Leaving for another window and coming back is a new visit: the file is shown again.
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&elsewhere));
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    QCOMPARE(window->dlto->text(), QStringLiteral("Mod Downloads"));
}

void TestSettingsWin::browseMovesNoControl()
{
    open();
    // The button overlaps none of the specified controls.
    for (const char *name : {"dlto", "StaticText1", "medl", "okbtn", "alertdl"}) {
        // Each named control must exist, and none may overlap the Browse button.
        const auto *control = window->findChild<QWidget *>(name);
        QVERIFY2(control, name);
        QVERIFY2(!control->geometry().intersects(window->browsebtn->geometry()), name);
    }
    // The button must lie wholly inside the window.
    QVERIFY(window->rect().contains(window->browsebtn->geometry()));
    QCOMPARE(window->browsebtn->text(), QStringLiteral("Browse..."));
    // The keyboard reaches it in reading order.
    QCOMPARE(window->medl->nextInFocusChain(), window->browsebtn);
}

TARNVALE_TEST_MAIN(TestSettingsWin)
#include "tst_settingswin.moc"
