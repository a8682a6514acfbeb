// The "Get Listed" window: the banned-address check, the map list, the submission and its
// refusals, Cancel, and how the submission's answer reaches the main window.
#include "catalogue/mainwindow.h"
#include "core/service.h"
#include "platform/failure.h"
#include "platform/httprequest.h"
#include "submission/getlisted.h"
#include "support/fakeplatform.h"
#include "support/fakeservice.h"
#include "support/refusedport.h"
#include "support/testmain.h"
#include "ui/menu.h"

#include <QAbstractSocket>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>
#include <memory>

using tarnvale::platform::HttpRequest;

namespace {
// The box shown once for each list entry that matches the machine's address.
const QString bannedText = QStringLiteral("Your IP Address has been banned from submitting mods");

// Compares the path of each raw request the fake service recorded, so a test can prove a request
// was sent once or never.
int requestsTo(const FakeService &service, const QByteArray &path)
{
    int count = 0;
    for (const QByteArray &raw : service.requests)
        count += FakeService::requestPath(raw) == path;
    return count;
}
// What the main window adds to the answer to a submission the service did not take.
const QString keptNote = QStringLiteral("What you typed is kept: Get Listed offers it again when "
                                        "it is next opened.");
} // namespace

// The tests drive the window through its public widgets and request objects, and check what was
// sent against the raw requests the fake service recorded.
class TestGetListed : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void bannedCheck_data();
    void bannedCheck();
    void failedCheckKeepsTheFormLocked();
    void closingDuringTheBannedMessageStopsTheWalk();
    void mapList_data();
    void mapList();
    void cancelDuringTheCheckStillUnlocks();
    void submitSaysWhatIsMissing_data();
    void submitSaysWhatIsMissing();
    void submitPostsTheForm_data();
    void submitPostsTheForm();
    void otherRequestsDoNotSwallowTheAnswer_data();
    void otherRequestsDoNotSwallowTheAnswer();
    void failedSubmissionShowsTheCode();
    void unsentSubmissionIsOfferedAgain_data();
    void unsentSubmissionIsOfferedAgain();
    void offerWaitsForTheCheck();
    void takenResubmissionEndsTheOffer();
    void cancelThenReopenKeepsEverything();
    void reopenAfterSubmitStartsAfresh();
    void opensOnceFromButtonAndMenu();

private:
    // Sets both replies first, since opening starts the banned-address check at once.
    tarnvale::getlisted *open(const QByteArray &banned, const QByteArray &maps);
    // The spy catches only signals emitted after it is made, so call this before the map list's
    // reply is handled.
    void waitForMaps(int rows);
    // A map index of -1 leaves no map chosen.
    void fill(const QString &mod, const QString &link, int map);

    std::unique_ptr<FakePlatform> platform;
    std::unique_ptr<FakeService> service;
    QPointer<tarnvale::main> mainWindow;
    QPointer<tarnvale::getlisted> window;
};

void TestGetListed::init()
{
    platform = std::make_unique<FakePlatform>();
    platform->ip = QStringLiteral("10.0.0.2");
    service = std::make_unique<FakeService>();
    service->setReply("/tarnvale/request.php", "Thanks, your mod is waiting for review.");
    mainWindow = tarnvale::instance::main();
}

// Held replies are released before the windows close. The two QPointer checks prove that closing
// destroyed both windows.
void TestGetListed::cleanup()
{
    service->release();
    closeAllWindows();
    QVERIFY(!window);
    QVERIFY(!mainWindow);
    service.reset();
    platform.reset();
}

tarnvale::getlisted *TestGetListed::open(const QByteArray &banned, const QByteArray &maps)
{
    service->setReply("/tarnvale/bannedips.txt", banned);
    service->setReply("/tarnvale/maps.txt", maps);
    // Opened by the main window, which then shows the answer of a submission.
    mainWindow->getlistedbtn_Action();
    window = tarnvale::instance::getlisted();
    return window;
}

void TestGetListed::waitForMaps(int rows)
{
    QSignalSpy maps(window->socketmaps, &HttpRequest::pageReceived);
    QVERIFY(maps.wait());
    QCOMPARE(window->mapselect->count(), rows);
}

void TestGetListed::fill(const QString &mod, const QString &link, int map)
{
    window->listmod->setText(mod);
    window->listmodlink->setText(link);
    window->mapselect->setCurrentIndex(map);
}

