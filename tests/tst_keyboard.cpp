// Every window from the keyboard and for screen readers: the accessible name of each
// control, the order in which Tab visits them, the control that has the keyboard when the
// window opens, Escape on the floating windows, and the About window's logo as a button.
#include "about/about.h"
#include "catalogue/mainwindow.h"
#include "catalogue/utilitieswin.h"
#include "downloads/dlwindow.h"
#include "platform/httprequest.h"
#include "settings/settingswin.h"
#include "submission/getlisted.h"
#include "support/fakeplatform.h"
#include "support/fakeservice.h"
#include "support/testmain.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <memory>

using namespace tarnvale;

// A Qt Test class whose private slots run as test functions. Each slot ending in _data supplies
// rows for the slot of the same name without that suffix, and init and cleanup run around every
// row, so each row starts with fresh fakes and no windows left over.
class TestKeyboard : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void everyWindow_data();
    void everyWindow();
    void escapeClosesFloatingWindows_data();
    void escapeClosesFloatingWindows();
    void escapeLeavesTheMainWindow();
    void logoPressedFromTheKeyboard_data();
    void logoPressedFromTheKeyboard();
    void logoIsAButtonForScreenReaders();
    void getListedFormTakesTheKeyboardWhenUnlocked();
    void popupRowsForScreenReaders_data();
    void popupRowsForScreenReaders();
    void readOnlyTextForScreenReaders_data();
    void readOnlyTextForScreenReaders();

private:
    // Returns the named window ready for the checks, or null when the name is unknown or the Get
    // Listed form never received its page. Callers QVERIFY the result.
    QWidget *open(const QString &window);

    // Created anew in init and released in cleanup, so what one row records, such as the URLs
    // opened, never carries into the next.
    std::unique_ptr<FakePlatform> platform;
    std::unique_ptr<FakeService> service;
};

void TestKeyboard::init()
{
    platform = std::make_unique<FakePlatform>();
    // This address differs from the single entry in the banned list set below, so the Get Listed
    // form is expected to unlock rather than stay locked.
    platform->ip = QStringLiteral("10.0.0.2");
    service = std::make_unique<FakeService>();
    service->setReply("/tarnvale/bannedips.txt", "10.0.0.1");
    // These two names are the rows the "map" popup row expects, in this order.
    service->setReply("/tarnvale/maps.txt", "Alpha,Beta");
    service->setReply("/tarnvale/utilities.txt", "Tool|Halo PC|http://example.org/t.zip");
}

void TestKeyboard::cleanup()
{
    // Windows are closed before the fakes are reset, so nothing still open can reach a fake that
    // has already been destroyed.
    closeAllWindows();
    service.reset();
    platform.reset();
}

QWidget *TestKeyboard::open(const QString &window)
{
    // The main window is created first on every path, so each floating window opens with it
    // behind. escapeClosesFloatingWindows relies on this when it checks that the main window is
    // still visible.
    instance::main();
    if (window == u"main")
        return instance::main();
    if (window == u"getlisted") {
        getlisted *w = instance::getlisted();
        // The form unlocks once the banned-address list has been read.
        QSignalSpy maps(w->socketmaps, &platform::HttpRequest::pageReceived);
        // wait() gives up after Qt Test's default timeout of five seconds. open then returns null,
        // so the caller's QVERIFY fails rather than checking a form that is still locked.
        if (!maps.wait())
            return nullptr;
        return w;
    }
    if (window == u"utilitieswin")
        return instance::utilitieswin();
    if (window == u"settingswin")
        return instance::settingswin();
    if (window == u"about")
        return instance::about();
    if (window == u"dlwindow")
        return instance::dlwindow();
    // Any other name gives null.
    return nullptr;
}

