#include "platform/desktop.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>
#include <QUrl>

namespace tarnvale::platform {

void DesktopBrowser::openUrl(const QString &url)
{
    // Tolerant mode keeps the address as the catalogue wrote it; the browser gets the text.
    QDesktopServices::openUrl(QUrl(url, QUrl::TolerantMode));
}

int boxMinimumWidth(const QString &title, const QFont &font)
{
    // The window manager draws the title beside the box's own icon and its close, minimise
    // and maximise buttons; a box only as wide as a short text would cut the title.
    const int decorations = 4 * 28 + 24;
    return QFontMetrics(font).horizontalAdvance(title) * 3 / 2 + decorations;
}

QPoint centredOver(const QRect &over, const QSize &size)
{
    return over.center() - QPoint(size.width() / 2, size.height() / 2) + QPoint(1, 1);
}

namespace {
// Places a box over the middle of the window that raised it. The box takes its final size
// only while it is being shown, after the show event and before it reaches the screen.
class CentreOverParent : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *box = static_cast<QWidget *>(watched);
        const bool placing =
            event->type() == QEvent::Show || (event->type() == QEvent::Resize && box->isVisible());
        if (placing && box->parentWidget()) {
            const QWidget *window = box->parentWidget()->window();
            box->move(centredOver(window->frameGeometry(), box->frameGeometry().size()));
        }
        return false;
    }
};

// Runs a message box. It lives on the heap: its parent window may be closed and deleted while
// the box is up (a transfer ends meanwhile), and then takes the box with it.
int runBox(QMessageBox::Icon icon, const QString &title, const QString &text,
           QMessageBox::StandardButtons buttons, QWidget *parent)
{
    // A box raised without a window of its own (the settings store's) belongs to the window
    // the user is looking at, so that it does not open in a corner of the screen.
    if (!parent)
        parent = QApplication::activeWindow();
    QPointer<QMessageBox> box = new QMessageBox(icon, title, text, buttons, parent);
    box->setTextFormat(Qt::PlainText);
    if (auto *grid = qobject_cast<QGridLayout *>(box->layout())) {
        grid->addItem(new QSpacerItem(boxMinimumWidth(title, box->font()), 0, QSizePolicy::Minimum,
                                      QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    box->installEventFilter(new CentreOverParent(box));
    const int answer = box->exec();
    delete box.data();
    return answer;
}
} // namespace

void DesktopDialogs::message(QWidget *parent, const QString &text)
{
    // Titled with the program's name: the box belongs to no window title of its own.
    runBox(QMessageBox::NoIcon, QCoreApplication::applicationName(), text, QMessageBox::Ok, parent);
}

bool DesktopDialogs::question(QWidget *parent, const QString &title, const QString &text)
{
    return runBox(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent) ==
           QMessageBox::Yes;
}

void DesktopSound::beep()
{
    QApplication::beep();
}

namespace {
template <class Real, class Interface> Interface &pick(Interface *replacement)
{
    static Real real;
    return replacement ? *replacement : real;
}
} // namespace

Browser &browser()
{
    return pick<DesktopBrowser>(detail::installed().browser);
}
Dialogs &dialogs()
{
    return pick<DesktopDialogs>(detail::installed().dialogs);
}
Sound &sound()
{
    return pick<DesktopSound>(detail::installed().sound);
}

} // namespace tarnvale::platform