// The rows show that an entry matches only when it equals the whole address between "|"
// separators, ignoring letter case but with no trimming and no prefix match. Each matching entry
// gives one box.
void TestGetListed::bannedCheck_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<int>("messages"); // banned messages
    QTest::addColumn<int>("status");   // an error status is a failed check, not a list

    QTest::newRow("listed") << "10.0.0.2" << QByteArray("10.0.0.1|10.0.0.2") << 1 << 200;
    QTest::newRow("listed twice") << "10.0.0.2" << QByteArray("10.0.0.2|10.0.0.1|10.0.0.2") << 2
                                  << 200;
    QTest::newRow("letter case") << "fe80::1" << QByteArray("FE80::1") << 1 << 200;
    QTest::newRow("trailing line break")
        << "10.0.0.2" << QByteArray("10.0.0.1|10.0.0.2\n") << 0 << 200;
    QTest::newRow("space before") << "10.0.0.2" << QByteArray("10.0.0.1| 10.0.0.2") << 0 << 200;
    QTest::newRow("not listed") << "10.0.0.2" << QByteArray("10.0.0.1|10.0.0.3") << 0 << 200;
    QTest::newRow("prefix only") << "10.0.0.2" << QByteArray("10.0.0.22") << 0 << 200;
    QTest::newRow("no address, empty entry") << "" << QByteArray("10.0.0.1|") << 1 << 200;
    QTest::newRow("no address, empty list") << "" << QByteArray() << 0 << 200;
    QTest::newRow("empty list") << "10.0.0.2" << QByteArray() << 0 << 200;
    // An error page clears nobody: the check failed, and the form stays locked.
    QTest::newRow("missing file's page")
        << "10.0.0.2" << QByteArray("<html>Not Found</html>") << 0 << 404;
    QTest::newRow("error page naming the address")
        << "10.0.0.2" << QByteArray("10.0.0.2") << 0 << 500;
}

void TestGetListed::bannedCheck()
{
    QFETCH(QString, ip);
    QFETCH(QByteArray, list);
    QFETCH(int, messages);
    QFETCH(int, status);
    // Set before opening, since the check reads the address the platform reports.
    platform->ip = ip;
    // Nothing of the form works while the list is on its way.
    int stateDuringMessage = -1;
    // whileModal runs while a message box is up, and records whether Submit was usable at that
    // moment.
    platform->whileModal = [&](const QString &) {
        stateDuringMessage = window->listsubmit->isEnabled();
    };
    open(list, "Alpha");
    // open gives the banned list only its body; this sets the status as well.
    service->setReply("/tarnvale/bannedips.txt", list, status);
    // Right after opening, Submit is locked while Cancel stays usable.
    QVERIFY(!window->listsubmit->isEnabled());
    QVERIFY(window->listnvm->isEnabled());

    QSignalSpy reply(window->ipsocket, &HttpRequest::pageReceived);
    QVERIFY(reply.wait());
    QCOMPARE(window->ip, ip);
    // An error status stands for a failed check: the user sees the failure text for it rather than
    // any banned box.
    const bool failed = status >= 300;
    const QStringList said =
        failed ? QStringList{tarnvale::platform::failureText(status, window->ipsocket->url())}
               : QStringList(QList<QString>(messages, bannedText));
    QCOMPARE(platform->messages, said);
    QCOMPARE(platform->messagesOver, QStringList(QList<QString>(said.size(), "getlisted")));
    QCOMPARE(window->banned, messages > 0);
    // The lock text shows only for a failed check, not for a ban.
    QCOMPARE(window->locktxt->isVisible(), failed);
    if (!said.isEmpty())
        QCOMPARE(stateDuringMessage, 0);
    const bool locked = messages > 0 || failed;

    const QList<QWidget *> form{window->listmod,  window->listmodlink, window->listnick,
                                window->listpc,   window->listsubmit,  window->listtrial,
                                window->listxbox, window->listhalo2,   window->listutility,
                                window->mapselect};
    for (QWidget *control : form)
        QCOMPARE(control->isEnabled(), !locked);
    // The map list is asked for in the same step, or never.
    QCOMPARE(window->socketmaps->isActive(), !locked);
    if (!locked)
        waitForMaps(1);
    // The map list is asked for exactly once when the form unlocks and never when it stays locked.
    QCOMPARE(requestsTo(*service, "/tarnvale/maps.txt"), locked ? 0 : 1);
}

