// The main window: start-up state, edition fetches, the list, replies of the request script,
// failures, and the hand-off of a download to the browser.
#include "about/about.h"
#include "catalogue/keptlists.h"
#include "catalogue/mainwindow.h"
#include "catalogue/modmarks.h"
#include "catalogue/modsmodel.h"
#include "core/service.h"
#include "downloads/dlwindow.h"
#include "support/fakeplatform.h"
#include "support/fakeservice.h"
#include "support/refusedport.h"
#include "support/testmain.h"
#include "ui/application.h"

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QHelpEvent>
#include <QIcon>
#include <QImage>
#include <QLineEdit>
#include <QLocale>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>
#include <QTreeView>
#include <memory>
#include <sys/stat.h>

using Rows = QList<QStringList>;

class TestCatalogue : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void startsIdleWithTheLayout();
    void headerLooksAsQtsOwn();
    void menuItemsAndShortcuts_data();
    void menuItemsAndShortcuts();
    void editionFetchesItsList_data();
    void editionFetchesItsList();
    void fetchStates();
    void modList_data();
    void modList();
    void groupHeadingsPutThePopupBack_data();
    void groupHeadingsPutThePopupBack();
    void requestScriptReplyLeavesTheListAlone();
    void failedFetchShowsTheCodeThenFreesThePopup_data();
    void failedFetchShowsTheCodeThenFreesThePopup();
    void downloadHandsTheLowerCasedAddressToTheBrowser();
    void downloadAddressIsBuiltFromTheListBytes_data();
    void downloadAddressIsBuiltFromTheListBytes();
    void removingTheSelectionKeepsTheMod();
    void siteButtonOpensTheHomePage();
    void shortcutsReachTheMenuFromAnyControl();
    void cutCellsShowTheirWholeText_data();
    void cutCellsShowTheirWholeText();
    void columnsWidenByDragging();
    void rowActivatedDownloads_data();
    void rowActivatedDownloads();
    void keptListShownWhileTheServiceIsDown();
    void keptListsBoundedAndWhole();
    void keptListNeverFollowsALinkOrWaitsOnAFifo();
    void sortedByAColumn_data();
    void sortedByAColumn();
    void chosenEntryFollowedThroughASort();
    void typeToFindInSortedRows();
    void largeListSortedOffTheWindowsThread();
    void findAMod_data();
    void findAMod();
    void findWithSortEditionAndSelection();
    void findInALargeListOffTheWindowsThread();
    void marks_data();
    void marks();
    void marksShownAndKeptCurrent();

private:
    template <class T> T *control(const char *name)
    {
        auto *found = window->findChild<T *>(QString::fromLatin1(name));
        if (!found)
            qFatal("no control %s", name);
        return found;
    }
    Rows rows();
    void pick(int edition);
    void showList(const QByteArray &body);
    void select(int row);
    void clickHeading(int column);

    std::unique_ptr<FakePlatform> platform;
    std::unique_ptr<FakeService> service;
    QPointer<tarnvale::main> window;
};

void TestCatalogue::init()
{
    platform = std::make_unique<FakePlatform>();
    service = std::make_unique<FakeService>();
    window = tarnvale::instance::main();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    tarnvale::App()->medl = false; // the browser takes downloads in these tests
}

void TestCatalogue::cleanup()
{
    closeAllWindows();
    QVERIFY(!window);
    service.reset();
    platform.reset();
}

Rows TestCatalogue::rows()
{
    auto *mods = control<QTreeView>("mods");
    Rows out;
    for (int r = 0; r < mods->model()->rowCount(); ++r) {
        QStringList row;
        for (int c = 0; c < 3; ++c)
            row << mods->model()->index(r, c).data().toString();
        out << row;
    }
    return out;
}

void TestCatalogue::pick(int edition)
{
    control<QComboBox>("gameselect")->setCurrentIndex(edition);
}

void TestCatalogue::showList(const QByteArray &body)
{
    service->setReply("/tarnvale/pcmods2.txt", body);
    pick(2);
    QVERIFY(QTest::qWaitFor([&] { return control<QComboBox>("gameselect")->isEnabled(); }));
}

void TestCatalogue::select(int row)
{
    auto *mods = control<QTreeView>("mods");
    const QRect rect = mods->visualRect(mods->model()->index(row, 0));
    QTest::mouseClick(mods->viewport(), Qt::LeftButton, {}, rect.center());
}

void TestCatalogue::clickHeading(int column)
{
    QHeaderView *header = control<QTreeView>("mods")->header();
    const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                    header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
}

void TestCatalogue::startsIdleWithTheLayout()
{
    QCOMPARE(window->windowTitle(), QStringLiteral("Tarnvale V2"));
    QCOMPARE(window->centralWidget()->size(), QSize(475, 325));
    QCOMPARE(window->minimumSize(), window->maximumSize()); // not resizable
    auto *gameselect = control<QComboBox>("gameselect");
    QCOMPARE(gameselect->currentText(), QStringLiteral("--PC--"));
    QCOMPARE(gameselect->count(), 6);
    QVERIFY(gameselect->isEnabled());
    QVERIFY(rows().isEmpty());
    QVERIFY(!control<QPushButton>("downloadbtn")->isEnabled());
    QVERIFY(control<QWidget>("loaderwheel")->isHidden());
    QVERIFY(control<QPlainTextEdit>("phptxt")->toPlainText().isEmpty());
    QCOMPARE(control<QPlainTextEdit>("phptxt")->toolTip(), QStringLiteral("PHP Response"));
    auto *mods = control<QTreeView>("mods");
    QCOMPARE(mods->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Mod Name"));
    QCOMPARE(mods->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Author"));
    QCOMPARE(mods->model()->headerData(2, Qt::Horizontal).toString(), QStringLiteral("Map"));
    QCOMPARE(mods->geometry(), QRect(32, 73, 414, 201));
    QCOMPARE(control<QPushButton>("sitebtn")->geometry(), QRect(93, 302, 60, 20));
    QCOMPARE(control<QPushButton>("utilsbtn")->text(), QStringLiteral("Utilities"));
    // The settings were loaded into App from a first-start file.
    QCOMPARE(tarnvale::App()->rawdata, QStringLiteral("Mod Downloads;true;true"));
    QTest::qWait(50);
    QVERIFY(service->requests.isEmpty());
}

// The list's header is measured without a second font, and must still look as the header Qt
// gives a list: as tall, its headings at the same places, drawn the same.
void TestCatalogue::headerLooksAsQtsOwn()
{
    auto *mods = control<QTreeView>("mods");
    QTreeView plain(mods->parentWidget());
    plain.setModel(mods->model());
    plain.setRootIsDecorated(false);
    plain.setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    plain.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    plain.header()->setSectionResizeMode(QHeaderView::Stretch);
    plain.header()->setSectionsMovable(false);
    plain.header()->setSectionsClickable(false);
    plain.setGeometry(mods->geometry());
    plain.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plain));

    QCOMPARE(mods->header()->height(), plain.header()->height());
    QCOMPARE(mods->header()->height(), plain.header()->sizeHint().height());
    for (int section = 0; section < 3; ++section)
        QCOMPARE(mods->header()->sectionViewportPosition(section),
                 plain.header()->sectionViewportPosition(section));
    QCOMPARE(mods->viewport()->geometry(), plain.viewport()->geometry());
    const QImage ours = mods->header()->grab().toImage();
    QVERIFY(!ours.isNull());
    QCOMPARE(ours, plain.header()->grab().toImage());
}

