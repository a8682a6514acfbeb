// The utilities window: cutting utilities.txt into rows, the version and link of the selected
// row, and which links are handed to the browser.
#include "catalogue/mainwindow.h"
#include "catalogue/utilitieswin.h"
#include "core/service.h"
#include "platform/failure.h"
#include "platform/httprequest.h"
#include "support/fakeplatform.h"
#include "support/fakeservice.h"
#include "support/refusedport.h"
#include "support/testmain.h"
#include "ui/application.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>
#include <memory>

using tarnvale::platform::HttpRequest;

// Every test gets a new FakePlatform and FakeService from init, and cleanup tears them down. The
// window pointer is a QPointer, so it reads null once the window is destroyed.
class TestUtilities : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void records_data();
    void records();
    void clearingTheSelectionKeepsTheVersion();
    void downloadHandsOnlyWebAddresses_data();
    void downloadHandsOnlyWebAddresses();
    void opensOnceAndFetchesOncePerWindow();
    void failedFetchSaysWhy_data();
    void failedFetchSaysWhy();

private:
    void open(const QByteArray &body, int status = 200);
    void select(int row);

    std::unique_ptr<FakePlatform> platform;
    std::unique_ptr<FakeService> service;
    // Guarded pointer that goes null when the window is deleted; cleanup and
    // opensOnceAndFetchesOncePerWindow rely on this to prove that closing destroyed the window.
    QPointer<tarnvale::utilitieswin> window;
};

void TestUtilities::init()
{
    // Qt Test runs init before every data row too, so each row starts with no registered replies
    // and no recorded requests or messages.
    platform = std::make_unique<FakePlatform>();
    service = std::make_unique<FakeService>();
}

void TestUtilities::cleanup()
{
    closeAllWindows();
    // A window that had only been hidden would leave the QPointer set, so this proves
    // closeAllWindows destroyed it.
    QVERIFY(!window);
    service.reset();
    platform.reset();
}

void TestUtilities::open(const QByteArray &body, int status)
{
    // Obtaining the window starts its request straight away, as failedFetchSaysWhy shows, so the
    // reply has to be registered before the window exists.
    service->setReply("/tarnvale/utilities.txt", body, status);
    window = tarnvale::instance::utilitieswin();
    // The spy is attached after the window is created, which works only because the reply arrives
    // asynchronously. wait() fails the test after its default five seconds. The 404 and 500 rows
    // go through here too, so pageReceived must fire for error statuses as well.
    QSignalSpy reply(window->socket, &HttpRequest::pageReceived);
    QVERIFY(reply.wait());
}

void TestUtilities::select(int row)
{
    // Making a row current is what fills the version field and utillink and enables the download
    // button, as records checks.
    window->utilslist->setCurrentItem(window->utilslist->topLevelItem(row));
}

void TestUtilities::records_data()
{
    // names, versions and links run in parallel, one entry per row the tree should show, in order.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("versions");
    QTest::addColumn<QStringList>("links");

    QTest::newRow("three records")
        << QByteArray("A|1.0|http://x/a;B|1.5|http://x/b;C|2|http://x/c") << 200
        << QStringList{"A", "B", "C"} << QStringList{"1.0", "1.5", "2"}
        << QStringList{"http://x/a", "http://x/b", "http://x/c"};
    // A trailing ';' yields a fourth, empty record: empty name, version shown as "Undefined",
    // empty link.
    QTest::newRow("final separator")
        << QByteArray("A|1.0|http://x/a;B|1.5|http://x/b;C|2|http://x/c;") << 200
        << QStringList{"A", "B", "C", ""} << QStringList{"1.0", "1.5", "2", "Undefined"}
        << QStringList{"http://x/a", "http://x/b", "http://x/c", ""};
    // An empty version and a missing version both read "Undefined", but a single space is kept as
    // it is. A record with only a name gets an empty link.
    QTest::newRow("empty version, name only, space version")
        << QByteArray("A||http://x/a;Tool;S| |http://x/s") << 200 << QStringList{"A", "Tool", "S"}
        << QStringList{"Undefined", "Undefined", " "}
        << QStringList{"http://x/a", "", "http://x/s"};
    // Fields after the third are dropped, and the record still counts once.
    QTest::newRow("extra fields") << QByteArray("A|1.0|http://x/a|extra|more") << 200
                                  << QStringList{"A"} << QStringList{"1.0"}
                                  << QStringList{"http://x/a"};
    QTest::newRow("one record per line")
        << QByteArray("A|1.0|http://x/a;\nB|1.5|http://x/b;\r\nC|2|http://x/c") << 200
        << QStringList{"A", "\\u000AB", "\\u000D\\u000AC"} << QStringList{"1.0", "1.5", "2"}
        << QStringList{"http://x/a", "http://x/b", "http://x/c"};
    // An error page is no list: no rows, as when the request fails.
    QTest::newRow("404 page") << QByteArray("<p>gone; sorry</p>") << 404 << QStringList{}
                              << QStringList{} << QStringList{};
    // A list-shaped body with status 500 still gives no rows, so the status decides before the
    // body is parsed.
    QTest::newRow("500 text") << QByteArray("A|1.0|http://x/a") << 500 << QStringList{}
                              << QStringList{} << QStringList{};
    // Byte 0xE9 is not valid UTF-8 here, and it comes out as the single character é.
    QTest::newRow("single-byte names")
        << QByteArray("Outil \xe9|v\xe9|http://x/e") << 200 << QStringList{"Outil \u00e9"}
        << QStringList{"v\u00e9"} << QStringList{"http://x/e"};
    // Shown, never applied: the name does not read "Bidi exe.zip", the version is one line.
    QTest::newRow("controls shown as escapes")
        << QByteArray("Bidi \xe2\x80\xaepiz.exe\x1b[2J|v\xc2\x85"
                      "1|http://x/b")
        << 200 << QStringList{"Bidi \\u202Epiz.exe\\u001B[2J"} << QStringList{"v\\u00851"}
        << QStringList{"http://x/b"};
    // An empty body gives no rows at all, unlike the trailing separator, which adds an empty one.
    QTest::newRow("empty reply") << QByteArray() << 200 << QStringList{} << QStringList{}
                                 << QStringList{};
}

