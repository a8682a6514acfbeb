// Problem reports: the forms as they reach the service, the beep without a
// selection, a post that abandons a list fetch, and the replies in `phptxt`.
#include "catalogue/mainwindow.h"
#include "core/service.h"
#include "support/fakeplatform.h"
#include "support/fakeservice.h"
#include "support/refusedport.h"
#include "support/testmain.h"
#include "ui/application.h"
#include "ui/busywheel.h"
#include "ui/menu.h"

#include <QAction>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTreeView>
#include <memory>

using namespace tarnvale;

namespace {
// The catalogue list served to the window; fetchList expects its three entries as rows after
// choosing edition item 2.
const QByteArray listPath = "/tarnvale/pcmods2.txt";
const QByteArray scriptPath = "/tarnvale/request.php";
// Entries end at ';' and hold four '|' fields. Row 0 posts "Mod+A" and the link "Alice/ModA.ZIP".
// Row 1 has an empty first field and a file name that must be escaped. Row 2's name holds one
// Latin-1 byte.
const QByteArray list =
    "Mod A|Alice|Map One|ModA.ZIP;|Nobody|Map|x-y_z (1).zip;Caf\xe9|Ann|Map|c.zip";

// Looks the action up by its object name through the application's menu instance; the name is read
// as Latin-1.
QAction *item(const char *name)
{
    return instance::menu()->item(QString::fromLatin1(name));
}

// Scans only the head before the first blank line, or the whole request if there is none. The name
// is matched without regard to case. For example, "Content-Length: 12" asked as "Content-length"
// gives "12". An absent field gives an empty array.
QByteArray header(const QByteArray &raw, const QByteArray &name)
{
    // Splitting on '\n' leaves a '\r' on each line, which trimmed() removes before the name is
    // matched.
    for (const QByteArray &line : raw.left(raw.indexOf("\r\n\r\n")).split('\n')) {
        const QByteArray l = line.trimmed();
        if (l.toLower().startsWith(name.toLower() + ':'))
            return l.mid(name.size() + 1).trimmed();
    }
    return {};
}
} // namespace

// Drives the catalogue window against a fake service and platform, and checks the report posts,
// their replies in phptxt and the beeps.
class TestReports : public QObject {
    Q_OBJECT

    std::unique_ptr<FakePlatform> platform;
    std::unique_ptr<FakeService> service;
    std::unique_ptr<tarnvale::main> window;

    // Choosing item 2 starts a list fetch; the popup stays disabled until the fetch ends, so
    // waiting for it to be enabled waits for the list.
    void fetchList()
    {
        window->gameselect->setCurrentIndex(2);
        QTRY_VERIFY(window->gameselect->isEnabled());
        QCOMPARE(window->mods->model()->rowCount(), 3);
    }
    // Selects by row only; no row is selected after fetchList, which the beep tests rely on.
    void select(int row) { window->mods->setCurrentIndex(window->mods->model()->index(row, 0)); }

private slots:
    // The replies are set before the window is made, so the list fetch and any post find them.
    void init()
    {
        platform = std::make_unique<FakePlatform>();
        service = std::make_unique<FakeService>();
        service->setReply(listPath, list);
        service->setReply(scriptPath, "Thanks, noted.");
        window.reset(instance::main());
    }
    // Released in reverse order of creation, so the window goes before the fakes it was built
    // alongside.
    void cleanup()
    {
        window.reset();
        service.reset();
        platform.reset();
    }