void TestCatalogue::menuItemsAndShortcuts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("shortcut");
    QTest::newRow("about") << "aboutbtn"
                           << "&About..."
                           << "Ctrl+A";
    QTest::newRow("get listed") << "getlistedmenubtn"
                                << "G&et Listed"
                                << "Ctrl+E";
    QTest::newRow("bug") << "reportbug"
                         << "Report a &Bug"
                         << "Ctrl+B";
    QTest::newRow("quit") << "FileQuit"
                          << "Quit"
                          << "Ctrl+Q";
    QTest::newRow("settings") << "settingsbtn"
                              << "&Settings"
                              << "Ctrl+S";
    QTest::newRow("broken link") << "brokenlinkmenu"
                                 << "Broken &Link"
                                 << "Ctrl+L";
    QTest::newRow("bad mod") << "badmodmenu"
                             << "B&roken/Bad Mod"
                             << "Ctrl+R";
}

void TestCatalogue::menuItemsAndShortcuts()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QString, shortcut);
    auto *item = window->menuBar()->findChild<QAction *>(name);
    QVERIFY(item);
    QCOMPARE(item->text(), caption);
    QCOMPARE(item->shortcut(), QKeySequence(shortcut));
    const QList<QAction *> menus = window->menuBar()->actions();
    QCOMPARE(menus.size(), 2);
    QCOMPARE(menus[0]->text(), QStringLiteral("Options"));
    QCOMPARE(menus[1]->text(), QStringLiteral("Report"));
}

void TestCatalogue::editionFetchesItsList_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("Trial") << 1 << QByteArray("/tarnvale/trialmods2.txt");
    QTest::newRow("Full") << 2 << QByteArray("/tarnvale/pcmods2.txt");
    QTest::newRow("Halo") << 4 << QByteArray("/tarnvale/xboxmods2.txt");
    QTest::newRow("Halo 2") << 5 << QByteArray("/tarnvale/xbox2mods2.txt");
}

void TestCatalogue::editionFetchesItsList()
{
    QFETCH(int, row);
    QFETCH(QByteArray, path);
    service->setReply(path, "A|B|C|D");
    pick(row);
    QVERIFY(service->waitForRequests(1));
    QCOMPARE(FakeService::requestPath(service->requests[0]), path);
    QVERIFY(QTest::qWaitFor([&] { return rows().size() == 1; }));
    QCOMPARE(control<QComboBox>("gameselect")->currentIndex(), row); // still shows the edition
}

void TestCatalogue::fetchStates()
{
    showList("A|B|C|D;E|F|G|H");
    select(1);
    QVERIFY(control<QPushButton>("downloadbtn")->isEnabled());

    // Fetching: wheel, popup locked, list empty, no download.
    service->hold();
    service->setReply("/tarnvale/xboxmods2.txt", "X|Y|Z|W");
    pick(4);
    QVERIFY(control<QWidget>("loaderwheel")->isVisible());
    QVERIFY(!control<QComboBox>("gameselect")->isEnabled());
    QVERIFY(rows().isEmpty());
    QVERIFY(!control<QPushButton>("downloadbtn")->isEnabled());
    QVERIFY(!window->brokenlinkmenu()->isEnabled());

    // Listed: wheel gone, popup free, nothing selected.
    service->release();
    QVERIFY(QTest::qWaitFor([&] { return !rows().isEmpty(); }));
    QCOMPARE(rows(), (Rows{{"X", "Y", "Z"}}));
    QVERIFY(control<QWidget>("loaderwheel")->isHidden());
    QVERIFY(control<QComboBox>("gameselect")->isEnabled());
    QVERIFY(!control<QPushButton>("downloadbtn")->isEnabled());
    QVERIFY(control<QTreeView>("mods")->selectionModel()->selectedRows().isEmpty());
}

void TestCatalogue::modList_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Rows>("expected");
    QTest::addColumn<QStringList>("items");
    QTest::newRow("two entries") << QByteArray("A|B|C|D;E|F|G|H")
                                 << Rows{{"A", "B", "C"}, {"E", "F", "G"}}
                                 << QStringList{"A|B|C|D", "E|F|G|H"};
    QTest::newRow("final separator")
        << QByteArray("A|B|C|D;") << Rows{{"A", "B", "C"}, {"", "", ""}}
        << QStringList{"A|B|C|D", ""};
    QTest::newRow("missing fields")
        << QByteArray("A|B") << Rows{{"A", "B", ""}} << QStringList{"A|B"};
    QTest::newRow("surplus fields")
        << QByteArray("A|B|C|D|E|F") << Rows{{"A", "B", "C"}} << QStringList{"A|B|C|D|E|F"};
    QTest::newRow("line break after separator")
        << QByteArray("A|B|C|D;\r\nE|F|G|H") << Rows{{"A", "B", "C"}, {"\\u000D\\u000AE", "F", "G"}}
        << QStringList{"A|B|C|D", "\r\nE|F|G|H"};
    // Shown as visible escapes, never applied: not "Bidi exe.zip", no cleared screen.
    QTest::newRow("controls and bidi overrides")
        << QByteArray("Bidi \xe2\x80\xaepiz.exe|\x1b[2J\x07"
                      "Eve|Blood \xe2\x81\xa6Gulch\xc2\x9b|f")
        << Rows{{"Bidi \\u202Epiz.exe", "\\u001B[2J\\u0007Eve", "Blood \\u2066Gulch\\u009B"}}
        << QStringList{"Bidi \u202Epiz.exe|\u001B[2J\u0007Eve|Blood \u2066Gulch\u009B|f"};
    QTest::newRow("UTF-8") << QByteArray("Caf\xc3\xa9|Zo\xc3\xab|M|f")
                           << Rows{{"Caf\u00e9", "Zo\u00eb", "M"}}
                           << QStringList{"Caf\u00e9|Zo\u00eb|M|f"};
    QTest::newRow("Latin-1 field") << QByteArray("Caf\xe9|B|C|D") << Rows{{"Caf\u00e9", "B", "C"}}
                                   << QStringList{"Caf\u00e9|B|C|D"};
    QTest::newRow("error page is a list too")
        << QByteArray("<html>404</html>") << Rows{{"<html>404</html>", "", ""}}
        << QStringList{"<html>404</html>"};
    QTest::newRow("empty body is an empty list") << QByteArray() << Rows{} << QStringList{};
    // Long enough that entries are found from an index mark some separators back: every shape
    // above recurs at every distance from a mark. The expectation is cut by QByteArray::split.
    QByteArray longBody;
    for (int i = 0; i < 150; ++i) {
        if (i)
            longBody += ';';
        if (i % 7 == 3)
            continue; // an empty entry, also two separators in a row
        longBody += "M" + QByteArray::number(i);
        if (i % 5 != 1)
            longBody += "|A" + QByteArray::number(i) + "|P|f.zip";
    }
    longBody += ';';
    Rows longRows;
    QStringList longItems;
    for (const QByteArray &entry : longBody.split(';')) {
        const QList<QByteArray> fields = entry.split('|');
        longRows << QStringList{QString::fromLatin1(fields.value(0)),
                                QString::fromLatin1(fields.value(1)),
                                QString::fromLatin1(fields.value(2))};
        longItems << QString::fromLatin1(entry);
    }
    QTest::newRow("long list of every shape") << longBody << longRows << longItems;
}

void TestCatalogue::modList()
{
    QFETCH(QByteArray, body);
    QFETCH(Rows, expected);
    QFETCH(QStringList, items);
    showList(body);
    QCOMPARE(rows(), expected);
    QStringList entries;
    for (qsizetype i = 0; i < window->items.size(); ++i)
        entries << window->items.entry(i);
    QCOMPARE(entries, items);
}