void TestGetListed::failedCheckKeepsTheFormLocked()
{
    // A refused address makes the check end in the error signal rather than with a page.
    tarnvale::service::setBaseUrl(refusedBaseUrl());
    window = tarnvale::instance::getlisted();
    QSignalSpy failed(window->ipsocket, &HttpRequest::error);
    QVERIFY(failed.wait());
    // Said once, over this window, and in the window for as long as it stays locked.
    QCOMPARE(platform->messages,
             QStringList{tarnvale::platform::failureText(
                 int(QAbstractSocket::ConnectionRefusedError), window->ipsocket->url())});
    QCOMPARE(platform->messagesOver, QStringList{"getlisted"});
    QVERIFY(window->locktxt->isVisible());
    QVERIFY(!window->banned);
    QVERIFY(!window->listmod->isEnabled());
    QVERIFY(!window->listsubmit->isEnabled());
    QVERIFY(!window->mapselect->isEnabled());
    QVERIFY(!window->socketmaps->isActive());
    // Cancel remains the way out of a locked window.
    QVERIFY(window->listnvm->isEnabled());
}

void TestGetListed::closingDuringTheBannedMessageStopsTheWalk()
{
    // The address is listed twice; the user closes the window while the first box is up.
    platform->whileModal = [&](const QString &) { window->close(); };
    open("10.0.0.2|10.0.0.2", "Alpha");
    QSignalSpy reply(window->ipsocket, &HttpRequest::pageReceived);
    QVERIFY(reply.wait());
    QCOMPARE(platform->messages, QStringList{bannedText});
    // Runs the pending deferred deletions, so the closed window is destroyed and the QPointer
    // reads null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!window);
    // The second matching entry brought no second box, and the map list was never asked for.
    QCOMPARE(requestsTo(*service, "/tarnvale/maps.txt"), 0);
}

void TestGetListed::mapList_data()
{
    // The rows show that the list is split on commas only: spaces, line breaks, empty pieces and
    // repeats all stay, while an empty body gives no row.
    QTest::addColumn<QByteArray>("maps");
    QTest::addColumn<int>("status"); // an error status is said, as a failed request is
    QTest::addColumn<QStringList>("rows");

    QTest::newRow("space after a comma")
        << QByteArray("Alpha,Beta, Gamma") << 200 << QStringList{"Alpha", "Beta", " Gamma"};
    QTest::newRow("empty pieces") << QByteArray("Alpha,,Beta,") << 200
                                  << QStringList{"Alpha", "", "Beta", ""};
    QTest::newRow("duplicates and line break")
        << QByteArray("Alpha\r\n,Alpha") << 200 << QStringList{"Alpha\r\n", "Alpha"};
    QTest::newRow("empty list") << QByteArray() << 200 << QStringList{};
    // An error page is no map list: no rows, as when the request fails.
    QTest::newRow("404 page") << QByteArray("<p>Not Found, sorry</p>") << 404 << QStringList{};
    QTest::newRow("500 text") << QByteArray("Alpha,Beta") << 500 << QStringList{};
    QTest::newRow("no reply") << QByteArray() << 0 << QStringList{};
    // Names in a single-byte encoding keep their letters.
    QTest::newRow("single-byte names")
        << QByteArray("Caf\xe9,Gr\xfcn") << 200 << QStringList{"Caf\u00e9", "Gr\u00fcn"};
}

void TestGetListed::mapList()
{
    QFETCH(QByteArray, maps);
    QFETCH(int, status);
    QFETCH(QStringList, rows);
    open("10.0.0.1", maps);
    // An empty raw reply makes the connection close without any reply.
    if (status == 0) // the connection closed without a reply
        service->setRawReply("/tarnvale/maps.txt", {});
    else
        service->setReply("/tarnvale/maps.txt", maps, status);
    // Waits for the one map request to finish rather than for a page, since a failed request may
    // end in an error signal instead.
    QVERIFY(QTest::qWaitFor([&] {
        return requestsTo(*service, "/tarnvale/maps.txt") == 1 && !window->socketmaps->isActive();
    }));
    // For example, a 404 reply gives failureText(404, url), a closed connection gives
    // NoReplyError, and a 200 gives 0, which means nothing is said.
    const int failure = status == 0 ? int(HttpRequest::NoReplyError) : status >= 300 ? status : 0;
    const QStringList said =
        failure ? QStringList{tarnvale::platform::failureText(failure, window->socketmaps->url())}
                : QStringList{};
    QCOMPARE(platform->messages, said);
    QCOMPARE(platform->messagesOver, QStringList(QList<QString>(said.size(), "getlisted")));
    QVERIFY(window->listsubmit->isEnabled()); // the form stays open, with no map to pick
    QVERIFY(window->locktxt->isHidden());
    QStringList shown;
    for (int i = 0; i < window->mapselect->count(); ++i)
        shown << window->mapselect->itemText(i);
    QCOMPARE(shown, rows);
    // No map is chosen in advance, even when rows arrive.
    QCOMPARE(window->mapselect->currentIndex(), -1);
}

