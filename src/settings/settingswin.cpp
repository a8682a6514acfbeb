#include "settings/settingswin.h"

#include "downloads/transfer.h"
#include "platform/platform.h"
#include "settings/folders.h"
#include "settings/settingsstore.h"
#include "ui/application.h"
#include "ui/controls.h"
#include "ui/keyboard.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace tarnvale {

using controls::button;
using controls::place;

namespace settings {
// The store's boxes have no parent: the settings window tells them from its own that way.
QString loadIntoApp(QString *toldFolder)
{
    const Loaded loaded = load();
    if (!loaded.error.isEmpty())
        platform::dialogs().message(nullptr, loaded.error);
    applyToApp(loaded.values);
    const bool tell = !toldFolder || *toldFolder != loaded.unusableFolder;
    if (toldFolder)
        *toldFolder = loaded.unusableFolder;
    if (tell && !loaded.unusableFolder.isEmpty())
        platform::dialogs().message(nullptr, loaded.unusableFolder);
    return loaded.line;
}

void applyToApp(const Values &values)
{
    App()->dlto = values.dlto;
    App()->medl = values.medl;
    App()->alertdl = values.alertdl;
}

bool saveOrTell(const Values &values)
{
    const QString error = save(values);
    if (error.isEmpty())
        return true;
    platform::dialogs().message(nullptr, error);
    return false;
}
} // namespace settings

namespace {
// Whether a load reads the file, or creates it, without having to complain.
bool loadable()
{
    const QFileInfo info(settings::filePath());
    if (!info.exists())
        return QFileInfo(info.absolutePath()).isWritable();
    QFile file(info.filePath());
    return file.open(QIODevice::ReadOnly);
}

// The folder a name in the field stands for, as the download resolves it.
QString resolved(const QString &name)
{
    return download::resolveFolder(platform::machine().downloadsBase(), name);
}

} // namespace

settingswin::settingswin(QWidget *parent) : Window<QWidget>(parent)
{
    nameAfterClass(this);
    setWindowTitle(QStringLiteral("Tarnvale 2 :: Settings"));
    setFixedSize(320, 143);
    controls::useLayoutFont(this);

    dlto = place<QLineEdit>(this, "dlto", 103, 14, 191, 22);
    dlto->setText(QStringLiteral("Mod Downloads"));

    StaticText1 = controls::label(this, "StaticText1", QStringLiteral("Download files to:"), 11, 14,
                                  86, 20, Qt::AlignRight | Qt::AlignVCenter);
    controls::fitCaption(StaticText1, true);

    medl =
        controls::checkBox(this, "medl", QStringLiteral("Download using program"), 20, 37, 137, 20);
    medl->setChecked(true);

    okbtn = button(this, "okbtn", QStringLiteral("Ok"), 270, 121, 42, 20);
    connect(okbtn, &QPushButton::clicked, this, &settingswin::okbtn_Action);

    alertdl = controls::checkBox(
        this, "alertdl", QStringLiteral("Alert me when a download is done"), 20, 61, 182, 20);
    alertdl->setChecked(true);

    // Under the field's right end, right of the check boxes' captions: no specified control
    // moves. The keyboard reaches it in reading order, after "Download using program".
    browsebtn = button(this, "browsebtn", QStringLiteral("Browse..."), 224, 39, 70, 22);
    connect(browsebtn, &QPushButton::clicked, this, &settingswin::browsebtn_Action);

    // Screen readers: the field by its label's caption, without the colon.
    keyboard::name(this, {{"dlto", QStringLiteral("Download files to")}});
}

bool settingswin::event(QEvent *event)
{
    if (event->type() == QEvent::WindowDeactivate) {
        // Its own boxes, and the settings store's, which have no parent.
        const QWidget *modal = QApplication::activeModalWidget();
        m_awayInOwnBox = modal && (modal->parentWidget() == this || !modal->parentWidget());
    } else if (event->type() == QEvent::WindowActivate) {
        if (!std::exchange(m_awayInOwnBox, false))
            Activate();
    }
    return Window<QWidget>::event(event);
}

void settingswin::Activate()
{
    // A file that cannot be read is reported once. Its message box hands the activation back
    // to this window when dismissed, and reporting it again then would never end.
    if (!loadable()) {
        if (m_toldUnreadable)
            return;
        m_toldUnreadable = true;
    } else {
        m_toldUnreadable = false;
    }
    rawdata = settings::loadIntoApp(&m_toldFolder);
    dlto->setText(App()->dlto);
    medl->setChecked(App()->medl);
    alertdl->setChecked(App()->alertdl);
}

void settingswin::okbtn_Action()
{
    // A name the line cannot hold, then a folder downloads could not be written into: either is
    // said, and the window stays open with what the user typed.
    QString problem = settings::folderNameProblem(dlto->text());
    if (problem.isEmpty())
        problem = settings::folderWriteProblem(resolved(dlto->text()));
    if (!problem.isEmpty()) {
        platform::dialogs().message(this, problem);
        return;
    }
    // A file that could not be written has been reported; the window stays open with what
    // the user typed.
    const settings::Values values{dlto->text(), medl->isChecked(), alertdl->isChecked()};
    if (!settings::saveOrTell(values))
        return;
    // What was saved is in force at once: the next download goes to the new folder without
    // the settings being opened again. The folder holds no ";" (refused above), so these are
    // exactly the values a load of the file just written gives.
    settings::applyToApp(values);
    const AfterModal self(this);
    platform::dialogs().message(this, QStringLiteral("Settings Saved"));
    if (self.exists())
        close();
}

void settingswin::browsebtn_Action()
{
    QDir start(resolved(dlto->text()));
    while (!start.exists() && !start.isRoot())
        start.setPath(QFileInfo(start.path()).absolutePath());
    const QString chosen = platform::dialogs().pickFolder(this, QStringLiteral("Download files to"),
                                                          QDir::toNativeSeparators(start.path()));
    if (!chosen.isEmpty())
        dlto->setText(QDir::toNativeSeparators(chosen));
}

} // namespace tarnvale