void TestCatalogue::groupHeadingsPutThePopupBack_data()
{
    QTest::addColumn<int>("edition");   // picked first, from the popup; -1 for none
    QTest::addColumn<int>("status");    // of its list: 200, or 404 for a fetch that failed
    QTest::addColumn<bool>("kept");     // a kept list of the edition is there
    QTest::addColumn<int>("heading");   // then chosen
    QTest::addColumn<QString>("shown"); // what the popup shows afterwards
    QTest::newRow("at start") << -1 << 200 << false << 3 << "--PC--";
    QTest::newRow("Full shown, Xbox heading") << 2 << 200 << false << 3 << "Full";
    QTest::newRow("Full shown, its own heading") << 2 << 200 << false << 0 << "Full";
    QTest::newRow("Halo 2 shown, PC heading") << 5 << 200 << false << 0 << "Halo 2";
    QTest::newRow("Halo failed, PC heading") << 4 << 404 << false << 0 << "--X-Box--";
    QTest::newRow("kept Full shown, Xbox heading") << 2 << 404 << true << 3 << "Full";
}

// Nothing else changes: no request, the rows, the selection, the buttons and the reply field
// stay as they were.
void TestCatalogue::groupHeadingsPutThePopupBack()
{
    QFETCH(int, edition);
    QFETCH(int, status);
    QFETCH(bool, kept);
    QFETCH(int, heading);
    QFETCH(QString, shown);
    const QByteArray paths[] = {"", "/tarnvale/trialmods2.txt", "/tarnvale/pcmods2.txt",
                                "", "/tarnvale/xboxmods2.txt",  "/tarnvale/xbox2mods2.txt"};
    auto *gameselect = control<QComboBox>("gameselect");
    if (kept) {
        showList("Old|B|C|D;Kept|F|G|H"); // kept; then another edition, so that Full is a change
        service->setReply("/tarnvale/trialmods2.txt", "T|U|V|W");
        pick(1);
        QTRY_COMPARE(rows(), (Rows{{"T", "U", "V"}}));
    }
    if (edition >= 0) {
        service->setReply(paths[edition], "A|B|C|D;E|F|G|H", status);
        pick(edition);
        QTRY_VERIFY(gameselect->isEnabled());
    }
    if (status != 200)
        QTRY_COMPARE(platform->messages.size(), 1);
    if (!rows().isEmpty())
        select(1);
    const Rows before = rows();
    const bool downloadable = control<QPushButton>("downloadbtn")->isEnabled();
    const QString reply = control<QPlainTextEdit>("phptxt")->toPlainText();
    const qsizetype requests = service->requests.size();

    pick(heading);
    QCOMPARE(gameselect->currentText(), shown);
    QTest::qWait(20); // a fetch would have been sent by now
    QCOMPARE(service->requests.size(), requests);
    QCOMPARE(rows(), before);
    if (!before.isEmpty())
        QCOMPARE(control<QTreeView>("mods")->selectionModel()->selectedRows().value(0).row(), 1);
    QCOMPARE(control<QPushButton>("downloadbtn")->isEnabled(), downloadable);
    QCOMPARE(control<QPlainTextEdit>("phptxt")->toPlainText(), reply);
    QVERIFY(gameselect->isEnabled());
    QVERIFY(control<QWidget>("loaderwheel")->isHidden());

    // Another edition still fetches as before.
    service->setReply("/tarnvale/xbox2mods2.txt", "T|U|V|W");
    if (gameselect->currentIndex() == 5)
        service->setReply("/tarnvale/trialmods2.txt", "T|U|V|W");
    pick(gameselect->currentIndex() == 5 ? 1 : 5);
    QTRY_COMPARE(rows(), (Rows{{"T", "U", "V"}}));
}

void TestCatalogue::requestScriptReplyLeavesTheListAlone()
{
    showList("A|B|C|D;E|F|G|H");
    select(0);
    service->setReply("/tarnvale/request.php", "Report on Mod A received. Caf\xc3\xa9");
    window->postToRequestScript({{"action", "badmod"}});
    auto *phptxt = control<QPlainTextEdit>("phptxt");
    QVERIFY(QTest::qWaitFor([&] { return !phptxt->toPlainText().isEmpty(); }));
    QCOMPARE(phptxt->toPlainText(), QStringLiteral("Report on Mod A received. Caf\u00e9"));
    QCOMPARE(rows().size(), 2);
    QCOMPARE(control<QTreeView>("mods")->selectionModel()->selectedRows().value(0).row(), 0);
    QVERIFY(control<QPushButton>("downloadbtn")->isEnabled());

    service->setReply("/tarnvale/request.php", "Second");
    window->postToRequestScript({{"action", "badmod"}});
    QVERIFY(QTest::qWaitFor([&] { return phptxt->toPlainText() == QStringLiteral("Second"); }));
}

void TestCatalogue::failedFetchShowsTheCodeThenFreesThePopup_data()
{
    QTest::addColumn<int>("status"); // 0: nothing listens; -1: the service closes without a word
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message"); // %1: the service's address
    QTest::newRow("service down")
        << 0 << QByteArray()
        << "Error: 0\nThe catalogue service at %1 refused the connection; it may not be running.";
    QTest::newRow("list file missing")
        << 404 << QByteArray("<html><body>Not Found; sorry|x|y</body></html>")
        << "Error: 404\nThe catalogue service at %1 answered with status 404 (not found).";
    QTest::newRow("service failing") << 500 << QByteArray("A|B|C|D")
                                     << "Error: 500\nThe catalogue service at %1 answered with "
                                        "status 500 (the service failed).";
    QTest::newRow("redirection") << 301 << QByteArray("moved")
                                 << "Error: 301\nThe catalogue service at %1 answered with status "
                                    "301 (a redirection, which the program does not follow).";
    QTest::newRow("no reply at all")
        << -1 << QByteArray()
        << "Error: 1005\nThe catalogue service at %1 closed the connection without any reply.";
}

void TestCatalogue::failedFetchShowsTheCodeThenFreesThePopup()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    if (status == 0) {
        tarnvale::service::setBaseUrl(refusedBaseUrl());
    } else if (status < 0) {
        service->setRawReply("/tarnvale/trialmods2.txt", body);
    } else {
        service->setReply("/tarnvale/trialmods2.txt", body, status);
    }
    const QString address = tarnvale::service::baseUrl();

    bool lockedWhileShown = false;
    platform->whileModal = [&](const QString &) {
        lockedWhileShown = !control<QComboBox>("gameselect")->isEnabled();
    };
    pick(1);
    QVERIFY(QTest::qWaitFor([&] { return !platform->messages.isEmpty(); }));
    QCOMPARE(platform->messages, QStringList{message.arg(address)});
    QVERIFY(lockedWhileShown);
    QVERIFY(control<QComboBox>("gameselect")->isEnabled());
    QVERIFY(control<QWidget>("loaderwheel")->isHidden());
    QVERIFY(rows().isEmpty());
    QVERIFY(!control<QPushButton>("downloadbtn")->isEnabled());

    // The same edition can be picked again once the service is back.
    QCOMPARE(control<QComboBox>("gameselect")->currentText(), QStringLiteral("--PC--"));
    tarnvale::service::setBaseUrl(service->baseUrl());
    service->setReply("/tarnvale/trialmods2.txt", "A|B|C|D");
    pick(1);
    QVERIFY(QTest::qWaitFor([&] { return rows().size() == 1; }));
}

