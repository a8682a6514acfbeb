// The floating windows as windows of the main one: owned by it, opened centred over it and
// wholly on its screen, in front with the keyboard, brought back when opened again; and Return
// on a push button presses it.
#include "about/about.h"
#include "catalogue/mainwindow.h"
#include "catalogue/utilitieswin.h"
#include "downloads/dlwindow.h"
#include "platform/desktop.h"
#include "settings/settingswin.h"
#include "submission/getlisted.h"
#include "support/fakeplatform.h"
#include "support/fakeservice.h"
#include "support/testmain.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>
#include <functional>
#include <memory>

using namespace tarnvale;
using Opener = std::function<QWidget *(main *)>;
// Registering the metatype is what lets Opener be used as a QTest column type.
Q_DECLARE_METATYPE(Opener)

class TestWindows : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void placement_data();
    void placement();
    void openedAgainComesBack_data();
    void openedAgainComesBack();
    void returnPressesTheFocusedButton_data();
    void returnPressesTheFocusedButton();
    void returnInATextFieldPressesNothing();
    void placedOver_data();
    void placedOver();

private:
    // Recreated for every data row by init, so nothing carries over between rows.
    std::unique_ptr<FakePlatform> platform;
    std::unique_ptr<FakeService> service;
};

namespace {
// The Opener lambdas take only the main window and capture nothing, so the Download opener reaches
// the fake service through this pointer. init sets it for every row.
FakeService *theService = nullptr;

// Each floating window as the main window opens it.
void addOpeners()
{
    QTest::addColumn<Opener>("open");
    QTest::addColumn<QString>("name");
    QTest::newRow("Get Listed") << Opener([](main *w) -> QWidget * {
        w->getlistedbtn->click();
        return w->findChild<getlisted *>();
    }) << "getlisted";
    QTest::newRow("Utilities") << Opener([](main *w) -> QWidget * {
        w->utilsbtn->click();
        return w->findChild<utilitieswin *>();
    }) << "utilitieswin";
    QTest::newRow("Settings") << Opener([](main *w) -> QWidget * {
        w->findChild<QAction *>(QStringLiteral("settingsbtn"))->trigger();
        return w->findChild<settingswin *>();
    }) << "settingswin";
    QTest::newRow("About") << Opener([](main *w) -> QWidget * {
        w->findChild<QAction *>(QStringLiteral("aboutbtn"))->trigger();
        return w->findChild<about *>();
    }) << "about";
    QTest::newRow("Download") << Opener([](main *w) -> QWidget * {
        App()->medl = true;
        w->gameselect->setCurrentIndex(2);
        // qWaitFor gives up after its default timeout, and the opener then returns nullptr rather
        // than clicking on a selector that is still disabled.
        if (!QTest::qWaitFor([&] { return w->gameselect->isEnabled(); }))
            return nullptr;
        // Selects the first mod from the pcmods2.txt reply set up in init.
        w->mods->setCurrentIndex(w->mods->model()->index(0, 0));
        theService->hold(); // the download stays in flight
        w->downloadbtn->click();
        return w->findChild<dlwindow *>();
    }) << "dlwindow";
}

QString rectText(const QRect &r)
{
    // For example, QRect(10, 20, 300, 200) becomes "10,20 300x200", for readable failure messages.
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}
} // namespace

void TestWindows::init()
{
    platform = std::make_unique<FakePlatform>();
    service = std::make_unique<FakeService>();
    // Replies for every list the windows may fetch. Each must be set before a window is opened,
    // because opening starts the fetch.
    service->setReply("/tarnvale/pcmods2.txt", "Mod A|Alice|Map One|moda.zip");
    service->setReply("/tarnvale/bannedips.txt", "10.0.0.1");
    service->setReply("/tarnvale/maps.txt", "Alpha");
    service->setReply("/tarnvale/utilities.txt", "Tool|PC|http://example.org/t.zip");
    // Republished every row, because service is replaced by a new FakeService on each init.
    theService = service.get();
}