    // The posted request, byte for byte: the line, the form's header fields and the fields.
    void postedFields_data()
    {
        QTest::addColumn<QByteArray>("menuItem");
        QTest::addColumn<int>("row");
        QTest::addColumn<QByteArrayList>("fields"); // encoded, in the order put into the form
        // PORT is replaced with the service's real port in postedFields. The slashes are
        // percent-encoded while the ':' stays as is.
        const QByteArray link = "http:%2F%2F127.0.0.1:PORT%2Ftarnvale%2Fuploads%2F";
        QTest::newRow("broken link")
            << QByteArray("brokenlinkmenu") << 0
            << QByteArrayList{"action=brokenlink", "version=2.1211", "mod=Mod+A",
                              "link=" + link + "Alice%2FModA.ZIP"};
        // A bad-mod report carries no link field at all.
        QTest::newRow("bad mod: no link")
            << QByteArray("badmodmenu") << 0
            << QByteArrayList{"action=badmod", "version=2.1211", "mod=Mod+A"};
        // Row 1 gives "mod=" with an empty value. In the link, '-', '_', '(' and ')' are
        // percent-encoded and the space becomes '+'.
        QTest::newRow("empty mod name, escaped link")
            << QByteArray("brokenlinkmenu") << 1
            << QByteArrayList{"action=brokenlink", "version=2.1211",
                              "mod=", "link=" + link + "Nobody%2Fx%2Dy%5Fz+%281%29.zip"};
        // A name in a single-byte encoding goes back as the bytes the list gave.
        QTest::newRow("single-byte mod name")
            << QByteArray("badmodmenu") << 2
            << QByteArrayList{"action=badmod", "version=2.1211", "mod=Caf\xe9"};
    }
    void postedFields()
    {
        QFETCH(QByteArray, menuItem);
        QFETCH(int, row);
        QFETCH(QByteArrayList, fields);
        fetchList();
        select(row);
        item(menuItem.constData())->trigger();
        // Request 0 is the list fetch, so the report is request 1.
        QVERIFY(service->waitForRequests(2));
        const QByteArray raw = service->requests[1];
        QVERIFY2(raw.startsWith("POST /tarnvale/request.php HTTP/1.0\r\n"), raw.constData());
        QCOMPARE(header(raw, "Content-type"), QByteArray("application/x-www-form-urlencoded"));
        const QByteArray body = FakeService::requestBody(raw);
        // The declared length must match the body's byte count exactly.
        QCOMPARE(header(raw, "Content-length"), QByteArray::number(body.size()));
        const QByteArray port = QByteArray::number(QUrl(service->baseUrl()).port());
        QByteArrayList expected;
        for (const QByteArray &f : fields)
            expected.append(QByteArray(f).replace("PORT", port));
        // The program relies on no order on the wire; the pairs must be exactly these.
        QByteArrayList sent = body.split('&');
        // Both lists are sorted so that only the set of pairs is compared, not their order.
        std::sort(sent.begin(), sent.end());
        std::sort(expected.begin(), expected.end());
        QCOMPARE(sent, expected);
        QTRY_COMPARE(window->phptxt->toPlainText(), QStringLiteral("Thanks, noted."));
    }

    void beepWithoutSelection_data()
    {
        QTest::addColumn<QByteArray>("menuItem");
        QTest::newRow("broken link") << QByteArray("brokenlinkmenu");
        QTest::newRow("bad mod") << QByteArray("badmodmenu");
    }
    void beepWithoutSelection()
    {
        QFETCH(QByteArray, menuItem);
        fetchList();
        // A known earlier text shows that no reply replaced it.
        window->phptxt->setPlainText(QStringLiteral("earlier reply"));
        // The handler guards itself: call it as the toolkit would even if the item is enabled.
        item(menuItem.constData())->setEnabled(true);
        item(menuItem.constData())->trigger();
        // Leaves time for any post to reach the service before it is counted.
        QTest::qWait(100);
        QCOMPARE(platform->beeps, 1);
        QCOMPARE(service->requests.size(), 1); // the list only
        QCOMPARE(window->phptxt->toPlainText(), QStringLiteral("earlier reply"));
    }

    // A post on `socket` while a list is being fetched abandons the fetch; the window leaves the
    // fetching state (wheel hidden, popup enabled and back on its group heading) with an empty
    // list, the reply is shown, and the list never arrives.
    void postAbandonsListFetch()
    {
        fetchList();
        select(0);
        // With replies held, the fetch started next stays open.
        service->hold();
        window->gameselect->setCurrentIndex(4);
        QVERIFY(service->waitForRequests(2));
        QVERIFY(!window->gameselect->isEnabled());
        QVERIFY(window->loaderwheel->isVisible());
        // The rows are cleared as soon as the new fetch starts.
        QCOMPARE(window->mods->model()->rowCount(), 0);
        // The list's rows went with the fetch, and with them the selection: a report item only
        // beeps then. A post through the request script is what can abandon the fetch.
        item("badmodmenu")->trigger();
        QCOMPARE(platform->beeps, 1);
        // The same fields a bad-mod report would send, with the version taken from the
        // application.
        window->postToRequestScript(
            {{"action", "badmod"}, {"version", App()->cversion.toStdString()}, {"mod", "Mod A"}});
        QVERIFY(window->gameselect->isEnabled());
        // Ending the fetch puts the popup on its group heading, not on the edition that was
        // chosen.
        QCOMPARE(window->gameselect->currentText(), QStringLiteral("--X-Box--")); // its group
        QVERIFY(!window->loaderwheel->isVisible());
        // Made after the post, so it counts only replies that arrive from here on.
        QSignalSpy replies(window->socket, &platform::HttpRequest::pageReceived);
        // Ensures the post has reached the service before the held replies are let go.
        QVERIFY(service->waitForRequests(3));
        service->release();
        QTRY_COMPARE(window->phptxt->toPlainText(), QStringLiteral("Thanks, noted."));
        QTest::qWait(100);
        // One reply means the post's own reply; the held list reply never reached the socket.
        QCOMPARE(replies.size(), 1); // the list's reply never came
        QCOMPARE(window->mods->model()->rowCount(), 0);
        QVERIFY(!window->downloadbtn->isEnabled());
        QCOMPARE(platform->messages, QStringList());
        // The same edition can be fetched again.
        window->gameselect->setCurrentIndex(4);
        QTRY_VERIFY(window->gameselect->isEnabled());
        QCOMPARE(FakeService::requestPath(service->requests.last()),
                 QByteArray("/tarnvale/xboxmods2.txt"));
    }