void TestKeyboard::everyWindow_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("tabs");  // Tab from the first control on, in reading order
    QTest::addColumn<QString>("first");     // has the keyboard when the window opens
    QTest::addColumn<QStringList>("names"); // "control=accessible name"

    // The keyboard starts at gameselect, although the Tab cycle begins at phptxt. menu,
    // loaderwheel and downloadbtn must be named but are not Tab stops.
    QTest::newRow("main") << "main"
                          << "Tarnvale V2"
                          << QStringList{"phptxt",  "gameselect",   "mods",   "utilsbtn",
                                         "sitebtn", "getlistedbtn", "findtxt"}
                          << "gameselect"
                          << QStringList{"phptxt=Reply from the catalogue",
                                         "gameselect=Game edition",
                                         "mods=Mods",
                                         "menu=Menu bar",
                                         "loaderwheel=Loading the mod list",
                                         "utilsbtn=Utilities",
                                         "sitebtn=Our Site",
                                         "getlistedbtn=Get Listed",
                                         "downloadbtn=Download",
                                         "findtxt=Find a mod"};
    // The order of the names list doesn't matter, because each entry is checked on its own. Only
    // tabs must follow the window's real Tab order, with mapselect second.
    QTest::newRow("getlisted")
        << "getlisted"
        << "Get Listed" << QStringList{"listnick",    "mapselect", "listmod",   "listmodlink",
                                       "listtrial",   "listxbox",  "listpc",    "listhalo2",
                                       "listutility", "listnvm",   "listsubmit"}
        << "listnick"
        << QStringList{"listnick=Maker",      "listmod=Mod Name",  "listmodlink=Link",
                       "mapselect=Map",       "listtrial=Trial",   "listpc=PC",
                       "listxbox=Xbox",       "listhalo2=Halo 2",  "listutility=Utility",
                       "listnvm=Cancel",      "listsubmit=Submit", "makertxt=Maker",
                       "modnametxt=Mod Name", "linktxt=Link",      "maptxt=Map:"};
    QTest::newRow("utilitieswin") << "utilitieswin"
                                  << "Tarnvale 2 :: Utilities"
                                  << QStringList{"utilslist", "versiontxt"}
                                  // "Download" waits for a selection
                                  << "utilslist"
                                  << QStringList{"utilslist=Utility", "versiontxt=Halo version",
                                                 "utildlbtn=Download"};
    // StaticText1 is a label, not a Tab stop, yet it must still carry an accessible name.
    QTest::newRow("settingswin") << "settingswin"
                                 << "Tarnvale 2 :: Settings"
                                 << QStringList{"dlto", "medl", "browsebtn", "alertdl", "okbtn"}
                                 << "dlto"
                                 << QStringList{"dlto=Download files to",
                                                "StaticText1=Download files to:",
                                                "medl=Download using program",
                                                "alertdl=Alert me when a download is done",
                                                "okbtn=Ok",
                                                "browsebtn=Browse..."};
    QTest::newRow("about") << "about"
                           << "Tarnvale 2 :: About" << QStringList{"ImageWell1", "donebtn"}
                           << "ImageWell1"
                           << QStringList{"ImageWell1=Open the Tarnvale web site", "donebtn=Close",
                                          "StaticText1=Tarnvale 2"};
    // The title is compared exactly, so the trailing space after the separator is part of what is
    // expected.
    QTest::newRow("dlwindow") << "dlwindow"
                              << "Download :: " << QStringList{"EditField1", "dlstop"}
                              << "EditField1"
                              << QStringList{"StaticText1=Downloading...", "pbar=Downloading...",
                                             "EditField1=File name", "dlstop=Cancel"};
}