void TestWindows::cleanup()
{
    closeAllWindows();
    service.reset();
    platform.reset();
}

void TestWindows::placement_data()
{
    addOpeners();
}

// With the main window in the middle of the screen, at its right edge and at its bottom: the
// window stands centred over it, moved only as far as the screen needs.
void TestWindows::placement()
{
    QFETCH(Opener, open);
    QFETCH(QString, name);
    main *owner = instance::main();
    QVERIFY(QTest::qWaitForWindowExposed(owner));
    const QRect screen = owner->screen()->availableGeometry();
    const QList<QPoint> places{
        {200, 150},
        {screen.right() - owner->frameGeometry().width() + 40, 150},
        {100, screen.bottom() - 60},
    };
    for (const QPoint &at : places) {
        owner->move(at);
        // Each pass starts with the service released, because the Download opener holds it.
        service->release();
        QWidget *w = open(owner);
        QVERIFY(w);
        QVERIFY(QTest::qWaitForWindowExposed(w));
        // Owned by the main window, as its dialog: no task-bar entry of its own.
        QCOMPARE(w->parentWidget(), owner);
        QVERIFY(w->isWindow());
        QCOMPARE(w->windowType(), Qt::Dialog);
        QCOMPARE(w->objectName(), name);
        // In front, with the keyboard inside it.
        QVERIFY(QTest::qWaitForWindowActive(w));
        QVERIFY(QApplication::focusWidget() && QApplication::focusWidget()->window() == w);

        const QRect frame = w->frameGeometry();
        // On failure, both rectangles are printed, for example "900,200 301x121 on 0,0 1024x768".
        QVERIFY2(screen.contains(frame), qPrintable(rectText(frame) + " on " + rectText(screen)));
        // The window must sit exactly where placedOver puts it for the owner's frame, its own
        // frame size and the available screen area.
        QCOMPARE(frame.topLeft(),
                 platform::placedOver(owner->frameGeometry(), frame.size(), screen));
        w->close();
        // Flushing deferred deletions ensures that a window deleted on close is gone before the
        // next pass opens one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void TestWindows::openedAgainComesBack_data()
{
    addOpeners();
}

// Minimised, or behind the main window: opening it again brings the same window back to the
// front with the keyboard.
void TestWindows::openedAgainComesBack()
{
    QFETCH(Opener, open);
    main *owner = instance::main();
    QPointer<QWidget> w = open(owner);
    QVERIFY(w);
    QVERIFY(QTest::qWaitForWindowActive(w));
    // The window is minimised and the owner made active, so opening again has to both restore the
    // window and take focus back.
    w->showMinimized();
    owner->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(owner));
    // Opening again must return the same object, not create a second window.
    QCOMPARE(open(owner), w.data());
    QVERIFY(!w->isMinimized());
    QVERIFY(QTest::qWaitForWindowActive(w));
}

void TestWindows::returnPressesTheFocusedButton_data()
{
    QTest::addColumn<Opener>("open");
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    for (const auto &[key, keyName] :
         {std::pair{int(Qt::Key_Return), "Return"}, std::pair{int(Qt::Key_Enter), "Enter"}}) {
        auto row = [&](const char *what) -> QTestData & {
            // Row names come out as, for example, "About's Close, Enter".
            return QTest::addRow("%s, %s", what, keyName);
        };
        // The main window needs no opening, so its opener just returns it.
        row("Our Site") << Opener([](main *w) -> QWidget * { return w; }) << "sitebtn" << key;
        row("Get Listed's Cancel") << Opener([](main *w) -> QWidget * {
            w->getlistedbtn->click();
            return w->findChild<getlisted *>();
        }) << "listnvm" << key;
        row("About's Close") << Opener([](main *w) -> QWidget * {
            w->findChild<QAction *>(QStringLiteral("aboutbtn"))->trigger();
            return w->findChild<about *>();
        }) << "donebtn" << key;
        row("Settings' Ok") << Opener([](main *w) -> QWidget * {
            w->findChild<QAction *>(QStringLiteral("settingsbtn"))->trigger();
            return w->findChild<settingswin *>();
        }) << "okbtn" << key;
        row("Download's Cancel") << Opener([](main *w) -> QWidget * {
            // The Download window is taken from instance::dlwindow directly, without going through
            // a mod selection.
            return instance::dlwindow(w);
        }) << "dlstop" << key;
    }
}

void TestWindows::returnPressesTheFocusedButton()
{
    QFETCH(Opener, open);
    QFETCH(QString, button);
    QFETCH(int, key);
    QWidget *w = open(instance::main());
    QVERIFY(w);
    auto *pushButton = w->findChild<QPushButton *>(button);
    QVERIFY(pushButton);
    QSignalSpy clicked(pushButton, &QPushButton::clicked);
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w));
    pushButton->setFocus(Qt::TabFocusReason);
    const Qt::KeyboardModifiers modifiers =
        key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    QTest::keyClick(pushButton, Qt::Key(key), modifiers);
    QCOMPARE(clicked.size(), 1);
    // With a modifier it is no press.
    if (pushButton && pushButton->isVisible()) {
        QTest::keyClick(pushButton, Qt::Key(key), Qt::ControlModifier);
        QCOMPARE(clicked.size(), 1);
    }
}

