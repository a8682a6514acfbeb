#pragma once

#include "core/mod.h"
#include "downloads/download.h"
#include "platform/httprequest.h"
#include "ui/window.h"

#include <QWidget>
#include <optional>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace tarnvale {

// The download window: shows one in-program download of a mod file (download/download.h),
// its progress and how it ended. Meanwhile the window says when it is reconnecting after a drop.
class dlwindow : public Window<QWidget> {
    Q_OBJECT
public:
    explicit dlwindow(QWidget *parent = nullptr);
    ~dlwindow() override;

    // What the main window's Download does once the window is visible: abandons a
    // transfer in flight, starts `mod`'s into the download folder and shows its file name in
    // `EditField1`. A file name that would leave the download folder is refused with a message
    // before anything else; a folder or file that cannot be written is reported by a message
    // naming the path and the reason. Either closes the window unless an earlier transfer is
    // still running in it. When the mod lists its file's size and SHA-256, the file is kept
    // only when both match.
    void start(const Mod &mod);
    void start(const QString &author, const QString &file) { start(Mod::fromTexts(author, file)); }

    // The waits before the retries of a dropped transfer, from the next start() on (tests
    // shorten them).
    void setRetryWaits(const std::array<int, download::Resumption::maxRetries> &waitsMs);
    bool isReconnecting() const;
    // The transfer the window shows.
    download::Download *download() const { return m_download; }
    // The mod of the transfer in flight, as it was when it started.
    const Mod &requestedMod() const;

    // Controls.
    QLabel *StaticText1;
    QProgressBar *pbar;
    QLineEdit *EditField1;
    QPushButton *dlstop;
    platform::HttpRequest *socket; // the transfer's request object

    // Handlers.
    void download_Progress(qint64 received, qint64 total);
    void download_Reconnecting(bool on);
    void download_Finished(const download::Outcome &outcome);
    void download_TargetTaken(const QString &path);
    void dlstop_Action();

protected:
    // The close box, like Cancel, abandons the transfer and leaves no file.
    void closeEvent(QCloseEvent *event) override;
    // The keyboard starts on the file name, not on Cancel: a Return meant for the list that
    // opened the window must not stop the download it started.
    void showEvent(QShowEvent *event) override;

private:
    QString usualTitle() const;
    QString keptText(const download::Outcome &outcome) const;
    // Replace (0), Keep Both (1) or Cancel, for a file that stands at the download's name.
    int askSameName(const QString &folder, const QString &file);
    // A message, then the window closed; unless a new transfer has started in it meanwhile.
    void tellAndClose(const QString &text);
    // Asks whether the browser should fetch the file instead, and closes the window; unless a
    // new transfer has started in it while the question was up.
    void offerBrowser(const QString &question);
    QString serviceAddress() const;

    download::Download *m_download;
    QString m_folder;         // the download folder of the transfer
    int m_shownPercent = -1;  // the figure in the title; -1 while it shows none
    quint64 m_generation = 0; // changes with every start(), to notice one during a modal box
};

// The open download window, or a new one belonging to `owner`.
namespace instance {
inline tarnvale::dlwindow *dlwindow(QWidget *owner = nullptr)
{
    return openOrCreate<tarnvale::dlwindow>(owner);
}
} // namespace instance

} // namespace tarnvale