void TestCatalogue::downloadHandsTheLowerCasedAddressToTheBrowser()
{
    QPushButton *download = control<QPushButton>("downloadbtn");
    showList("Mod A|Alice|Map One|ModA.ZIP;Mod B|Bob|Map Two|modb.zip;");
    select(0);
    QCOMPARE(window->modauthor(), QStringLiteral("Alice"));
    QCOMPARE(window->modfile(), QStringLiteral("ModA.ZIP"));
    QTest::mouseClick(download, Qt::LeftButton);
    QCOMPARE(platform->opened,
             QStringList{service->baseUrl().toLower() + "/tarnvale/uploads/alice/moda.zip"});

    // The empty entry after the final ";" still downloads, to an address with empty segments.
    select(2);
    QVERIFY(download->isEnabled());
    QTest::mouseClick(download, Qt::LeftButton);
    QCOMPARE(platform->opened.value(1), service->baseUrl() + "/tarnvale/uploads//");
    QCOMPARE(service->requests.size(), 1); // the browser fetches, not the program
    QCOMPARE(countWindows<tarnvale::dlwindow>(), 0);
}

void TestCatalogue::downloadAddressIsBuiltFromTheListBytes_data()
{
    QTest::addColumn<QByteArray>("author");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("target"); // the request target, as the service files the mod

    QTest::newRow("ASCII") << QByteArray("Alice") << QByteArray("ModA.ZIP")
                           << QByteArray("/tarnvale/uploads/alice/moda.zip");
    QTest::newRow("E acute") << QByteArray("\xc3\x89mile") << QByteArray("CAF\xc3\x89.zip")
                             << QByteArray("/tarnvale/uploads/%C3%A9mile/caf%C3%A9.zip");
    // The simple lower-case mapping: one code point, no combining dot.
    QTest::newRow("dotted capital I") << QByteArray("\xc4\xb0nci") << QByteArray("\xc4\xb0.zip")
                                      << QByteArray("/tarnvale/uploads/inci/i.zip");
    QTest::newRow("capital sharp s")
        << QByteArray("STRA\xe1\xba\x9e"
                      "E")
        << QByteArray("\xe1\xba\x9e.zip") << QByteArray("/tarnvale/uploads/stra%C3%9Fe/%C3%9F.zip");
    QTest::newRow("sigma") << QByteArray("\xce\xa3igma") << QByteArray("\xce\xa3.zip")
                           << QByteArray("/tarnvale/uploads/%CF%83igma/%CF%83.zip");
    QTest::newRow("space") << QByteArray("Mod Squad") << QByteArray("Snowy Map.zip")
                           << QByteArray("/tarnvale/uploads/mod%20squad/snowy%20map.zip");
    // Not UTF-8: the bytes go as they are held, not read as Latin-1 and sent as UTF-8.
    QTest::newRow("Latin-1") << QByteArray("\xc9"
                                           "cole")
                             << QByteArray("\xc9t\xe9.zip")
                             << QByteArray("/tarnvale/uploads/%C9cole/%C9t%E9.zip");
    QTest::newRow("question mark") << QByteArray("Who?") << QByteArray("a?b.zip")
                                   << QByteArray("/tarnvale/uploads/who%3F/a%3Fb.zip");
    QTest::newRow("hash") << QByteArray("No#1") << QByteArray("x#y.zip")
                          << QByteArray("/tarnvale/uploads/no%231/x%23y.zip");
    QTest::newRow("percent") << QByteArray("A%41") << QByteArray("%41.zip")
                             << QByteArray("/tarnvale/uploads/a%2541/%2541.zip");
}

void TestCatalogue::downloadAddressIsBuiltFromTheListBytes()
{
    QFETCH(QByteArray, author);
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, target);
    QPushButton *download = control<QPushButton>("downloadbtn");
    showList("Mod|" + author + "|Map|" + file + ";");
    select(0);

    // To the browser...
    QTest::mouseClick(download, Qt::LeftButton);
    QCOMPARE(platform->opened,
             QStringList{service->baseUrl().toLower() + QString::fromLatin1(target)});

    // ...and inside the program, as the request line goes on the wire.
    tarnvale::App()->medl = true;
    service->hold();
    QTest::mouseClick(download, Qt::LeftButton);
    QVERIFY(service->waitForRequests(2));
    const QByteArray &raw = service->requests[1];
    QCOMPARE(raw.left(raw.indexOf("\r\n") + 2), "GET " + target + " HTTP/1.0\r\n");
}

void TestCatalogue::removingTheSelectionKeepsTheMod()
{
    showList("Mod A|Alice|Map One|ModA.ZIP");
    select(0);
    QVERIFY(window->brokenlinkmenu()->isEnabled());
    auto *mods = control<QTreeView>("mods");
    mods->selectionModel()->clearSelection();
    QVERIFY(!control<QPushButton>("downloadbtn")->isEnabled());
    QVERIFY(!window->brokenlinkmenu()->isEnabled());
    QCOMPARE(window->modauthor(), QStringLiteral("Alice"));
    QCOMPARE(window->modfile(), QStringLiteral("ModA.ZIP"));

    window->downloadbtn_Action(); // no selection: the beep, nothing opened
    QCOMPARE(platform->beeps, 1);
    QVERIFY(platform->opened.isEmpty());
}

void TestCatalogue::siteButtonOpensTheHomePage()
{
    // Works while a list is loading too.
    service->hold();
    pick(1);
    QTest::mouseClick(control<QPushButton>("sitebtn"), Qt::LeftButton);
    QCOMPARE(platform->opened, QStringList{service->baseUrl()});
    service->release();
}

void TestCatalogue::shortcutsReachTheMenuFromAnyControl()
{
    QVERIFY(QTest::qWaitForWindowActive(window));
    for (const char *name : {"phptxt", "mods"}) {
        QWidget *focus = control<QWidget>(name);
        focus->setFocus();
        // Ctrl+A is the About window's, not "select all" of the focused control.
        QTest::keyClick(focus, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(focus, Qt::Key_B, Qt::ControlModifier);
    }
    QCOMPARE(
        platform->opened,
        QStringList(2, service->baseUrl() + "/tarnvale/request.php?action=bugreport&version=html"));
    QCOMPARE(countWindows<tarnvale::about>(), 1);
}

void TestCatalogue::cutCellsShowTheirWholeText_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("tip"); // empty: none
    QTest::newRow("short name") << 0 << 0 << "";
    QTest::newRow("long name") << 1 << 0 << "Damnation Waterfall of the Ancient Forerunner Vaults";
    QTest::newRow("long author") << 1 << 1 << "The Very Long Named Modding Collective";
    QTest::newRow("long map") << 1 << 2 << "Damnation and the Waterfall Beyond";
    QTest::newRow("short map") << 0 << 2 << "";
    // Controls are shown as escapes, in the tip as in the row.
    QTest::newRow("line break and bidi override")
        << 2 << 0 << "\\u000AB Evil \\u202Efdp.exe and a long tail to be cut off";
    // Catalogue text, shown as it is.
    QTest::newRow("markup") << 3 << 0
                            << "<b>bold</b> <img src=x> and a long tail to be cut off here";
}

// The tooltip follows the row's entry and is the cell's whole text, or nothing when it fits.
void TestCatalogue::cutCellsShowTheirWholeText()
{
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(QString, tip);
    showList("A|Bo|Map One|a.zip;"
             "Damnation Waterfall of the Ancient Forerunner Vaults|The Very Long Named Modding "
             "Collective|Damnation and the Waterfall Beyond|d.zip;"
             "\nB Evil \xe2\x80\xae"
             "fdp.exe and a long tail to be cut off|x|y|z.zip;"
             "<b>bold</b> <img src=x> and a long tail to be cut off here|a|b|c.zip");
    auto *mods = control<QTreeView>("mods");
    QTRY_VERIFY(!QToolTip::isVisible());
    const QRect cell = mods->visualRect(mods->model()->index(row, column));
    QHelpEvent help(QEvent::ToolTip, cell.center(), mods->viewport()->mapToGlobal(cell.center()));
    QApplication::sendEvent(mods->viewport(), &help);
    if (tip.isEmpty()) {
        QVERIFY(!QToolTip::isVisible());
    } else {
        QVERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), Qt::convertFromPlainText(tip, Qt::WhiteSpacePre));
    }
    QToolTip::hideText();
}