// Checks one window per row: its title and accessible role, the control that has the keyboard at
// opening, one full Tab cycle, the listed names, and lastly that every other named widget has some
// name.
void TestKeyboard::everyWindow()
{
    QFETCH(QString, window);
    QFETCH(QString, title);
    QFETCH(QStringList, tabs);
    QFETCH(QString, first);
    QFETCH(QStringList, names);

    QWidget *w = open(window);
    QVERIFY(w);
    // QApplication::focusWidget only reflects this window once it is active, so everything below
    // waits for that first.
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w));
    QCOMPARE(w->windowTitle(), title);
    // Announced as a window with its title: the main one a frame, the others dialogs.
    QAccessibleInterface *self = QAccessible::queryAccessibleInterface(w);
    QVERIFY(self);
    QCOMPARE(self->role(), window == u"main" ? QAccessible::Window : QAccessible::Dialog);
    QCOMPARE(self->text(QAccessible::Name), title);

    // The keyboard's place, named after the control it belongs to (a popup's parts included).
    auto focused = [w]() -> QString {
        // Walks up from the focus widget toward the window and skips Qt's internal children named
        // qt_..., so an inner part of a popup reports as the popup itself. It gives an empty
        // string if no named widget lies below the window.
        for (QWidget *f = QApplication::focusWidget(); f && f != w; f = f->parentWidget()) {
            if (!f->objectName().isEmpty() && !f->objectName().startsWith(u"qt_"))
                return f->objectName();
        }
        return QString();
    };
    QCOMPARE(focused(), first);

    QWidget *start = w->findChild<QWidget *>(tabs.first());
    QVERIFY(start);
    // Focus is set on the first Tab stop directly instead of relying on the opening focus, which
    // can differ: main opens at gameselect.
    start->setFocus(Qt::TabFocusReason);
    QStringList visited{focused()};
    // Tab is pressed once per stop, so visited ends one longer than tabs. For main's seven stops
    // that makes eight names, and the last must be phptxt again.
    for (qsizetype i = 1; i <= tabs.size(); ++i) {
        // Sent to whichever widget has focus now, since each press moves it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.append(focused());
    }
    // Once round, and back to the first.
    QCOMPARE(visited, tabs + QStringList{tabs.first()});

    for (const QString &entry : names) {
        // section(u'=', 0, 0) keeps the text before the first '='. section(u'=', 1) keeps
        // everything after it, so an expected name that itself contains '=' would still compare
        // whole.
        const QString control = entry.section(u'=', 0, 0);
        QWidget *widget = w->findChild<QWidget *>(control);
        QVERIFY2(widget, qPrintable(control));
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
        QVERIFY(face);
        QCOMPARE(face->text(QAccessible::Name), entry.section(u'=', 1));
    }
    // And nothing of the window is left unnamed, separators apart.
    for (QWidget *widget : w->findChildren<QWidget *>()) {
        const QString name = widget->objectName();
        // Skips unnamed widgets, Qt internals, and children that belong to another top-level
        // window, such as a popup's list.
        if (name.isEmpty() || name.startsWith(u"qt_") || widget->window() != w)
            continue;
        // Separator lines are no controls: screen readers say what they are.
        auto *frame = qobject_cast<QFrame *>(widget);
        if (frame && (frame->frameShape() == QFrame::HLine || frame->frameShape() == QFrame::VLine))
            continue;
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
        QVERIFY(face);
        // The object name is the failure message, so the unnamed control can be found.
        QVERIFY2(!face->text(QAccessible::Name).isEmpty(), qPrintable(name));
    }
}