// No window has a default button: Return in a text field presses none.
void TestWindows::returnInATextFieldPressesNothing()
{
    main *owner = instance::main();
    owner->getlistedbtn->click();
    auto *w = owner->findChild<getlisted *>();
    QVERIFY(w);
    // Waits until the map list holds the single map from the maps.txt reply.
    QVERIFY(QTest::qWaitFor([&] { return w->mapselect->count() == 1; }));
    w->listmod->setText(QStringLiteral("Mod"));
    w->listmodlink->setText(QStringLiteral("http://example.org/m.zip"));
    // Every field is filled, so the form could be submitted, and the absence of a click comes only
    // from Return.
    w->mapselect->setCurrentIndex(0);
    QSignalSpy submitted(w->listsubmit, &QPushButton::clicked);
    w->listmodlink->setFocus();
    QTest::keyClick(w->listmodlink, Qt::Key_Return);
    QCOMPARE(submitted.size(), 0);
    // The window stays open, so nothing was submitted or dismissed.
    QVERIFY(w->isVisible());
}

void TestWindows::placedOver_data()
{
    QTest::addColumn<QRect>("over");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("at");
    // Fixed 1024x768 screen, so the expected points do not depend on the real display.
    const QRect screen(0, 0, 1024, 768);
    QTest::newRow("room to centre")
        << QRect(300, 200, 475, 350) << QSize(301, 121) << QPoint(388, 315);
    // Centred, the window would pass x 1024, so x is held at 1024 - 301 = 723 while y stays 315.
    QTest::newRow("right edge") << QRect(800, 200, 475, 350) << QSize(301, 121)
                                << QPoint(1024 - 301, 315);
    // The owner starts at x -20 and is narrower than the 600-wide window, so x is held at 0 while
    // y still centres at 205.
    QTest::newRow("left edge, wider than its window")
        << QRect(-20, 200, 300, 130) << QSize(600, 121) << QPoint(0, 205);
    // y is held at 768 - 121 = 647, so the window's bottom meets the screen's bottom, while x
    // stays centred at 388.
    QTest::newRow("bottom edge") << QRect(300, 700, 475, 350) << QSize(301, 121)
                                 << QPoint(388, 768 - 121);
    // A window larger than the screen in both directions is pinned to the screen's top-left
    // corner, 0,0.
    QTest::newRow("larger than the screen")
        << QRect(300, 200, 475, 350) << QSize(1100, 800) << QPoint(0, 0);
}

void TestWindows::placedOver()
{
    QFETCH(QRect, over);
    QFETCH(QSize, size);
    QFETCH(QPoint, at);
    QCOMPARE(platform::placedOver(over, size, QRect(0, 0, 1024, 768)), at);
}

TARNVALE_TEST_MAIN(TestWindows)
#include "tst_windows.moc"