void TestCatalogue::columnsWidenByDragging()
{
    showList("Damnation Waterfall of the Ancient|Author|Map|d.zip");
    auto *mods = control<QTreeView>("mods");
    QHeaderView *header = mods->header();
    const int first = header->sectionSize(0), second = header->sectionSize(1);
    const QPoint cell = mods->visualRect(mods->model()->index(0, 0)).center();
    auto tipShown = [&] {
        QToolTip::hideText();
        if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }))
            return true;
        QHelpEvent help(QEvent::ToolTip, cell, mods->viewport()->mapToGlobal(cell));
        QApplication::sendEvent(mods->viewport(), &help);
        return QToolTip::isVisible();
    };
    QVERIFY(tipShown()); // cut at first

    // The edge between the first two headings, dragged 150 pixels to the right.
    const QPoint edge(header->sectionViewportPosition(1) - 1, header->height() / 2);
    QTest::mousePress(header->viewport(), Qt::LeftButton, {}, edge);
    for (int dx = 10; dx <= 150; dx += 10)
        QTest::mouseMove(header->viewport(), edge + QPoint(dx, 0));
    QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, edge + QPoint(150, 0));
    QCOMPARE(header->sectionSize(0), first + 150);
    QCOMPARE(header->sectionSize(1), second);
    QVERIFY(!tipShown()); // wide enough now for the whole name
    // What no longer fits beside it scrolls sideways.
    QTRY_VERIFY(mods->horizontalScrollBar()->isVisible());
}

void TestCatalogue::rowActivatedDownloads_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("opened"); // the mod file's name in the address; empty: nothing
    QTest::newRow("double-click") << "double-click" << 1 << "modb.zip";
    QTest::newRow("Return") << "Return" << 1 << "modb.zip";
    QTest::newRow("Enter") << "Enter" << 0 << "moda.zip";
    QTest::newRow("double-click below the rows") << "double-click" << -1 << "";
    QTest::newRow("Return without a row") << "Return" << -1 << "";
}

// What "Download" does, for the row's own mod.
void TestCatalogue::rowActivatedDownloads()
{
    QFETCH(QString, how);
    QFETCH(int, row);
    QFETCH(QString, opened);
    showList("Mod A|Alice|Map One|ModA.zip;Mod B|Bob|Map Two|ModB.zip");
    auto *mods = control<QTreeView>("mods");
    mods->setFocus();
    const QPoint at = row < 0 ? QPoint(20, mods->viewport()->height() - 5)
                              : mods->visualRect(mods->model()->index(row, 1)).center();
    if (how == u"double-click") {
        QTest::mouseClick(mods->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(mods->viewport(), Qt::LeftButton, {}, at);
    } else {
        if (row >= 0)
            select(row);
        QTest::keyClick(mods, how == u"Enter" ? Qt::Key_Enter : Qt::Key_Return,
                        how == u"Enter" ? Qt::KeypadModifier : Qt::NoModifier);
    }
    if (opened.isEmpty()) {
        QVERIFY(platform->opened.isEmpty());
    } else {
        QCOMPARE(platform->opened.size(), 1);
        QVERIFY2(platform->opened.first().endsWith(u'/' + opened),
                 qPrintable(platform->opened.first()));
    }
    QCOMPARE(platform->beeps, 0);
}

// A list fetched once is shown again, after the "Error: N" box, while the service is down;
// the reply field says from when it is; a later fetch replaces both.
void TestCatalogue::keptListShownWhileTheServiceIsDown()
{
    showList("Mod A|Alice|Map One|ModA.zip;Mod B|Bob|Map Two|ModB.zip");
    const QString kept = platform->folder.path() + QStringLiteral("/cache/pcmods2.txt");
    QTRY_VERIFY(QFileInfo::exists(kept));
    {
        // As if it had been fetched at a time of the test's choosing.
        QFile file(kept);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime(QDate(2026, 12, 12), QTime(14, 3, 40)),
                                 QFileDevice::FileModificationTime));
    }

    service.reset(); // the service is gone
    const QString down = refusedBaseUrl();
    tarnvale::service::setBaseUrl(down);
    auto *gameselect = control<QComboBox>("gameselect");
    auto *phptxt = control<QPlainTextEdit>("phptxt");
    // An edition never fetched has no kept list: as before, an empty list.
    pick(1);
    QTRY_COMPARE(platform->messages.size(), 1);
    QVERIFY(rows().isEmpty());
    QCOMPARE(gameselect->currentText(), QStringLiteral("--PC--"));
    QVERIFY(phptxt->toPlainText().isEmpty());

    Rows duringTheBox{{"not looked at"}};
    platform->whileModal = [&](const QString &) { duringTheBox = rows(); };
    pick(2);
    QTRY_COMPARE(platform->messages.size(), 2);
    QVERIFY(platform->messages[1].startsWith(QStringLiteral("Error: 0\n")));
    QCOMPARE(duringTheBox, Rows());
    QCOMPARE(rows(), (Rows{{"Mod A", "Alice", "Map One"}, {"Mod B", "Bob", "Map Two"}}));
    QCOMPARE(phptxt->toPlainText(), QStringLiteral("Showing the Full list as it was on 12 Dec 2026 "
                                                   "at 14:03; the catalogue could not be "
                                                   "reached."));
    QCOMPARE(gameselect->currentText(), QStringLiteral("Full"));
    QVERIFY(gameselect->isEnabled());
    QVERIFY(control<QWidget>("loaderwheel")->isHidden());

    // Its mods go to the service as any others.
    select(1);
    QTest::mouseClick(control<QPushButton>("downloadbtn"), Qt::LeftButton);
    QCOMPARE(platform->opened, QStringList{down + "/tarnvale/uploads/bob/modb.zip"});

    // The service is back: picking the edition again fetches it, and the fresh list replaces
    // the kept one, on screen, in the reply field and in the cache.
    FakeService back;
    back.setReply("/tarnvale/pcmods2.txt", "Mod C|Cleo|Map|c.zip");
    emit gameselect->activated(gameselect->currentIndex());
    QTRY_COMPARE(rows(), (Rows{{"Mod C", "Cleo", "Map"}}));
    QVERIFY(phptxt->toPlainText().isEmpty());
    QTRY_VERIFY([&] {
        QFile file(kept);
        return file.open(QIODevice::ReadOnly) && file.readAll() == "Mod C|Cleo|Map|c.zip";
    }());
}