void TestGetListed::cancelDuringTheCheckStillUnlocks()
{
    // With replies held, the banned check is still on its way when Cancel is pressed.
    service->hold();
    open("10.0.0.1", "Alpha,Beta");
    QVERIFY(service->waitForRequests(1));
    // Cancel hides the window without closing it, so the check and the map list still complete on
    // the hidden window once replies are released.
    QTest::mouseClick(window->listnvm, Qt::LeftButton);
    QVERIFY(!window->isVisible());
    service->release();
    waitForMaps(2);
    QVERIFY(window->listsubmit->isEnabled());
    QVERIFY(!window->isVisible());
    QVERIFY(!window->isClosed());
}

void TestGetListed::submitSaysWhatIsMissing_data()
{
    // The message opens with a line saying nothing was sent, then has one line per missing item,
    // in the order map, name, link. The keyboard goes to the control of the first missing item.
    QTest::addColumn<QByteArray>("maps");
    QTest::addColumn<int>("map");
    QTest::addColumn<QString>("mod");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("said");
    QTest::addColumn<QString>("focus"); // the control that takes the keyboard

    const QString none = QStringLiteral("Nothing was sent yet:\n");
    const QString pick = QStringLiteral("- Pick the map of your mod under \"Map:\".");
    const QString name = QStringLiteral("- Fill in the name of your mod under \"Mod Name\".");
    const QString link =
        QStringLiteral("- Fill in the web address of your mod's file under \"Link\".");
    QTest::newRow("no map") << QByteArray("Alpha,Beta") << -1 << "My Mod"
                            << "http://www.example.com/m.zip" << none + pick << "mapselect";
    QTest::newRow("no mod name") << QByteArray("Alpha,Beta") << 0 << ""
                                 << "http://www.example.com/m.zip" << none + name << "listmod";
    QTest::newRow("no link") << QByteArray("Alpha,Beta") << 0 << "My Mod"
                             << "" << none + link << "listmodlink";
    QTest::newRow("nothing") << QByteArray("Alpha,Beta") << -1 << ""
                             << "" << none + pick + u'\n' + name + u'\n' + link << "mapselect";
    // Index 1 of "Alpha,,Beta" is the empty piece; it counts as a chosen map, so only the name and
    // the link are asked for.
    QTest::newRow("name and link, from an empty row")
        << QByteArray("Alpha,,Beta") << 1 << ""
        << "" << none + name + u'\n' + link << "listmod";
    // A map list that never came leaves nothing to pick: the box says how to fetch it again.
    QTest::newRow("no map list")
        << QByteArray() << -1 << "My Mod"
        << "http://www.example.com/m.zip"
        << none + QStringLiteral("- There is no map to pick: the catalogue's map list did not "
                                 "arrive. Close this window and open it again to fetch it again.")
        << "mapselect";
}

void TestGetListed::submitSaysWhatIsMissing()
{
    QFETCH(QByteArray, maps);
    QFETCH(int, map);
    QFETCH(QString, mod);
    QFETCH(QString, link);
    QFETCH(QString, said);
    QFETCH(QString, focus);
    open("10.0.0.1", maps);
    // For the no-map-list row, the map list is answered with a 404 so no row arrives.
    if (maps.isEmpty())
        service->setReply("/tarnvale/maps.txt", "Not Found", 404);
    QSignalSpy listed(window->socketmaps, &HttpRequest::pageReceived);
    QVERIFY(listed.wait());
    // Any earlier box, such as the one for a failed map list, is cleared so that only the submit
    // message is checked.
    platform->messages.clear();
    platform->messagesOver.clear();
    fill(mod, link, map);
    window->listnick->setText(QStringLiteral("Tarn"));
    window->listpc->setChecked(true);
    QTest::mouseClick(window->listsubmit, Qt::LeftButton);

    QCOMPARE(platform->messages, QStringList{said});
    QCOMPARE(platform->messagesOver, QStringList{"getlisted"});
    // The window stays as it was, but for the keyboard.
    QVERIFY(window->isVisible());
    QVERIFY(!window->isClosed());
    QCOMPARE(window->listmod->text(), mod);
    QCOMPARE(window->listmodlink->text(), link);
    QCOMPARE(window->listnick->text(), QStringLiteral("Tarn"));
    QVERIFY(window->listpc->isChecked());
    QCOMPARE(window->mapselect->currentIndex(), map);
    QCOMPARE(window->focusWidget()->objectName(), focus);
    // A refused press brings a box but no beep.
    QCOMPARE(platform->beeps, 0);
    if (maps.isEmpty())
        return;

    // Completed, the next press sends: the request the service then sees is the first
    // submission it ever got, so the refused press sent nothing.
    fill(QStringLiteral("My Mod"), QStringLiteral("http://www.example.com/m.zip"), 1);
    QTest::mouseClick(window->listsubmit, Qt::LeftButton);
    // The three requests are the banned list, the map list and this submission.
    QVERIFY(service->waitForRequests(3));
    QCOMPARE(requestsTo(*service, "/tarnvale/request.php"), 1);
    QVERIFY(FakeService::requestBody(service->requests.last()).startsWith("modname=My+Mod&"));
}

