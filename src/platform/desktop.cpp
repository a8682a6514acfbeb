#include "platform/desktop.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

namespace tarnvale::platform {

void DesktopBrowser::openUrl(const QString &url, std::function<void()> failed)
{
    // Tolerant mode keeps the address as the catalogue wrote it; the opener gets it encoded,
    // as one argument that cannot be taken for an option.
    const QUrl address(url, QUrl::TolerantMode);
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty() || !address.isValid() || address.scheme().isEmpty()) {
        if (!QDesktopServices::openUrl(address))
            failed();
        return;
    }
    auto *process = new QProcess(qApp);
    process->setProgram(opener);
    process->setArguments({QString::fromLatin1(address.toEncoded())});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel); // its reasons, for a terminal

    // The failure is told once, and only while the opener is watched.
    auto watching = std::make_shared<bool>(true);
    auto fail = [watching, failed = std::move(failed)] {
        if (std::exchange(*watching, false))
            failed();
    };
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, fail](QProcess::ProcessError error) {
                         if (error == QProcess::FailedToStart) {
                             fail();
                             process->deleteLater();
                         }
                     });
    QObject::connect(process, &QProcess::finished, process,
                     [process, fail](int code, QProcess::ExitStatus status) {
                         if (status != QProcess::NormalExit || code != 0)
                             fail();
                         process->deleteLater();
                     });
    QTimer::singleShot(watchMs, process, [watching] { *watching = false; });
    process->start();
}

int boxMinimumWidth(const QString &title, const QFont &font)
{
    // The window manager draws the title beside the box's own icon and its close, minimise
    // and maximise buttons; a box only as wide as a short text would cut the title.
    const int decorations = 4 * 28 + 24;
    return QFontMetrics(font).horizontalAdvance(title) * 3 / 2 + decorations;
}

QPoint placedOver(const QRect &over, const QSize &size, const QRect &screen)
{
    QPoint at = over.center() - QPoint(size.width() / 2, size.height() / 2) + QPoint(1, 1);
    if (screen.isValid()) {
        at.setX(std::max(screen.left(), std::min(at.x(), screen.right() + 1 - size.width())));
        at.setY(std::max(screen.top(), std::min(at.y(), screen.bottom() + 1 - size.height())));
    }
    return at;
}

namespace {
// Places a box over the middle of the window that raised it, wholly on that window's screen.
// The box takes its final size only while it is being shown, after the show event and before
// it reaches the screen.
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
            const QScreen *screen = window->screen();
            box->move(placedOver(window->frameGeometry(), box->frameGeometry().size(),
                                 screen ? screen->availableGeometry() : QRect()));
        }
        return false;
    }
};

// A box raised without a window of its own (the settings store's, or one that outlived the
// window that asked) belongs to the window the user is looking at, so that it does not open in
// a corner of the screen.
QWidget *ownerOf(QWidget *parent)
{
    return parent ? parent : QApplication::activeWindow();
}

// Runs a box. It lives on the heap: its parent window may be closed and deleted while the box
// is up (a transfer ends meanwhile), and then takes the box with it.
template <class Box> int runBox(Box *made)
{
    QPointer<Box> box = made;
    box->installEventFilter(new CentreOverParent(box));
    const int answer = box->exec();
    delete box.data();
    return answer;
}