// Someone else put a link or a FIFO where a list is kept: the link's target is never written
// or read, and the window never waits on the FIFO.
void TestCatalogue::keptListNeverFollowsALinkOrWaitsOnAFifo()
{
    const QString cache = platform->folder.path() + QStringLiteral("/cache");
    QVERIFY(QDir().mkpath(cache));
    const QString target = platform->folder.path() + QStringLiteral("/precious");
    {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("mine");
    }
    const QString pc = cache + QStringLiteral("/pcmods2.txt");
    const QString trial = cache + QStringLiteral("/trialmods2.txt");
    QVERIFY(QFile::link(target, pc));
    QCOMPARE(::mkfifo(QFile::encodeName(trial).constData(), 0600), 0);

    tarnvale::KeptLists lists;
    QVERIFY(!lists.load(cache, tarnvale::protocol::pcList)); // the link is not read through
    QVERIFY(!lists.load(cache, tarnvale::protocol::trialList));

    // The window: the service is down, and the FIFO is where the Trial list would be kept.
    const QString down = refusedBaseUrl();
    tarnvale::service::setBaseUrl(down);
    pick(1);
    QTRY_COMPARE(platform->messages.size(), 1);
    QVERIFY(rows().isEmpty());
    QVERIFY(control<QComboBox>("gameselect")->isEnabled());
    QVERIFY(control<QPlainTextEdit>("phptxt")->toPlainText().isEmpty());

    // A fresh list replaces the link itself; its target keeps what it held.
    tarnvale::service::setBaseUrl(service->baseUrl());
    showList("Mod A|Alice|Map|a.zip");
    lists.keep(cache, tarnvale::protocol::trialList, "T|U|V|W");
    QTRY_VERIFY(QFileInfo(pc).isFile() && !QFileInfo(pc).isSymLink());
    QCOMPARE(tarnvale::KeptLists().load(cache, tarnvale::protocol::pcList)->body,
             QByteArray("Mod A|Alice|Map|a.zip"));
    QCOMPARE(lists.load(cache, tarnvale::protocol::trialList)->body, QByteArray("T|U|V|W"));
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("mine"));
}