void TestGetListed::submitPostsTheForm_data()
{
    // The expected bodies show the field order and that the booleans go as True and False. Spaces
    // become "+", while "&", "/", "\" and "-" are percent-encoded and ":" is kept. The map keeps
    // its leading space, so " Gamma" goes as "+Gamma".
    QTest::addColumn<QString>("mod");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("maker");
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<int>("map");
    QTest::addColumn<QByteArray>("maps");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("space as name, disk path, no maker, nothing ticked")
        << " "
        << "C:\\Mods\\My Mod.zip"
        << "" << false << 2 << QByteArray("Alpha,Beta, Gamma")
        << QByteArray("modname=+&modlink=C:%5CMods%5CMy+Mod.zip&modmaker=&pc=False&trial=False"
                      "&xbox=False&halo2=False&utility=False&map=+Gamma&version=2.1211"
                      "&action=getlisted");
    QTest::newRow("everything ticked")
        << "Rock & Roll"
        << "http://www.example.com/mods/rock-roll.zip"
        << "Tarn" << true << 0 << QByteArray("Alpha,Beta, Gamma")
        << QByteArray("modname=Rock+%26+Roll&modlink=http:%2F%2Fwww.example.com%2Fmods%2Frock"
                      "%2Droll.zip&modmaker=Tarn&pc=True&trial=True&xbox=True&halo2=True"
                      "&utility=True&map=Alpha&version=2.1211&action=getlisted");
    // A map name goes back as the bytes the map list gave, in whatever encoding.
    QTest::newRow("single-byte map name")
        << "M"
        << "http://x/m.zip"
        << "" << false << 1 << QByteArray("Gr\xc3\xbcn,Caf\xe9,X")
        << QByteArray("modname=M&modlink=http:%2F%2Fx%2Fm.zip&modmaker=&pc=False&trial=False"
                      "&xbox=False&halo2=False&utility=False&map=Caf\xe9&version=2.1211"
                      "&action=getlisted");
    QTest::newRow("UTF-8 map name")
        << "M"
        << "http://x/m.zip"
        << "" << false << 0 << QByteArray("Gr\xc3\xbcn,Caf\xe9,X")
        << QByteArray("modname=M&modlink=http:%2F%2Fx%2Fm.zip&modmaker=&pc=False&trial=False"
                      "&xbox=False&halo2=False&utility=False&map=Gr\xc3\xbcn&version=2.1211"
                      "&action=getlisted");
}

void TestGetListed::submitPostsTheForm()
{
    QFETCH(QString, mod);
    QFETCH(QString, link);
    QFETCH(QString, maker);
    QFETCH(bool, ticked);
    QFETCH(int, map);
    QFETCH(QByteArray, maps);
    QFETCH(QByteArray, body);
    open("10.0.0.1", maps);
    waitForMaps(3);
    fill(mod, link, map);
    window->listnick->setText(maker);
    for (QCheckBox *box : {window->listpc, window->listtrial, window->listxbox, window->listhalo2,
                           window->listutility})
        box->setChecked(ticked);
    QTest::mouseClick(window->listsubmit, Qt::LeftButton);
    // The window closes at the press, before the service answers.
    QVERIFY(window->isClosed());

    QVERIFY(service->waitForRequests(3));
    const QByteArray raw = service->requests.last();
    // The submission goes as an HTTP/1.0 POST carrying a form-encoded body.
    QVERIFY(raw.startsWith("POST /tarnvale/request.php HTTP/1.0\r\n"));
    QVERIFY(raw.contains("\r\nContent-type: application/x-www-form-urlencoded\r\n"));
    QCOMPARE(FakeService::requestBody(raw), body);

    // The answer lands in the main window; the request object used for it goes.
    QTRY_COMPARE(mainWindow->phptxt->toPlainText(),
                 QStringLiteral("Thanks, your mod is waiting for review."));
    // Only one request object is left under the main window, so the submission's own object was
    // deleted.
    QTRY_COMPARE(mainWindow->findChildren<HttpRequest *>().size(), 1);
}