void TestKeyboard::escapeClosesFloatingWindows_data()
{
    QTest::addColumn<QString>("window");
    // The main window is left out here; escapeLeavesTheMainWindow covers it.
    for (const char *name : {"getlisted", "utilitieswin", "settingswin", "about", "dlwindow"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestKeyboard::escapeClosesFloatingWindows()
{
    QFETCH(QString, window);
    // A QPointer becomes null once its widget is deleted, which is how the test sees that the
    // window has gone.
    QPointer<QWidget> w = open(window);
    QVERIFY(w);
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w));
    QVERIFY(QApplication::focusWidget());
    // From whichever control has the keyboard, as the close box: the window goes.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    // Deletions requested with deleteLater are only carried out when DeferredDelete events are
    // processed. Flushing them here lets the pointer be checked without running the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!w);
    // Closing a floating window must not take the main window with it.
    QVERIFY(instance::main()->isVisible());
}

void TestKeyboard::escapeLeavesTheMainWindow()
{
    QPointer<main> w = instance::main();
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Escape must neither delete the main window nor leave it closed.
    QVERIFY(w);
    QVERIFY(!w->isClosed());
}

void TestKeyboard::logoPressedFromTheKeyboard_data()
{
    QTest::addColumn<int>("key");
    // The number of URLs the fake platform is expected to have recorded after the key press.
    QTest::addColumn<int>("opened");
    QTest::newRow("Return") << int(Qt::Key_Return) << 1;
    QTest::newRow("Enter") << int(Qt::Key_Enter) << 1;
    QTest::newRow("Space") << int(Qt::Key_Space) << 1;
    // An ordinary letter must not count as a press.
    QTest::newRow("a letter") << int(Qt::Key_A) << 0;
}

void TestKeyboard::logoPressedFromTheKeyboard()
{
    QFETCH(int, key);
    QFETCH(int, opened);
    QPointer<about> w = instance::about();
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w));
    // The logo must hold the keyboard as soon as the window opens, matching the about row of
    // everyWindow.
    QCOMPARE(QApplication::focusWidget(), w->ImageWell1);
    QTest::keyClick(w->ImageWell1, Qt::Key(key));
    QCOMPARE(platform->opened.size(), opened);
    if (opened)
        QCOMPARE(platform->opened.first(), service->baseUrl() + u'/');
    QVERIFY(w && w->isVisible()); // the window stays, as after a press of the mouse
}

void TestKeyboard::logoIsAButtonForScreenReaders()
{
    about *w = instance::about();
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(w->ImageWell1);
    QVERIFY(face);
    // A Button role with a press action lets a screen reader activate the logo. doAction must open
    // the same single URL that a key press opens.
    QCOMPARE(face->role(), QAccessible::Button);
    QAccessibleActionInterface *actions = face->actionInterface();
    QVERIFY(actions);
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    actions->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(platform->opened, QStringList{service->baseUrl() + u'/'});
}

void TestKeyboard::getListedFormTakesTheKeyboardWhenUnlocked()
{
    // The fake service holds back its replies until release, so the form can be seen while it is
    // still locked.
    service->hold();
    getlisted *w = instance::getlisted();
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w));
    // Locked: "Cancel" is all there is to press.
    QCOMPARE(QApplication::focusWidget(), w->listnvm);
    // The spy exists before the release, so the reply cannot arrive unseen.
    QSignalSpy banned(w->ipsocket, &platform::HttpRequest::pageReceived);
    // Waits until the first request has reached the service before releasing it.
    QVERIFY(service->waitForRequests(1));
    service->release();
    QVERIFY(banned.wait());
    // Once the banned list has arrived, the keyboard must have moved from Cancel to the first
    // field.
    QCOMPARE(QApplication::focusWidget(), w->listnick);
}

void TestKeyboard::popupRowsForScreenReaders_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("popup");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("rows");
    // -1 means no row is selected at first.
    QTest::addColumn<int>("current"); // at first
    QTest::addColumn<int>("choice");
    // The section headings "--PC--" and "--X-Box--" are rows like any other, and row 0 is selected
    // at first. Choosing row 4 must give the value "Halo".
    QTest::newRow("edition") << "main"
                             << "gameselect"
                             << "Game edition" << QStringList{"--PC--",    "Trial", "Full",
                                                              "--X-Box--", "Halo",  "Halo 2"}
                             << 0 << 4;
    // The map popup starts with nothing selected, and its rows come from the maps.txt reply set in
    // init.
    QTest::newRow("map") << "getlisted"
                         << "mapselect"
                         << "Map" << QStringList{"Alpha", "Beta"} << -1 << 1;
}