void TestCatalogue::keptListsBoundedAndWhole()
{
    const QString folder = platform->folder.path() + QStringLiteral("/deep/cache");
    const tarnvale::protocol::ModList &list = tarnvale::protocol::halo2List;
    {
        tarnvale::KeptLists lists(10);
        QVERIFY(!lists.load(folder, list));
        lists.keep(folder, list, "0123456789"); // the folder is made
        QCOMPARE(lists.load(folder, list)->body, QByteArray("0123456789"));
        QVERIFY(!lists.load(folder, tarnvale::protocol::pcList)); // each edition its own
        lists.keep(folder, list, "0123456789A"); // over the bound: the older one goes too
        QVERIFY(!lists.load(folder, list));
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/xbox2mods2.txt")));
        lists.keep(folder, list, QByteArray());
        QCOMPARE(lists.load(folder, list)->body, QByteArray());
    }
    {
        // A file of too many bytes put there by someone else is not read.
        QFile file(folder + QStringLiteral("/xbox2mods2.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(11, 'x'));
    }
    QVERIFY(!tarnvale::KeptLists(10).load(folder, list));

    // Two copies of the program keep the same list at once: one whole list or the other.
    const QByteArray a(1 << 20, 'a'), b(1 << 20, 'b');
    {
        tarnvale::KeptLists one, other;
        for (int i = 0; i < 20; ++i) {
            one.keep(folder, list, a);
            other.keep(folder, list, b);
        }
    }
    const QByteArray body = tarnvale::KeptLists().load(folder, list)->body;
    QVERIFY(body == a || body == b);
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
             (QStringList{"xbox2mods2.txt"})); // nothing written aside is left

    // A folder that cannot be made keeps nothing, and says nothing.
    QFile blocker(platform->folder.path() + QStringLiteral("/blocked"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    tarnvale::KeptLists lists;
    lists.keep(blocker.fileName() + QStringLiteral("/cache"), list, "x");
    QVERIFY(!lists.load(blocker.fileName() + QStringLiteral("/cache"), list));
}

namespace {
// Names that only a collation puts in order: letter case, accents, numbers.
const QByteArray collated = "Map 10|Zoe|Icefields|a.zip;"
                            "map 9|adam|Blood Gulch|b.zip;"
                            "\xc3\x89"
                            "clair|\xc3\x89ric|Derelict|c.zip;"
                            "eclair|eric|Danger Canyon|d.zip;"
                            "Eclair|Eric|Death Island|e.zip;"
                            "Map 9|Adam|blood gulch|f.zip;"
                            "apple|Zoe|Infinity|g.zip";

// The texts of one column, top to bottom.
QStringList column(QTreeView *mods, int c)
{
    QStringList out;
    for (int r = 0; r < mods->model()->rowCount(); ++r)
        out << mods->model()->index(r, c).data().toString();
    return out;
}

// The sort follows the desktop's language; these tests read English rules.
struct EnglishDesktop {
    EnglishDesktop() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    ~EnglishDesktop() { QLocale::setDefault(QLocale::system()); }
};
} // namespace

void TestCatalogue::sortedByAColumn_data()
{
    QTest::addColumn<int>("sortColumn");
    QTest::addColumn<int>("clicks");
    QTest::addColumn<QStringList>("shown"); // the sorted column, top to bottom
    QTest::newRow("name, ascending")
        << 0 << 1
        << QStringList{"apple", "eclair", "Eclair", "\u00c9clair", "map 9", "Map 9", "Map 10"};
    QTest::newRow("name, descending")
        << 0 << 2
        << QStringList{"Map 10", "Map 9", "map 9", "\u00c9clair", "Eclair", "eclair", "apple"};
    // Equal names keep the catalogue's order, in both directions.
    QTest::newRow("author, ascending")
        << 1 << 1 << QStringList{"adam", "Adam", "eric", "Eric", "\u00c9ric", "Zoe", "Zoe"};
    QTest::newRow("author, descending")
        << 1 << 2 << QStringList{"Zoe", "Zoe", "\u00c9ric", "Eric", "eric", "Adam", "adam"};
    QTest::newRow("map, ascending")
        << 2 << 1 << QStringList{"blood gulch", "Blood Gulch", "Danger Canyon", "Death Island",
                                 "Derelict",    "Icefields",   "Infinity"};
    QTest::newRow("map, ascending again after descending")
        << 2 << 3 << QStringList{"blood gulch", "Blood Gulch", "Danger Canyon", "Death Island",
                                 "Derelict",    "Icefields",   "Infinity"};
}

// The catalogue's order until a heading is clicked; then that column's, upwards, then
// downwards, with the arrow on the heading; and so for the next list too.
void TestCatalogue::sortedByAColumn()
{
    QFETCH(int, sortColumn);
    QFETCH(int, clicks);
    QFETCH(QStringList, shown);
    const EnglishDesktop english;
    showList(collated);
    auto *mods = control<QTreeView>("mods");
    QCOMPARE(mods->header()->sortIndicatorSection(), -1);
    QCOMPARE(column(mods, 0),
             (QStringList{"Map 10", "map 9", "\u00c9clair", "eclair", "Eclair", "Map 9", "apple"}));
    for (int i = 0; i < clicks; ++i)
        clickHeading(sortColumn);
    QCOMPARE(column(mods, sortColumn), shown);
    QVERIFY(mods->header()->isSortIndicatorShown());
    QCOMPARE(mods->header()->sortIndicatorSection(), sortColumn);
    QCOMPARE(mods->header()->sortIndicatorOrder(),
             clicks % 2 ? Qt::AscendingOrder : Qt::DescendingOrder);
    // Each row still shows one entry whole.
    const QString first = column(mods, 0).value(0);
    QVERIFY(QString::fromUtf8(collated).contains(first + u'|' + column(mods, 1).value(0) + u'|' +
                                                 column(mods, 2).value(0) + u'|'));

    // The next list comes in the chosen order.
    service->setReply("/tarnvale/xboxmods2.txt", collated + ";zzz|zzz|zzz|z.zip");
    pick(4);
    QTRY_COMPARE(column(mods, 0).size(), 8);
    QCOMPARE(column(mods, sortColumn).value(clicks % 2 ? 7 : 0), QStringLiteral("zzz"));
}

// What the user chose is what is downloaded and reported, whatever row it moves to.
void TestCatalogue::chosenEntryFollowedThroughASort()
{
    const EnglishDesktop english;
    showList(collated);
    auto *mods = control<QTreeView>("mods");
    select(1); // map 9 by adam
    QCOMPARE(window->modfile(), QStringLiteral("b.zip"));
    clickHeading(0);
    clickHeading(0); // descending: map 9 is third
    const QModelIndexList selected = mods->selectionModel()->selectedRows();
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected[0].row(), 2);
    QCOMPARE(selected[0].data().toString(), QStringLiteral("map 9"));
    QCOMPARE(window->modauthor(), QStringLiteral("adam"));

    QTest::mouseClick(control<QPushButton>("downloadbtn"), Qt::LeftButton);
    QCOMPARE(platform->opened,
             QStringList{service->baseUrl().toLower() + "/tarnvale/uploads/adam/b.zip"});
    service->setReply("/tarnvale/request.php", "thanks");
    window->brokenlinkmenu()->trigger();
    QVERIFY(service->waitForRequests(2));
    const QByteArray form = FakeService::requestBody(service->requests[1]);
    QVERIFY2(form.contains("mod=map+9") && form.contains("adam%2Fb.zip"), form.constData());

    // Another row, chosen in the sorted list: its own entry.
    select(0);
    QCOMPARE(window->modfile(), QStringLiteral("a.zip"));
    QCOMPARE(window->modauthor(), QStringLiteral("Zoe"));
}

void TestCatalogue::typeToFindInSortedRows()
{
    const EnglishDesktop english;
    showList(collated);
    auto *mods = control<QTreeView>("mods");
    clickHeading(0);
    clickHeading(0); // Map 10, Map 9, map 9, Éclair, Eclair, eclair, apple
    mods->setFocus();
    QTest::keyClicks(mods, "ec");
    QCOMPARE(mods->currentIndex().row(), 4);
    QCOMPARE(window->modfile(), QStringLiteral("e.zip"));
}

// A list too long to sort at once is sorted on another thread with the wheel turning; the
// list can be used meanwhile, and only the order asked for last is applied.
void TestCatalogue::largeListSortedOffTheWindowsThread()
{
    const EnglishDesktop english;
    const int count = int(tarnvale::ModsModel::inlineSortLimit) + 1;
    QByteArray body;
    for (int i = 0; i < count; ++i)
        body += (i ? ";Mod " : "Mod ") + QByteArray::number(qint64(i) * 7919 % count) + "|a|b|c";
    showList(body);
    auto *mods = control<QTreeView>("mods");
    auto *wheel = control<QWidget>("loaderwheel");
    select(0);
    const QString chosen = mods->model()->index(0, 0).data().toString();
    clickHeading(0);
    QVERIFY(wheel->isVisible());
    QVERIFY(control<QComboBox>("gameselect")->isEnabled());
    QCOMPARE(mods->model()->index(0, 0).data().toString(), chosen); // not yet
    clickHeading(0); // downwards, before the first sort is done
    QTRY_VERIFY_WITH_TIMEOUT(wheel->isHidden(), 20000);
    QCOMPARE(mods->model()->index(0, 0).data().toString(), QStringLiteral("Mod %1").arg(count - 1));
    QCOMPARE(mods->model()->index(count - 1, 0).data().toString(), QStringLiteral("Mod 0"));
    QCOMPARE(mods->model()->index(count - 10, 0).data().toString(), QStringLiteral("Mod 9"));
    QCOMPARE(mods->selectionModel()->selectedRows().value(0).data().toString(), chosen);

    // A list that comes while a sort runs is sorted for itself; the old sort is dropped.
    clickHeading(0);
    QVERIFY(wheel->isVisible());
    service->setReply("/tarnvale/xboxmods2.txt", "b|x|y|z;a|x|y|z");
    pick(4);
    QTRY_COMPARE(column(mods, 0).size(), 2);
    QTRY_VERIFY(wheel->isHidden());
    QCOMPARE(column(mods, 0), (QStringList{"a", "b"}));
}

TARNVALE_TEST_MAIN(TestCatalogue)
void TestCatalogue::findAMod_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("names"); // the rows found, in the list's order
    // Names, authors and maps with accents and cases; one entry in a single-byte encoding.
    QTest::newRow("everything for nothing typed")
        << "" << QStringList{"\u00c9clair Run", "Eclipse", "Snowy", "Stra\u00dfe", "Caf\u00e9"};
    QTest::newRow("accent and case ignored") << "ECLAIR" << QStringList{"\u00c9clair Run"};
    QTest::newRow("accent typed finds the plain letter too")
        << "\u00e9cl" << QStringList{"\u00c9clair Run", "Eclipse"};
    QTest::newRow("author") << "zoe" << QStringList{"\u00c9clair Run"};
    QTest::newRow("upper-case author") << "emile" << QStringList{"Snowy"};
    QTest::newRow("map") << "GULCH" << QStringList{"\u00c9clair Run"};
    QTest::newRow("single-byte name") << "cafe" << QStringList{"Caf\u00e9"};
    QTest::newRow("inside a word") << "ipse" << QStringList{"Eclipse"};
    QTest::newRow("sharp s as itself") << "stra\u00dfe" << QStringList{"Stra\u00dfe"};
    QTest::newRow("never across two columns") << "runzoe" << QStringList{};
    QTest::newRow("not there") << "warthog" << QStringList{};
    QTest::newRow("the file name is not looked at") << "a.zip" << QStringList{};
}

// Typed into the find field, the list shows the mods that hold the text, as it is typed.
void TestCatalogue::findAMod()
{
    QFETCH(QString, query);
    QFETCH(QStringList, names);
    showList("\xc3\x89"
             "clair Run|Zo\xc3\xab|Blood Gulch|a.zip;Eclipse|Bob|Sidewinder|b.zip;"
             "Snowy|\xc3\x89MILE|Hang 'Em High|c.zip;Stra\xc3\x9f"
             "e|Max|Danger Canyon|d.zip;"
             "Caf\xe9|Lou|Prisoner|e.zip");
    auto *find = control<QLineEdit>("findtxt");
    // Key by key; a letter that QTest has no key for goes in as typed text does.
    for (const QChar c : query) {
        if (c.unicode() < 0x80)
            QTest::keyClick(find, char(c.unicode()));
        else
            find->insert(QString(c));
    }
    QStringList shown;
    for (const QStringList &row : rows())
        shown << row.value(0);
    QCOMPARE(shown, names);
    // Escape clears it: every mod again.
    QTest::keyClick(find, Qt::Key_Escape);
    QVERIFY(find->text().isEmpty());
    QCOMPARE(rows().size(), 5);
}

// The find field, a sorted column and the edition work together; the selected mod stays
// selected while it is found, and Ctrl+F reaches the field from the list.
void TestCatalogue::findWithSortEditionAndSelection()
{
    showList("Alpha|Zed|Gulch|a.zip;Bravo|Amy|Gulch|b.zip;Charlie|Max|Canyon|c.zip;"
             "Delta|Bea|Gulch Two|d.zip");
    auto *mods = control<QTreeView>("mods");
    auto *find = control<QLineEdit>("findtxt");
    mods->setFocus();
    QTest::keyClick(mods, Qt::Key_F, Qt::ControlModifier);
    QVERIFY(find->hasFocus());
    QTest::keyClicks(find, "gul");
    clickHeading(1); // by author
    QTRY_COMPARE(rows(), (Rows{{"Bravo", "Amy", "Gulch"},
                               {"Delta", "Bea", "Gulch Two"},
                               {"Alpha", "Zed", "Gulch"}}));
    select(1);
    QCOMPARE(window->modfile(), QStringLiteral("d.zip"));

    // Narrowed and still found: still selected, and still the mod that Download takes.
    QTest::keyClicks(find, "ch t");
    QCOMPARE(rows(), (Rows{{"Delta", "Bea", "Gulch Two"}}));
    QCOMPARE(mods->selectionModel()->selectedRows().value(0).row(), 0);
    QVERIFY(control<QPushButton>("downloadbtn")->isEnabled());
    // Widened again: the selection follows the mod to its row.
    for (int i = 0; i < 4; ++i)
        QTest::keyClick(find, Qt::Key_Backspace);
    QCOMPARE(rows().size(), 3);
    QCOMPARE(mods->selectionModel()->selectedRows().value(0).row(), 1);
    QCOMPARE(window->modfile(), QStringLiteral("d.zip"));
    // No longer found: nothing selected, nothing to download.
    find->setText(QStringLiteral("canyon"));
    QCOMPARE(rows(), (Rows{{"Charlie", "Max", "Canyon"}}));
    QVERIFY(mods->selectionModel()->selectedRows().isEmpty());
    QVERIFY(!control<QPushButton>("downloadbtn")->isEnabled());

    // Another edition's list is found in by the same text, in the same order.
    service->setReply("/tarnvale/trialmods2.txt",
                      "Echo|Zoe|Canyon|e.zip;Fox|Ann|Canyon|f.zip;Golf|Bo|Lake|g.zip");
    pick(1);
    QTRY_COMPARE(rows(), (Rows{{"Fox", "Ann", "Canyon"}, {"Echo", "Zoe", "Canyon"}}));
    // Down goes from the field to the rows found.
    find->setFocus();
    QTest::keyClick(find, Qt::Key_Down);
    QVERIFY(mods->hasFocus());
    QCOMPARE(window->modfile(), QStringLiteral("f.zip"));
}

// Past the inline limit the rows are found on the model's thread: the window goes on with the
// rows it shows, the wheel turns, and the newest text wins.
void TestCatalogue::findInALargeListOffTheWindowsThread()
{
    const int count = int(tarnvale::ModsModel::inlineFilterLimit) + 1000;
    QByteArray body;
    for (int i = 0; i < count; ++i)
        body += "Mod " + QByteArray::number(i) + "|Author|Map|f.zip;";
    body += "Needle Mod|Ann|Blood Gulch|n.zip";
    showList(body);
    auto *find = control<QLineEdit>("findtxt");
    auto *mods = control<QTreeView>("mods");
    auto *model = qobject_cast<tarnvale::ModsModel *>(mods->model());
    QVERIFY(model);
    QTest::keyClicks(find, "mod 12");
    QVERIFY(model->isFinding());
    QVERIFY(control<QWidget>("loaderwheel")->isVisible());
    QCOMPARE(rows().size(), count + 1);      // the rows shown until the new ones are found
    find->setText(QStringLiteral("needle")); // replaces the queries still being looked for
    QTRY_COMPARE(rows(), (Rows{{"Needle Mod", "Ann", "Blood Gulch"}}));
    QVERIFY(!model->isFinding());
    QVERIFY(control<QWidget>("loaderwheel")->isHidden());
    select(0);
    QTest::keyClicks(find, " m");
    QTRY_VERIFY(!model->isFinding());
    QCOMPARE(rows().size(), 1);
    QCOMPARE(mods->selectionModel()->selectedRows().value(0).row(), 0);
    find->clear(); // every row, and the mod still selected in its place
    QCOMPARE(rows().size(), count + 1);
    QCOMPARE(mods->selectionModel()->selectedRows().value(0).row(), count);
    QCOMPARE(window->modfile(), QStringLiteral("n.zip"));
}

void TestCatalogue::marks_data()
{
    QTest::addColumn<QByteArray>("content"); // of the file in the folder; empty: none there
    QTest::addColumn<QString>("kind");       // "file", "link" to a matching file, "folder"
    QTest::addColumn<bool>("listsCheck");    // the entry lists the size and SHA-256 of "hello"
    QTest::addColumn<int>("mark");
    const int none = int(tarnvale::Mark::None), downloaded = int(tarnvale::Mark::Downloaded),
              changed = int(tarnvale::Mark::Changed);
    QTest::newRow("downloaded") << QByteArray("hello") << "file" << true << downloaded;
    QTest::newRow("same size, other bytes") << QByteArray("hellO") << "file" << true << changed;
    QTest::newRow("other size") << QByteArray("hello!") << "file" << true << changed;
    QTest::newRow("missing") << QByteArray() << "file" << true << none;
    // Nothing tells this mod's file from another mod's of the same name.
    QTest::newRow("nothing listed to compare") << QByteArray("hello") << "file" << false << none;
    QTest::newRow("a link is not followed") << QByteArray("hello") << "link" << true << none;
    QTest::newRow("a folder of that name") << QByteArray("x") << "folder" << true << none;
}

void TestCatalogue::marks()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, kind);
    QFETCH(bool, listsCheck);
    QFETCH(int, mark);
    const QString folder = platform->folder.path() + QStringLiteral("/downloads");
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/Mod A.zip");
    if (!content.isEmpty()) {
        const QString real = kind == u"file" ? path : platform->folder.path() + "/elsewhere.zip";
        QFile file(real);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        if (kind == u"link")
            QVERIFY(QFile::link(real, path));
        if (kind == u"folder")
            QVERIFY(QDir().mkpath(path));
    }
    const QByteArray hello = "|5|2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
    const tarnvale::ModEntries entries("Other|B|M|b.zip;Mod A|A|M|Mod A.zip" +
                                       (listsCheck ? hello : QByteArray()));
    tarnvale::FileHashes hashes;
    const auto marks = tarnvale::modmarks::scan(entries, folder, hashes);
    QVERIFY(marks);
    QCOMPARE(marks->size(), size_t(2));
    QCOMPARE(int(marks->at(0)), int(tarnvale::Mark::None));
    QCOMPARE(int(marks->at(1)), mark);
}