void TestGetListed::otherRequestsDoNotSwallowTheAnswer_data()
{
    QTest::addColumn<bool>("fetchFirst");
    QTest::newRow("fetch started after the submission") << false;
    QTest::newRow("submission started during a fetch") << true;
}

void TestGetListed::otherRequestsDoNotSwallowTheAnswer()
{
    QFETCH(bool, fetchFirst);
    service->setReply("/tarnvale/pcmods2.txt", "Warthog Race|tarn|Blood Gulch|race.zip");
    open("10.0.0.1", "Alpha");
    waitForMaps(1);
    service->hold();
    // Index 2 of the game selection fetches the list set above, which shows up below as one row in
    // the mods view.
    auto fetch = [&] { mainWindow->gameselect->setCurrentIndex(2); };
    if (fetchFirst)
        fetch();
    fill(QStringLiteral("My Mod"), QStringLiteral("http://www.example.com/m.zip"), 0);
    QTest::mouseClick(window->listsubmit, Qt::LeftButton);
    if (!fetchFirst)
        fetch();
    // Four held requests: the banned list, the map list, the submission and the list fetch. The
    // selection stays locked while the fetch is out.
    QVERIFY(service->waitForRequests(4));
    QVERIFY(!mainWindow->gameselect->isEnabled());
    service->release();

    // Once released, both answers land in their own places: the submission's text and the list's
    // row.
    QTRY_COMPARE(mainWindow->phptxt->toPlainText(),
                 QStringLiteral("Thanks, your mod is waiting for review."));
    QTRY_VERIFY(mainWindow->gameselect->isEnabled());
    QCOMPARE(mainWindow->mods->model()->rowCount(), 1);
    QTRY_COMPARE(mainWindow->findChildren<HttpRequest *>().size(), 1);
}

void TestGetListed::failedSubmissionShowsTheCode()
{
    open("10.0.0.1", "Alpha");
    waitForMaps(1);
    // Switched only after the map list came, so that only the submission is refused.
    tarnvale::service::setBaseUrl(refusedBaseUrl());
    fill(QStringLiteral("My Mod"), QStringLiteral("http://www.example.com/m.zip"), 0);
    QTest::mouseClick(window->listsubmit, Qt::LeftButton);
    // The kept-typing note is added after the failure text, following a line break, in the same
    // box; nothing is written to phptxt.
    QTRY_COMPARE(platform->messages,
                 QStringList{QStringLiteral("Error: 0\nThe catalogue service at %1 refused the "
                                            "connection; it may not be running.\n")
                                 .arg(tarnvale::service::baseUrl()) +
                             keptNote});
    QVERIFY(mainWindow->phptxt->toPlainText().isEmpty());
    QTRY_COMPARE(mainWindow->findChildren<HttpRequest *>().size(), 1);
}

void TestGetListed::unsentSubmissionIsOfferedAgain_data()
{
    // status -1 points the service address at a refused port, status 0 gives an empty raw reply,
    // and any other value is the status of the submission's reply.
    QTest::addColumn<int>("status"); // 0: the connection closes without a reply; -1: refused
    QTest::addColumn<bool>("kept");

    QTest::newRow("taken") << 200 << false;
    QTest::newRow("taken, no content") << 204 << false;
    QTest::newRow("form refused") << 400 << true;
    QTest::newRow("banned network") << 403 << true;
    QTest::newRow("too many") << 429 << true;
    QTest::newRow("service fault") << 500 << true;
    QTest::newRow("no reply") << 0 << true;
    QTest::newRow("connection refused") << -1 << true;
}

