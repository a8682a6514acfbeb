/*
 * Builds the About window: the program's name, a logo loaded once from the compiled-in resources,
 * the credits and a Close button. The logo sits in an ImageWell, a label that turns a mouse press,
 * Enter, Space or a screen reader's press action into one mouseDown signal. The window answers
 * that signal by opening the service's site in the browser. The accessibility factory for
 * ImageWell is installed the first time one is built.
 */
#include "about/about.h"

#include "core/service.h"
#include "platform/platform.h"
#include "ui/controls.h"
#include "ui/keyboard.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

// The resources live in a static library, whose registration nothing would pull in unless
// asked for by name.
static void initAboutResources()
{
    // Qt's resource macro must be used outside any namespace, hence this global helper.
    Q_INIT_RESOURCE(about);
}

namespace tarnvale {

using controls::button;
using controls::place;

namespace aboutbox {

namespace {
// Null until the first call to logo2, and null again once the application's post routine has freed
// it.
QPixmap *loaded = nullptr;
}

const QPixmap &logo2()
{
    if (!loaded) {
        initAboutResources();
        loaded = new QPixmap(QStringLiteral(":/about/logo2.png"));
        // Drawn at twice the well's size, so it stays sharp on high-density screens.
        loaded->setDevicePixelRatio(2.0);
        // A pixmap must go before the application object does.
        qAddPostRoutine([] {
            delete loaded;
            // Resetting to null means a call after teardown loads a fresh pixmap rather than
            // returning a freed one.
            loaded = nullptr;
        });
    }
    return *loaded;
}

QString credits()
{
    const QStringList lines{
        QStringLiteral("Made by:"),
        QStringLiteral("The Tarnvale team"),
        QStringLiteral("(tarn)"),
        QString(),
        QString(),
        QString(),
        QStringLiteral("This program was made using:"),
        QStringLiteral("C++ and Qt"),
        QString(),
        QStringLiteral("Special Thanks:"),
        QStringLiteral("Our own catalogue service (for hosting the downloads and files)"),
        QStringLiteral("Tarnvale 2 users (for downloading it)"),
    };
    // Twelve entries give eleven carriage returns, and the empty entries make blank lines between
    // the groups.
    return lines.join(u'\r');
}

} // namespace aboutbox

namespace {
class ImageWellAccessible : public QAccessibleWidget {
public:
    explicit ImageWellAccessible(QWidget *well) : QAccessibleWidget(well, QAccessible::Button) {}
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString &action) override
    {
        if (action == pressAction())
            static_cast<ImageWell *>(widget())->press();
    }
};

QAccessibleInterface *imageWellAccessible(const QString &className, QObject *object)
{
    // Any other class gets null, so Qt goes on to its other factories and its defaults.
    if (className == QLatin1String(ImageWell::staticMetaObject.className()) &&
        object->isWidgetType())
        return new ImageWellAccessible(static_cast<QWidget *>(object));
    return nullptr;
}
} // namespace

ImageWell::ImageWell(QWidget *parent) : QLabel(parent)
{
    // A function-local static runs the lambda once per process, so building many wells installs
    // the factory only once.
    static const bool installed = [] {
        QAccessible::installFactory(imageWellAccessible);
        return true;
    }();
    Q_UNUSED(installed);
    setFocusPolicy(Qt::StrongFocus);
}

void ImageWell::press()
{
    emit mouseDown(width() / 2, height() / 2);
}

void ImageWell::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        // A held key presses only once, yet every repeat is still accepted so it never reaches the
        // parent.
        if (!event->isAutoRepeat())
            press();
        event->accept();
        break;
    default:
        QLabel::keyPressEvent(event);
    }
}

void ImageWell::paintEvent(QPaintEvent *event)
{
    QLabel::paintEvent(event);
    if (!hasFocus())
        return;
    // The keyboard's place, drawn as the style draws it on any other control.
    QStylePainter painter(this);
    QStyleOptionFocusRect option;
    option.initFrom(this);
    // Inset one pixel on each side: on a 200 by 200 well the frame spans 198 by 198 from (1,1).
    option.rect = rect().adjusted(1, 1, -1, -1);
    painter.drawPrimitive(QStyle::PE_FrameFocusRect, option);
}

void ImageWell::mousePressEvent(QMouseEvent *event)
{
    emit mouseDown(event->position().toPoint().x(), event->position().toPoint().y());
    // Ignored, so the press also goes on to the parent widget, as Qt passes on mouse events left
    // unaccepted.
    event->ignore();
}

about::about(QWidget *parent) : Window<QWidget>(parent)
{
    nameAfterClass(this);
    setWindowTitle(QStringLiteral("Tarnvale 2 :: About"));
    setFixedSize(377, 293);
    controls::useLayoutFont(this);

    StaticText1 =
        controls::label(this, "StaticText1", QStringLiteral("Tarnvale 2"), 212, 6, 59, 20);
    controls::fitCaption(StaticText1);

    ImageWell1 = place<ImageWell>(this, "ImageWell1", 0, 0, 200, 200);
    ImageWell1->setPixmap(aboutbox::logo2());
    ImageWell1->setAlignment(Qt::AlignCenter);
    connect(ImageWell1, &ImageWell::mouseDown, this, &about::ImageWell1_MouseDown);

    donebtn = button(this, "donebtn", QStringLiteral("Close"), 319, 265, 58, 20);
    connect(donebtn, &QPushButton::clicked, this, &about::donebtn_Action);

    // Qt breaks lines at line feeds only.
    StaticText2 = controls::label(this, "StaticText2", aboutbox::credits().replace(u'\r', u'\n'),
                                  211, 26, 166, 188, Qt::AlignLeft | Qt::AlignTop);
    // Plain text, so the credits are never read as rich-text markup.
    StaticText2->setTextFormat(Qt::PlainText);
    StaticText2->setWordWrap(true);

    Separator1 = controls::separator(this, "Separator1", 0, 249, 377, 4);

    keyboard::name(this, {{"ImageWell1", QStringLiteral("Open the Tarnvale web site")}});
}

bool about::ImageWell1_MouseDown(int, int)
{
    platform::openInBrowser(this, service::baseUrl() + u'/');
    return false;
}

void about::donebtn_Action()
{
    close();
}

} // namespace tarnvale
