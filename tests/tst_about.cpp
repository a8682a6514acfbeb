// The About window: the shared logo, the credits, and a press on the logo opening the site.
#include "about/about.h"
#include "catalogue/mainwindow.h"
#include "core/service.h"
#include "support/fakeplatform.h"
#include "support/testmain.h"
#include "ui/menu.h"

#include <QAction>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <memory>

// Qt Test object for the About window; each slot runs between init and cleanup, which give it a
// fresh fake platform and leave no window open.
class TestAbout : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void logoIsLoadedOnceAndSharp();
    void windowIconIsTheLogo();
    void creditsHaveTwelveLines();
    void logoPressOpensTheSite();
    void closeButtonAndCloseBoxClose_data();
    void closeButtonAndCloseBoxClose();
    void opensOnce();

private:
    // Made anew in init and dropped in cleanup, so each test reads only its own record of opened
    // addresses.
    std::unique_ptr<FakePlatform> platform;
    // A QPointer goes null once the window is deleted, which lets cleanup and the close test check
    // that closing really destroyed it.
    QPointer<tarnvale::about> window;
};

void TestAbout::init()
{
    platform = std::make_unique<FakePlatform>();
    // The site that a logo press must open is this base URL with a trailing slash.
    tarnvale::service::setBaseUrl(QStringLiteral("http://catalogue.example:8642"));
}

void TestAbout::cleanup()
{
    closeAllWindows();
    // closeAllWindows flushes deferred deletes, so the window must already be gone here.
    QVERIFY(!window);
    // Reset only after the windows are gone.
    platform.reset();
}

void TestAbout::logoIsLoadedOnceAndSharp()
{
    const QPixmap &logo = tarnvale::aboutbox::logo2();
    QVERIFY(!logo.isNull());
    // 200x200 device-independent from 400x400 pixels means a device pixel ratio of 2.
    QCOMPARE(logo.deviceIndependentSize(), QSizeF(200, 200));
    QCOMPARE(logo.size(), QSize(400, 400));

    window = tarnvale::instance::about();
    const qint64 key = window->ImageWell1->pixmap().cacheKey();
    QCOMPARE(key, logo.cacheKey());
    window->close();
    // Flushing the deferred delete destroys the first window, so the next about() call builds a
    // new one; an equal cache key then shows the logo was not loaded again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    window = tarnvale::instance::about();
    QCOMPARE(window->ImageWell1->pixmap().cacheKey(), key);
    QCOMPARE(window->ImageWell1->geometry(), QRect(0, 0, 200, 200));
}

// The window icon holds the logo drawn for each size of the icon theme, from the smallest a
// title bar shows to the largest a task switcher asks for, colours and transparency in place.
void TestAbout::windowIconIsTheLogo()
{
    const QIcon icon = tarnvale::programIcon();
    const QList<int> sides{16, 22, 24, 32, 48, 64, 128, 256};
    QList<QSize> sizes;
    for (const int side : sides)
        sizes << QSize(side, side);
    // Compared as a list, so the icon must report its sizes in this ascending order.
    QCOMPARE(icon.availableSizes(), sizes);
    const QImage full(QStringLiteral(":/about/logo2.png"));
    for (const int side : sides) {
        const QImage ours =
            icon.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32);
        const QImage logo = full.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        // Through a pixmap as the icon went, so that both are rounded alike.
        QCOMPARE(ours, QPixmap::fromImage(logo).toImage().convertToFormat(QImage::Format_ARGB32));
    }
}

void TestAbout::creditsHaveTwelveLines()
{
    // The credits separate lines with '\r'; the label shows them with '\n'.
    const QStringList lines = tarnvale::aboutbox::credits().split(u'\r');
    QCOMPARE(lines.size(), 12);
    QCOMPARE(lines[0], QStringLiteral("Made by:"));
    QVERIFY(lines[2].startsWith(u'(') && lines[2].endsWith(u')'));
    for (int empty : {3, 4, 5, 8})
        QVERIFY2(lines[empty].isEmpty(), qPrintable(QString::number(empty + 1)));
    QCOMPARE(lines[6], QStringLiteral("This program was made using:"));
    QVERIFY(lines[7].contains(QStringLiteral(" and ")));
    QCOMPARE(lines[9], QStringLiteral("Special Thanks:"));
    QVERIFY(lines[10].endsWith(QStringLiteral(" (for hosting the downloads and files)")));
    QCOMPARE(lines[11], QStringLiteral("Tarnvale 2 users (for downloading it)"));
    for (int named : {1, 2, 7, 10})
        QVERIFY(!lines[named].trimmed().isEmpty());

    // On screen, line by line.
    window = tarnvale::instance::about();
    QCOMPARE(window->StaticText2->text().split(u'\n'), lines);
    QCOMPARE(window->StaticText1->text(), QStringLiteral("Tarnvale 2"));
}

void TestAbout::logoPressOpensTheSite()
{
    window = tarnvale::instance::about();
    const QString site = QStringLiteral("http://catalogue.example:8642/");

    // The centre of the 200x200 logo.
    QTest::mousePress(window->ImageWell1, Qt::LeftButton, {}, QPoint(100, 100));
    QCOMPARE(platform->opened, QStringList{site});
    // It opens on the press: the release adds nothing; every press opens it again.
    QTest::mouseRelease(window->ImageWell1, Qt::LeftButton, {}, QPoint(100, 100));
    QCOMPARE(platform->opened.size(), 1);
    // (3,190) is near the bottom-left corner but still inside the well, so the whole image
    // responds.
    QTest::mouseClick(window->ImageWell1, Qt::LeftButton, {}, QPoint(3, 190));
    QCOMPARE(platform->opened, (QStringList{site, site}));
    QVERIFY(window->isVisible());
    QVERIFY(!window->isClosed());

    // The handler does not claim the press.
    QVERIFY(!window->ImageWell1_MouseDown(0, 0));

    // Calling the handler directly above opened the site a third time; clicks on the two text
    // labels add nothing, so the count stays at 3.
    QTest::mouseClick(window->StaticText2, Qt::LeftButton);
    QTest::mouseClick(window->StaticText1, Qt::LeftButton);
    QCOMPARE(platform->opened.size(), 3);
}

void TestAbout::closeButtonAndCloseBoxClose_data()
{
    QTest::addColumn<bool>("button");
    // true clicks the Close button; false closes the window as a close box would.
    QTest::newRow("Close") << true;
    QTest::newRow("close box") << false;
}

void TestAbout::closeButtonAndCloseBoxClose()
{
    QFETCH(bool, button);
    window = tarnvale::instance::about();
    if (button)
        QTest::mouseClick(window->donebtn, Qt::LeftButton);
    else
        window->close();
    QVERIFY(window->isClosed());
    // isClosed is already true, but deletion is deferred until these events are flushed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!window);
    // Closing the window opens no address.
    QVERIFY(platform->opened.isEmpty());
}

void TestAbout::opensOnce()
{
    auto *mainWindow = tarnvale::instance::main();
    QVERIFY(mainWindow);
    QAction *item = tarnvale::instance::menu()->item(QStringLiteral("aboutbtn"));
    item->trigger();
    window = tarnvale::instance::about();
    // A second trigger must return the same window rather than build another.
    item->trigger();
    QCOMPARE(tarnvale::instance::about(), window.data());
    QCOMPARE(countWindows<tarnvale::about>(), 1);
}

// Builds tarnvale::Application before the test object, so App() is reachable in every slot.
TARNVALE_TEST_MAIN(TestAbout)
#include "tst_about.moc"