void TestGetListed::unsentSubmissionIsOfferedAgain()
{
    QFETCH(int, status);
    QFETCH(bool, kept);
    open("10.0.0.1", "Alpha,Beta,Gamma");
    waitForMaps(3);
    fill(QStringLiteral("Rock & Roll"), QStringLiteral("http://www.example.com/rock.zip"), 2);
    window->listnick->setText(QStringLiteral("Tarn"));
    // Trial is turned off and Xbox and Utility on, away from the defaults that the "taken" rows
    // expect back on reopening.
    window->listtrial->setChecked(false);
    window->listxbox->setChecked(true);
    window->listutility->setChecked(true);
    if (status == -1)
        tarnvale::service::setBaseUrl(refusedBaseUrl());
    else if (status == 0)
        service->setRawReply("/tarnvale/request.php", {});
    else
        service->setReply("/tarnvale/request.php", "The service's word.", status);
    QTest::mouseClick(window->listsubmit, Qt::LeftButton);
    QVERIFY(window->isClosed());
    // The request object of the submission goes once its answer has been shown.
    QTRY_COMPARE(mainWindow->findChildren<HttpRequest *>().size(), 1);
    // Runs the pending deferred deletions so the closed window is destroyed and the QPointer reads
    // null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!window);
    // The main window says so when the typing is kept: below the service's word, or in the
    // failure's box.
    const QString &note = keptNote;
    const QString shown = mainWindow->phptxt->toPlainText();
    if (status > 0)
        QVERIFY2(shown.startsWith(QStringLiteral("The service's word.")), qPrintable(shown));
    // The note ends either the text in phptxt or the failure box, and appears exactly when the
    // typing is kept.
    QCOMPARE(shown.endsWith(u'\n' + note) || platform->messages.join(u'|').endsWith(u'\n' + note),
             kept);

    // Points back at the fake service so the reopened window passes its check.
    tarnvale::service::setBaseUrl(service->baseUrl());
    mainWindow->getlistedbtn_Action();
    window = tarnvale::instance::getlisted();
    waitForMaps(3);
    QCOMPARE(window->listmod->text(), kept ? QStringLiteral("Rock & Roll") : QString());
    QCOMPARE(window->listmodlink->text(),
             kept ? QStringLiteral("http://www.example.com/rock.zip") : QString());
    QCOMPARE(window->listnick->text(), kept ? QStringLiteral("Tarn") : QString());
    QCOMPARE(window->listtrial->isChecked(), !kept);
    QVERIFY(!window->listpc->isChecked());
    QCOMPARE(window->listxbox->isChecked(), kept);
    QVERIFY(!window->listhalo2->isChecked());
    QCOMPARE(window->listutility->isChecked(), kept);
    // A kept form comes back whole, map index included; a taken one comes back at the defaults,
    // with Trial ticked and no map chosen.
    QCOMPARE(window->mapselect->currentIndex(), kept ? 2 : -1);
    QVERIFY(window->listsubmit->isEnabled());
}

void TestGetListed::offerWaitsForTheCheck()
{
    service->setReply("/tarnvale/request.php", "The name is too long.", 400);
    open("10.0.0.1", "Alpha,Beta");
    waitForMaps(2);
    fill(QStringLiteral("My Mod"), QStringLiteral("http://www.example.com/m.zip"), 1);
    QTest::mouseClick(window->listsubmit, Qt::LeftButton);
    QTRY_COMPARE(mainWindow->phptxt->toPlainText(),
                 QStringLiteral("The name is too long.\n\n") + keptNote);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Nothing is filled in while the check runs, nor when it bans the machine.
    service->hold();
    open("10.0.0.9|10.0.0.2", "Beta");
    // The fourth request is this window's banned check, held; the first window made the other
    // three.
    QVERIFY(service->waitForRequests(4));
    QVERIFY(window->listmod->text().isEmpty());
    service->release();
    QSignalSpy checked(window->ipsocket, &HttpRequest::pageReceived);
    QVERIFY(checked.wait());
    QCOMPARE(platform->messages, QStringList{bannedText});
    QVERIFY(window->listmod->text().isEmpty());
    QVERIFY(!window->listsubmit->isEnabled());
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Kept for a window that passes, whose map list no longer names the map: the texts come
    // back, the map is to be picked again.
    open("10.0.0.1", "Alpha,Gamma");
    waitForMaps(2);
    QCOMPARE(window->listmod->text(), QStringLiteral("My Mod"));
    QCOMPARE(window->listmodlink->text(), QStringLiteral("http://www.example.com/m.zip"));
    QCOMPARE(window->mapselect->currentIndex(), -1);
}