void TestUtilities::records()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QStringList, names);
    QFETCH(QStringList, versions);
    QFETCH(QStringList, links);
    open(body, status);
    // Nothing is selected yet, so the button is off and the version field blank.
    QVERIFY(!window->utildlbtn->isEnabled());
    QVERIFY(window->versiontxt->text().isEmpty());

    QStringList shown;
    for (int i = 0; i < window->utilslist->topLevelItemCount(); ++i)
        shown << window->utilslist->topLevelItem(i)->text(0);
    QCOMPARE(shown, names);
    // The window's own record list must match the tree row for row, because selection looks up
    // version and link by position.
    QCOMPARE(window->utils.size(), names.size());

    // Rows are visited last to first, so that each one is matched by its own position.
    for (qsizetype row = names.size() - 1; row >= 0; --row) {
        select(int(row));
        QCOMPARE(window->versiontxt->text(), versions.at(row));
        QCOMPARE(window->utillink, links.at(row));
        // The button is enabled even for the empty record of "final separator", whose link is "".
        // Whether a link may be opened is decided only on click, in downloadHandsOnlyWebAddresses.
        QVERIFY(window->utildlbtn->isEnabled());
    }
}

void TestUtilities::clearingTheSelectionKeepsTheVersion()
{
    open("A|1.0|http://x/a;B|1.5|http://x/b");
    select(1);
    window->utilslist->clearSelection();
    QVERIFY(!window->utildlbtn->isEnabled());
    QCOMPARE(window->versiontxt->text(), QStringLiteral("1.5"));
    QCOMPARE(window->utillink, QStringLiteral("http://x/b"));
}

void TestUtilities::downloadHandsOnlyWebAddresses_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("opened");
    // Surrounding blanks and line breaks are dropped; what is opened is the trimmed link.

    QTest::newRow("letter case kept") << "HTTP://Example.com/Tools/Map Tool.ZIP" << true;
    QTest::newRow("https with query") << "https://example.com/get?tool=3" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("script") << "javascript:alert(1)" << false;
    QTest::newRow("disk path") << "C:\\Tools\\maptool.exe" << false;
    QTest::newRow("bare path") << "/usr/bin/xterm" << false;
    QTest::newRow("other scheme") << "ftp://example.com/tool.zip" << false;
    // A scheme with no host is refused even though it is http.
    QTest::newRow("no host") << "http://" << false;
    QTest::newRow("final line break") << "http://example.com/tool.zip\r\n" << true;
    QTest::newRow("leading space") << " http://example.com/tool.zip" << true;
    // Inside the link, a line break, U+202E or U+0085 makes it refused, even though trimming has
    // removed the outer blanks.
    QTest::newRow("line break inside") << "http://example.com/a\r\nb.zip" << false;
    QTest::newRow("bidi override inside") << "http://example.com/\u202Epiz.exe" << false;
    QTest::newRow("C1 control inside") << "http://example.com/a\u0085b.zip" << false;
}