    void twoRepliesLeaveTheSecond_data()
    {
        QTest::addColumn<bool>("overlapping");
        QTest::newRow("one after the other") << false;
        QTest::newRow("second posted before the first reply") << true;
    }
    void twoRepliesLeaveTheSecond()
    {
        QFETCH(bool, overlapping);
        fetchList();
        select(0);
        QSignalSpy replies(window->socket, &platform::HttpRequest::pageReceived);
        // In this case both posts are out before either reply, so only the later one's reply may
        // be shown.
        if (overlapping) {
            service->hold();
            item("brokenlinkmenu")->trigger();
            QVERIFY(service->waitForRequests(2));
            item("badmodmenu")->trigger();
            QVERIFY(service->waitForRequests(3));
            service->setReply(scriptPath, "second");
            service->release();
            QTRY_COMPARE(window->phptxt->toPlainText(), QStringLiteral("second"));
            QTest::qWait(100);
            // A single reply shows that the first post was abandoned rather than answered.
            QCOMPARE(replies.size(), 1);
        } else {
            // A reply with a newline checks that the text is shown unaltered.
            service->setReply(scriptPath, "first\nreply");
            item("brokenlinkmenu")->trigger();
            QTRY_COMPARE(window->phptxt->toPlainText(), QStringLiteral("first\nreply"));
            service->setReply(scriptPath, "second");
            item("badmodmenu")->trigger();
            QTRY_COMPARE(window->phptxt->toPlainText(), QStringLiteral("second"));
            QCOMPARE(replies.size(), 2);
        }
        // The list and its selection are untouched by the replies.
        QCOMPARE(window->mods->model()->rowCount(), 3);
        QCOMPARE(window->mods->currentIndex().row(), 0);
    }

    void replyShownAsReceived_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("shown");
        // Both this row and the Latin-1 row must show the same text, "Merci, reçu".
        QTest::newRow("UTF-8") << QByteArray("Merci, re\xc3\xa7u")
                               << QStringLiteral("Merci, re\u00e7u");
        QTest::newRow("Latin-1") << QByteArray("Merci, re\xe7u")
                                 << QStringLiteral("Merci, re\u00e7u");
        QTest::newRow("error page, shown too")
            << QByteArray("<html>500</html>") << QStringLiteral("<html>500</html>");
    }
    void replyShownAsReceived()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, shown);
        // Status 500 for every row: the reply body is shown whatever the status.
        service->setReply(scriptPath, body, 500);
        fetchList();
        select(0);
        item("badmodmenu")->trigger();
        QTRY_COMPARE(window->phptxt->toPlainText(), shown);
    }

    void failedReportTold()
    {
        fetchList();
        select(0);
        // Points the service at an address that refuses connections, so the post fails before any
        // reply.
        service::setBaseUrl(refusedBaseUrl());
        item("brokenlinkmenu")->trigger();
        QTRY_COMPARE(platform->messages,
                     QStringList{QStringLiteral("Error: 0\nThe catalogue service at "
                                                "%1 refused the connection; it "
                                                "may not be running.")
                                     .arg(service::baseUrl())});
    }

    void bugReportPage_data()
    {
        QTest::addColumn<bool>("selected");
        QTest::newRow("no mod selected") << false;
        QTest::newRow("a mod selected") << true;
    }
    void bugReportPage()
    {
        QFETCH(bool, selected);
        fetchList();
        if (selected)
            select(0);
        // The bug page opens through the platform rather than being posted: no request beyond the
        // list and no beep, with or without a selection.
        item("reportbug")->trigger();
        QCOMPARE(
            platform->opened,
            QStringList{service->baseUrl() +
                        QStringLiteral("/tarnvale/request.php?action=bugreport&version=html")});
        QTest::qWait(50);
        QCOMPARE(service->requests.size(), 1);
        QCOMPARE(platform->beeps, 0);
    }
};

TARNVALE_TEST_MAIN(TestReports)
#include "tst_reports.moc"
