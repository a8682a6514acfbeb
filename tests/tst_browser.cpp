// Every address handed to the web browser, when the desktop cannot open it: each place that
// hands one tells the user in a box over its window, the desktop's opener is watched for its
// failure, and the box shows the address to select and copies it to the clipboard.
#include "about/about.h"
#include "catalogue/mainwindow.h"
#include "catalogue/utilitieswin.h"
#include "core/service.h"
#include "platform/desktop.h"
#include "platform/httprequest.h"
#include "support/fakeplatform.h"
#include "support/fakeservice.h"
#include "support/testmain.h"

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <functional>
#include <memory>

using namespace tarnvale;
using State = FakePlatform::BrowserState;
using Action = std::function<void(main *)>;
Q_DECLARE_METATYPE(Action)
Q_DECLARE_METATYPE(State)

class TestBrowser : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void everyPlaceSaysWhenTheBrowserFails_data();
    void everyPlaceSaysWhenTheBrowserFails();
    void anOpenedAddressSaysNothing();
    void desktopOpener_data();
    void desktopOpener();
    void boxShowsAndCopiesTheAddress_data();
    void boxShowsAndCopiesTheAddress();

private:
    std::unique_ptr<FakePlatform> platform;
    std::unique_ptr<FakeService> service;
};

namespace {
const QByteArray modList = "Mod A|Alice|Map One|ModA.ZIP";

// Shows the Full list and selects its first mod.
void selectFirstMod(main *window)
{
    window->gameselect->setCurrentIndex(2);
    QVERIFY(QTest::qWaitFor([&] { return window->gameselect->isEnabled(); }));
    window->mods->setCurrentIndex(window->mods->model()->index(0, 0));
    QVERIFY(window->downloadbtn->isEnabled());
}

// Opens the utilities window from the main window, waits for its list and selects its row.
void utilityDownload(main *window)
{
    window->utilsbtn->click();
    auto *utilities = window->findChild<utilitieswin *>();
    QVERIFY(utilities);
    QVERIFY(QTest::qWaitFor([&] { return utilities->utilslist->topLevelItemCount() == 1; }));
    utilities->utilslist->setCurrentItem(utilities->utilslist->topLevelItem(0));
    utilities->utildlbtn->click();
}
} // namespace

void TestBrowser::init()
{
    platform = std::make_unique<FakePlatform>();
    service = std::make_unique<FakeService>();
    service->setReply("/tarnvale/pcmods2.txt", modList);
    service->setReply("/tarnvale/utilities.txt", "Tool|PC|http://example.org/Tool.zip");
}

void TestBrowser::cleanup()
{
    closeAllWindows();
    service.reset();
    platform.reset();
}

void TestBrowser::everyPlaceSaysWhenTheBrowserFails_data()
{
    QTest::addColumn<Action>("act");
    QTest::addColumn<QString>("url"); // "@" stands for the service's base URL
    QTest::addColumn<QString>("over");

    QTest::newRow("Our Site") << Action([](main *w) { w->sitebtn->click(); }) << "@"
                              << "main";
    QTest::newRow("Download in the browser") << Action([](main *w) {
        App()->medl = false;
        selectFirstMod(w);
        w->downloadbtn->click();
    }) << "@/tarnvale/uploads/alice/moda.zip"
                                             << "main";
    QTest::newRow("Report a Bug") << Action([](main *w) {
        w->findChild<QAction *>(QStringLiteral("reportbug"))->trigger();
    }) << "@/tarnvale/request.php?action=bugreport&version=html"
                                  << "main";
    QTest::newRow("a utility's download")
        << Action(utilityDownload) << "http://example.org/Tool.zip"
        << "utilitieswin";
    QTest::newRow("the About logo") << Action([](main *w) {
        w->findChild<QAction *>(QStringLiteral("aboutbtn"))->trigger();
        auto *window = w->findChild<about *>();
        QVERIFY(window);
        QTest::mouseClick(window->ImageWell1, Qt::LeftButton);
    }) << "@/"
                                    << "about";
    // The mod's address answers with an error page of the service.
    QTest::newRow("Yes to the error page") << Action([this](main *w) {
        App()->medl = true;
        App()->alertdl = false;
        platform->answers = {true};
        service->setReply("/tarnvale/uploads/alice/moda.zip", "<html>Server error</html>", 500);
        selectFirstMod(w);
        w->downloadbtn->click();
        QVERIFY(QTest::qWaitFor([&] { return !platform->questions.isEmpty(); }));
    }) << "@/tarnvale/uploads/alice/moda.zip"
                                           << "dlwindow";
}