void TestUtilities::downloadHandsOnlyWebAddresses()
{
    QFETCH(QString, link);
    QFETCH(bool, opened);
    // Utilities always go to the browser, whatever the setting for mods says.
    tarnvale::App()->medl = true;
    // The link becomes the third field unchanged. No row's link holds '|' or ';', which would
    // split it into other fields or records.
    open("Tool|1.0|" + link.toUtf8());
    select(0);
    QTest::mouseClick(window->utildlbtn, Qt::LeftButton);
    QCOMPARE(platform->opened, opened ? QStringList{link.trimmed()} : QStringList{});
    if (opened) {
        QVERIFY(platform->messages.isEmpty());
    } else {
        // A refused link gives exactly one message, and it names the reason.
        QCOMPARE(platform->messages.size(), 1);
        QVERIFY(platform->messages.first().contains(QStringLiteral("not a web address")));
    }
    // Neither an opened nor a refused link closes the window.
    QVERIFY(window->isVisible());
}

void TestUtilities::opensOnceAndFetchesOncePerWindow()
{
    service->setReply("/tarnvale/utilities.txt", "A|1.0|http://x/a");
    auto *mainWindow = tarnvale::instance::main();
    // Opening through the main window's button, as a user would, rather than through the instance
    // accessor alone.
    QTest::mouseClick(mainWindow->utilsbtn, Qt::LeftButton);
    window = tarnvale::instance::utilitieswin();
    // QTRY_COMPARE polls until the asynchronous fetch has filled the list.
    QTRY_COMPARE(window->utilslist->topLevelItemCount(), 1);
    QTest::mouseClick(mainWindow->utilsbtn, Qt::LeftButton);
    // A second click returns the same window object, starts no request and leaves the list as it
    // was.
    QCOMPARE(tarnvale::instance::utilitieswin(), window.data());
    QVERIFY(!window->socket->isActive());
    QCOMPARE(window->utilslist->topLevelItemCount(), 1);
    QCOMPARE(service->requests.size(), 1);

    window->close();
    // The deferred deletion is flushed so the closed window is really gone before the next click.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!window);
    QTest::mouseClick(mainWindow->utilsbtn, Qt::LeftButton);
    window = tarnvale::instance::utilitieswin();
    QTRY_COMPARE(window->utilslist->topLevelItemCount(), 1);
    // A fresh window fetches again, so the service has now seen two requests in total.
    QCOMPARE(service->requests.size(), 2);
}

void TestUtilities::failedFetchSaysWhy_data()
{
    // Each entry is a raw HTTP reply that the service writes verbatim.
    QTest::addColumn<QByteArray>("reply"); // raw; empty: the connection is refused
    QTest::addColumn<int>("code");
    QTest::newRow("404 page") << QByteArray(
                                     "HTTP/1.0 404 Not Found\r\n\r\n<html>gone; sorry</html>")
                              << 404;
    // A 500 reply fails even with a well-formed list as its body.
    QTest::newRow("500 text") << QByteArray("HTTP/1.0 500 Oops\r\n\r\nA|1.0|http://x/a") << 500;
    // An empty raw reply means the server closes without answering, and HttpRequest reports that
    // as NoReplyError.
    QTest::newRow("closed without a reply") << QByteArray() << int(HttpRequest::NoReplyError);
    // "-" is never sent. failedFetchSaysWhy sees it and points the service base URL at
    // refusedBaseUrl instead.
    QTest::newRow("connection refused")
        << QByteArray("-") << int(QAbstractSocket::ConnectionRefusedError);
}

// The same two lines as the main window's, once, over this window; the list stays empty and
// the window open.
void TestUtilities::failedFetchSaysWhy()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, code);
    if (reply == "-")
        tarnvale::service::setBaseUrl(refusedBaseUrl());
    else
        service->setRawReply("/tarnvale/utilities.txt", reply);
    window = tarnvale::instance::utilitieswin();
    // The URL is read at once, while the request exists, to build the expected failure text.
    const QString url = window->socket->url();
    QVERIFY(QTest::qWaitFor([&] { return !platform->messages.isEmpty(); }));
    QVERIFY(!window->socket->isActive()); // its one request has ended: no second message
    // Exactly one message, whose text is built by failureText from the code and the request URL.
    QCOMPARE(platform->messages, QStringList{tarnvale::platform::failureText(code, url)});
    // The message was shown over the utilities window, identified by its object name.
    QCOMPARE(platform->messagesOver, QStringList{"utilitieswin"});
    // For example, code 404 gives a message starting "Error: 404\n".
    QVERIFY(platform->messages.first().startsWith(QStringLiteral("Error: %1\n").arg(code)));
    QCOMPARE(window->utilslist->topLevelItemCount(), 0);
    QVERIFY(window->isVisible());
}

TARNVALE_TEST_MAIN(TestUtilities)
#include "tst_utilities.moc"