void TestGetListed::takenResubmissionEndsTheOffer()
{
    service->setReply("/tarnvale/request.php", "Refused.", 400);
    open("10.0.0.1", "Alpha,Beta");
    waitForMaps(2);
    fill(QStringLiteral("My Mod"), QStringLiteral("http://www.example.com/m.zip"), 0);
    QTest::mouseClick(window->listsubmit, Qt::LeftButton);
    QTRY_COMPARE(mainWindow->phptxt->toPlainText(), QStringLiteral("Refused.\n\n") + keptNote);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Sent again from the refilled window and taken this time: the next window is empty.
    service->setReply("/tarnvale/request.php", "Thanks.");
    mainWindow->getlistedbtn_Action();
    window = tarnvale::instance::getlisted();
    waitForMaps(2);
    QCOMPARE(window->listmod->text(), QStringLiteral("My Mod"));
    window->listmod->setText(QStringLiteral("My Mod, shorter"));
    QTest::mouseClick(window->listsubmit, Qt::LeftButton);
    QVERIFY(window->isClosed());
    QTRY_COMPARE(mainWindow->phptxt->toPlainText(), QStringLiteral("Thanks."));
    // The edited name is what was sent, with its comma encoded as %2C.
    QVERIFY(FakeService::requestBody(service->requests.last())
                .startsWith("modname=My+Mod%2C+shorter&modlink=http"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    mainWindow->getlistedbtn_Action();
    window = tarnvale::instance::getlisted();
    waitForMaps(2);
    // The taken resubmission ended the offer, so the third window opens empty.
    QVERIFY(window->listmod->text().isEmpty());
    QCOMPARE(window->mapselect->currentIndex(), -1);
}

void TestGetListed::cancelThenReopenKeepsEverything()
{
    open("10.0.0.1", "Alpha,Beta");
    waitForMaps(2);
    fill(QStringLiteral("My Mod"), QStringLiteral("http://www.example.com/m.zip"), 1);
    window->listnick->setText(QStringLiteral("Tarn"));
    window->listtrial->setChecked(false);
    window->listhalo2->setChecked(true);
    // Cancel only hides the window, so the typing stays in the same object.
    QTest::mouseClick(window->listnvm, Qt::LeftButton);
    QVERIFY(!window->isVisible());
    QVERIFY(!window->isClosed());

    QTest::mouseClick(mainWindow->getlistedbtn, Qt::LeftButton);
    QVERIFY(window);
    QCOMPARE(tarnvale::instance::getlisted(), window.data());
    QVERIFY(window->isVisible());
    QCOMPARE(window->listmod->text(), QStringLiteral("My Mod"));
    QCOMPARE(window->listmodlink->text(), QStringLiteral("http://www.example.com/m.zip"));
    QCOMPARE(window->listnick->text(), QStringLiteral("Tarn"));
    QVERIFY(!window->listtrial->isChecked());
    QVERIFY(window->listhalo2->isChecked());
    QCOMPARE(window->mapselect->count(), 2);
    QCOMPARE(window->mapselect->currentIndex(), 1);
    QVERIFY(window->listsubmit->isEnabled());
    // No new check and no new map list.
    QVERIFY(!window->ipsocket->isActive());
    QVERIFY(!window->socketmaps->isActive());
    // Only the first window's two requests, the banned list and the map list, were ever made.
    QCOMPARE(service->requests.size(), 2);
}

void TestGetListed::reopenAfterSubmitStartsAfresh()
{
    open("10.0.0.1", "Alpha,Beta");
    waitForMaps(2);
    fill(QStringLiteral("My Mod"), QStringLiteral("http://www.example.com/m.zip"), 0);
    window->listpc->setChecked(true);
    QTest::mouseClick(window->listsubmit, Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!window);

    // A submission destroys the window, so the menu item makes a fresh one at the defaults, with
    // Submit locked and no rows until the check and the map list come back.
    QAction *item = tarnvale::instance::menu()->item(QStringLiteral("getlistedmenubtn"));
    item->trigger();
    window = tarnvale::instance::getlisted();
    QVERIFY(window->isVisible());
    QVERIFY(window->listmod->text().isEmpty());
    QVERIFY(window->listmodlink->text().isEmpty());
    QVERIFY(window->listtrial->isChecked());
    QVERIFY(!window->listpc->isChecked());
    QVERIFY(!window->listsubmit->isEnabled());
    QCOMPARE(window->mapselect->count(), 0);
    waitForMaps(2);
    // The fresh window made its own check: the second request for the banned list overall.
    QCOMPARE(requestsTo(*service, "/tarnvale/bannedips.txt"), 2);
}

void TestGetListed::opensOnceFromButtonAndMenu()
{
    open("10.0.0.1", "Alpha");
    // The button and the menu item, used while the window is open, reuse it rather than making
    // another, and no further check is started.
    QTest::mouseClick(mainWindow->getlistedbtn, Qt::LeftButton);
    tarnvale::instance::menu()->item(QStringLiteral("getlistedmenubtn"))->trigger();
    QCOMPARE(tarnvale::instance::getlisted(), window.data());
    QCOMPARE(countWindows<tarnvale::getlisted>(), 1);
    waitForMaps(1);
    QCOMPARE(requestsTo(*service, "/tarnvale/bannedips.txt"), 1);
}

TARNVALE_TEST_MAIN(TestGetListed)
#include "tst_getlisted.moc"