// The popup keeps its name; its rows are its list's, and its current row is the one selected
// there, before and after a choice.
void TestKeyboard::popupRowsForScreenReaders()
{
    QFETCH(QString, window);
    QFETCH(QString, popup);
    QFETCH(QString, name);
    QFETCH(QStringList, rows);
    QFETCH(int, current);
    QFETCH(int, choice);
    QWidget *w = open(window);
    QVERIFY(w);
    auto *box = w->findChild<QComboBox *>(popup);
    QVERIFY(box);
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(box);
    QVERIFY(face);
    QCOMPARE(face->role(), QAccessible::ComboBox);
    // The combo box exposes exactly one child, its list, and the rows are read through that list's
    // table interface.
    QCOMPARE(face->childCount(), 1);
    QAccessibleInterface *list = face->child(0);
    QVERIFY(list && list->tableInterface());
    QCOMPARE(list->parent()->object(), box);
    // Sorted so that the comparison doesn't depend on the order in which selectedRows reports
    // rows.
    auto selected = [&] {
        QList<int> out = list->tableInterface()->selectedRows();
        std::sort(out.begin(), out.end());
        return out;
    };
    QStringList names;
    for (int r = 0; r < list->tableInterface()->rowCount(); ++r)
        names << list->tableInterface()->cellAt(r, 0)->text(QAccessible::Name);
    QCOMPARE(names, rows);
    // A negative current expects an empty selection; otherwise it expects exactly that one row.
    QCOMPARE(selected(), current < 0 ? QList<int>{} : QList<int>{current});

    // Set from code rather than by the user, and the list's selection must still follow.
    box->setCurrentIndex(choice);
    QCOMPARE(selected(), QList<int>{choice});
    QCOMPARE(face->text(QAccessible::Name), name);
    // The Value is the chosen row's text, while the Name stays the popup's own name.
    QCOMPARE(face->text(QAccessible::Value), rows[choice]);
}

void TestKeyboard::readOnlyTextForScreenReaders_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text"); // set here when not empty
    QTest::addColumn<bool>("readOnly");
    // The text is set by the test itself; the row checks how a read-only field exposes it.
    QTest::newRow("Halo version") << "utilitieswin"
                                  << "versiontxt"
                                  << "Halo PC" << true;
    QTest::newRow("file name") << "dlwindow"
                               << "EditField1"
                               << "ModA.ZIP" << true;
    // With empty text, the field keeps whatever it already holds, and only its read-only state and
    // the presence of a text interface are checked.
    QTest::newRow("reply") << "main"
                           << "phptxt"
                           << "" << true;
    // The download folder can be edited, so readOnly is false and editable must be true.
    QTest::newRow("download folder") << "settingswin"
                                     << "dlto"
                                     << "" << false;
}

void TestKeyboard::readOnlyTextForScreenReaders()
{
    QFETCH(QString, window);
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(bool, readOnly);
    QWidget *w = open(window);
    QVERIFY(w);
    QWidget *control = w->findChild<QWidget *>(field);
    QVERIFY(control);
    // Only a QLineEdit is filled in. Any other kind of control keeps its own text.
    if (auto *line = qobject_cast<QLineEdit *>(control); line && !text.isEmpty())
        line->setText(text);
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(control);
    QVERIFY(face);
    QCOMPARE(face->state().readOnly, readOnly);
    // readOnly and editable must always be opposites.
    QCOMPARE(face->state().editable, !readOnly);
    // Its text can still be read, by character, and selected.
    QAccessibleTextInterface *chars = face->textInterface();
    QVERIFY(chars);
    if (!text.isEmpty()) {
        // The count must equal the string's length: 8 for "ModA.ZIP", 7 for "Halo PC".
        QCOMPARE(chars->characterCount(), text.size());
        QCOMPARE(chars->text(0, chars->characterCount()), text);
        QCOMPARE(face->text(QAccessible::Value), text);
        // Selection 0 from offset 1 to 3 covers "al" in "Halo PC". Selecting must work even though
        // the field cannot be edited.
        chars->setSelection(0, 1, 3);
        // Starting at -1 makes the compare fail if selection() leaves them unset.
        int start = -1, end = -1;
        chars->selection(0, &start, &end);
        QCOMPARE(QPair(start, end), QPair(1, 3));
        // Exactly one selection must exist after setting it.
        QCOMPARE(chars->selectionCount(), 1);
    }
}

TARNVALE_TEST_MAIN(TestKeyboard)
#include "tst_keyboard.moc"