int runMessageBox(QMessageBox::Icon icon, const QString &title, const QString &text,
                  QMessageBox::StandardButtons buttons, QWidget *parent)
{
    auto *box = new QMessageBox(icon, title, text, buttons, ownerOf(parent));
    box->setTextFormat(Qt::PlainText);
    if (auto *grid = qobject_cast<QGridLayout *>(box->layout())) {
        grid->addItem(new QSpacerItem(boxMinimumWidth(title, box->font()), 0, QSizePolicy::Minimum,
                                      QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    return runBox(box);
}

// The address that could not be opened, to select or to copy with one press.
class UnopenedBox : public QDialog {
public:
    UnopenedBox(const QString &url, QWidget *parent) : QDialog(parent)
    {
        setObjectName(QStringLiteral("unopened"));
        setWindowTitle(QCoreApplication::applicationName());
        auto *text = new QLabel(QStringLiteral("The web browser could not be opened for this "
                                               "address. To open it yourself, copy it into a "
                                               "browser:"),
                                this);
        text->setObjectName(QStringLiteral("unopenedtxt"));
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);

        auto *address = new QLineEdit(url, this);
        address->setObjectName(QStringLiteral("address"));
        address->setReadOnly(true);
        address->setCursorPosition(0); // a long address shows its beginning
        address->setAccessibleName(QStringLiteral("Address"));
        address->setMinimumWidth(std::min(address->fontMetrics().horizontalAdvance(url) + 16, 480));

        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
        auto *copy =
            buttons->addButton(QStringLiteral("Copy Address"), QDialogButtonBox::ActionRole);
        copy->setObjectName(QStringLiteral("copybtn"));
        // Copying leaves the box up (an action button closes nothing), and says it was done.
        connect(copy, &QPushButton::clicked, this, [copy, url] {
            QGuiApplication::clipboard()->setText(url);
            copy->setText(QStringLiteral("Address Copied"));
        });
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

        auto *layout = new QVBoxLayout(this);
        layout->addWidget(text);
        layout->addWidget(address);
        layout->addWidget(buttons);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        copy->setFocus();
    }
};
} // namespace

void DesktopDialogs::message(QWidget *parent, const QString &text)
{
    // Titled with the program's name: the box belongs to no window title of its own.
    runMessageBox(QMessageBox::NoIcon, QCoreApplication::applicationName(), text, QMessageBox::Ok,
                  parent);
}

bool DesktopDialogs::question(QWidget *parent, const QString &title, const QString &text)
{
    return runMessageBox(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                         parent) == QMessageBox::Yes;
}

int DesktopDialogs::choose(QWidget *parent, const QString &title, const QString &text,
                           const QStringList &buttons)
{
    auto *box =
        new QMessageBox(QMessageBox::Question, title, text, QMessageBox::NoButton, ownerOf(parent));
    box->setTextFormat(Qt::PlainText);
    QList<QAbstractButton *> made;
    for (qsizetype i = 0; i < buttons.size(); ++i) {
        const bool cancels = i == buttons.size() - 1;
        made.append(box->addButton(buttons[i],
                                   cancels ? QMessageBox::RejectRole : QMessageBox::AcceptRole));
    }
    if (!made.isEmpty()) {
        box->setDefaultButton(qobject_cast<QPushButton *>(made.last()));
        box->setEscapeButton(made.last());
    }
    QPointer<QMessageBox> guard = box;
    box->installEventFilter(new CentreOverParent(box));
    box->exec();
    const qsizetype chosen = guard ? made.indexOf(guard->clickedButton()) : -1;
    delete guard.data();
    return int(chosen < 0 ? buttons.size() - 1 : chosen);
}

void DesktopDialogs::unopened(QWidget *parent, const QString &url)
{
    runBox(new UnopenedBox(url, ownerOf(parent)));
}

QString DesktopDialogs::pickFolder(QWidget *parent, const QString &title, const QString &start)
{
    auto *picker = new QFileDialog(ownerOf(parent), title, start);
    picker->setObjectName(QStringLiteral("folderpicker"));
    picker->setFileMode(QFileDialog::Directory);
    picker->setOption(QFileDialog::ShowDirsOnly);
    QString chosen;
    QObject::connect(picker, &QFileDialog::fileSelected, picker,
                     [&chosen](const QString &path) { chosen = path; });
    runBox(picker);
    return chosen;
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

void openInBrowser(QWidget *parent, const QString &url)
{
    QPointer<QWidget> asked = parent;
    browser().openUrl(url, [asked, url] { dialogs().unopened(asked.data(), url); });
}

} // namespace tarnvale::platform