// The window shows the marks beside the names, looked for off its thread, and follows the
// download folder: a file saved there, or changed, changes its mod's mark.
void TestCatalogue::marksShownAndKeptCurrent()
{
    const QString folder = platform->folder.path() + QStringLiteral("/Mod Downloads");
    QVERIFY(QDir().mkpath(folder));
    auto write = [&](const QString &name, const QByteArray &content) {
        QFile file(folder + u'/' + name);
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    };
    QVERIFY(write(QStringLiteral("a.zip"), "hello"));
    showList("A|x|M|a.zip|5|2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824;"
             "B|y|M|b.zip|5|2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824;"
             "C|z|M|c.zip");
    auto *model = control<QTreeView>("mods")->model();
    auto tip = [&](int row) { return model->index(row, 0).data(Qt::ToolTipRole).toString(); };
    QTRY_VERIFY(tip(0).startsWith(QStringLiteral("Downloaded")));
    QVERIFY(tip(1).isEmpty());
    QVERIFY(tip(2).isEmpty());
    // The icons differ, and an unmarked row keeps the room of one.
    const auto icon = [&](int row) {
        return model->index(row, 0).data(Qt::DecorationRole).value<QIcon>().pixmap(12).toImage();
    };
    QVERIFY(icon(0) != icon(1));
    QVERIFY(!icon(1).isNull());

    // A download saves b.zip; someone damages a.zip.
    QVERIFY(write(QStringLiteral("b.zip"), "hello"));
    QVERIFY(write(QStringLiteral("a.zip"), "jello"));
    QTRY_VERIFY(tip(1).startsWith(QStringLiteral("Downloaded")));
    QTRY_VERIFY(tip(0).startsWith(QStringLiteral("A different file")));
    QVERIFY(tip(2).isEmpty());
}

#include "tst_catalogue.moc"