void TestBrowser::everyPlaceSaysWhenTheBrowserFails()
{
    QFETCH(Action, act);
    QFETCH(QString, url);
    QFETCH(QString, over);
    url.replace(u'@', service->baseUrl());

    for (const State state : {State::Missing, State::FailsLater}) {
        platform->browserState = state;
        platform->opened.clear();
        platform->notOpened.clear();
        platform->notOpenedOver.clear();
        main *window = instance::main();
        act(window);
        QVERIFY(QTest::qWaitFor([&] { return !platform->notOpened.isEmpty(); }));
        QCOMPARE(platform->opened, QStringList{url});
        QCOMPARE(platform->notOpened, QStringList{url});
        // A box of its own over the window that asked, also when the opener gives up later.
        // The download window closes once it has handed the address on: a failure heard after
        // that stands over the window in front.
        if (state == State::Missing || over != u"dlwindow")
            QCOMPARE(platform->notOpenedOver, QStringList{over});
        QVERIFY(platform->messages.isEmpty());
        QTest::qWait(0);
        QCOMPARE(platform->notOpened.size(), 1); // once
        closeAllWindows();
    }
}

void TestBrowser::anOpenedAddressSaysNothing()
{
    main *window = instance::main();
    window->sitebtn->click();
    QCOMPARE(platform->opened, QStringList{service->baseUrl()});
    QTest::qWait(0);
    QVERIFY(platform->notOpened.isEmpty());
}

// The real browser service, with a stand-in for the desktop's opener on the PATH: a script that
// records the arguments it was given and ends as the row says.
void TestBrowser::desktopOpener_data()
{
    QTest::addColumn<QString>("ending"); // the script's last line; empty: no opener at all
    QTest::addColumn<bool>("fails");
    QTest::newRow("opener succeeds") << "exit 0" << false;
    QTest::newRow("opener finds no browser") << "exit 3" << true;
    QTest::newRow("opener dies") << "kill -9 $$" << true;
    // Without an opener Qt looks for a browser itself; there is none offscreen.
    QTest::newRow("no opener") << "" << true;
}

void TestBrowser::desktopOpener()
{
    QFETCH(QString, ending);
    QFETCH(bool, fails);
    QTemporaryDir bin;
    const QString record = bin.filePath(QStringLiteral("args"));
    if (!ending.isEmpty()) {
        QFile script(bin.filePath(QStringLiteral("xdg-open")));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s|' \"$@\" > '%1'\n%2\n")
                         .arg(record, ending)
                         .toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.path().toLocal8Bit());
    const auto restore = qScopeGuard([&] { qputenv("PATH", path); });

    int failures = 0;
    const QString url = QStringLiteral("http://example.org/a b/Mod.zip?x=1&y=<2>");
    platform::DesktopBrowser().openUrl(url, [&] { ++failures; });
    // Until the opener has been heard from and let go.
    QVERIFY(QTest::qWaitFor([] { return qApp->findChildren<QProcess *>().isEmpty(); }));
    QCOMPARE(failures, fails ? 1 : 0);
    if (!ending.isEmpty()) {
        QFile args(record);
        QVERIFY(args.open(QIODevice::ReadOnly));
        // One argument, the address encoded: nothing of it can be taken for an option.
        QCOMPARE(args.readAll(), QByteArray("http://example.org/a%20b/Mod.zip?x=1&y=%3C2%3E|"));
    }
}

void TestBrowser::boxShowsAndCopiesTheAddress_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QRect>("window");
    QTest::newRow("plain") << "http://127.0.0.1:8642/" << QRect(200, 150, 475, 325);
    // Shown as text, never as markup; a long one is cut to the screen, not the box.
    QTest::newRow("markup") << "http://example.org/<b>bold</b>&amp;" << QRect(200, 150, 475, 325);
    QTest::newRow("long, window at the left edge")
        << "http://example.org/" + QString(400, u'x') << QRect(0, 150, 300, 102);
    QTest::newRow("window at the bottom right")
        << "http://example.org/" << QRect(700, 500, 300, 102);
}

void TestBrowser::boxShowsAndCopiesTheAddress()
{
    QFETCH(QString, url);
    QFETCH(QRect, window);
    QGuiApplication::clipboard()->clear();
    QWidget parent;
    parent.setGeometry(window);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));

    QString shown;
    bool readOnly = false;
    QRect box;
    QString copied;
    QTimer::singleShot(50, &parent, [&] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        auto *address = dialog->findChild<QLineEdit *>(QStringLiteral("address"));
        auto *copy = dialog->findChild<QPushButton *>(QStringLiteral("copybtn"));
        QVERIFY(address && copy);
        shown = address->text();
        readOnly = address->isReadOnly();
        box = dialog->frameGeometry();
        QTest::keyClick(copy, Qt::Key_Space);
        copied = QGuiApplication::clipboard()->text();
        QVERIFY(dialog->isVisible()); // copying leaves the box up
        dialog->accept();
    });
    platform::DesktopDialogs().unopened(&parent, url);
    QCOMPARE(shown, url);
    QVERIFY(readOnly);
    QCOMPARE(copied, url);
    const QRect screen = parent.screen()->availableGeometry();
    QVERIFY2(screen.contains(box), qPrintable(QStringLiteral("box at %1,%2 %3x%4")
                                                  .arg(box.x())
                                                  .arg(box.y())
                                                  .arg(box.width())
                                                  .arg(box.height())));
}

TARNVALE_TEST_MAIN(TestBrowser)
#include "tst_browser.moc"
