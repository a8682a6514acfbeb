#pragma once

#include "core/mod.h"
#include "downloads/resume.h"
#include "downloads/transfer.h"
#include "platform/httprequest.h"
#include "protocol/modentry.h"
#include "ui/window.h"

#include <QTimer>
#include <QWidget>
#include <optional>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace tarnvale {

// The download window: one in-program download of a mod file. The body is streamed
// into a temporary file beside "<modfile>" in the download folder as it arrives and renamed onto
// `modfile` only when the transfer has ended and passed the checks; memory stays flat whatever the
// size. When the catalogue lists the file's size and SHA-256, the body is hashed as it is written
// and kept only when both match. A connection that drops during a 200 reply with a
// Content-Length is tried again after a wait, for the rest of the file (download/resume.h);
// meanwhile the window says that it is reconnecting.
class dlwindow : public Window<QWidget> {
    Q_OBJECT
public:
    explicit dlwindow(QWidget *parent = nullptr);
    ~dlwindow() override;

    // What the main window's Download does once the window is visible: abandons a
    // transfer in flight, keeps `mod` for this download, GETs its lower-cased upload address on
    // `socket` and shows its file name in `EditField1`. A file name that would leave the
    // download folder is refused with a message before any request; a folder or file that
    // cannot be written is reported by a message naming the path and the reason. Either closes
    // the window unless an earlier transfer is still running in it. When the mod lists its
    // file's size and SHA-256, the file is kept only when both match.
    void start(const Mod &mod);
    void start(const QString &author, const QString &file) { start(Mod::fromTexts(author, file)); }

    // The waits before the retries of a dropped transfer, from the next start() on (tests
    // shorten them).
    void setRetryWaits(const std::array<int, download::Resumption::maxRetries> &waitsMs);
    // Whether the window is waiting to reconnect, or reconnecting, after a drop.
    bool isReconnecting() const { return m_reconnecting; }

    // The mod of the transfer in flight, as it was when it started.
    const Mod &requestedMod() const { return m_mod; }

    // Controls.
    QLabel *StaticText1;
    QProgressBar *pbar;
    QLineEdit *EditField1;
    QPushButton *dlstop;
    platform::HttpRequest *socket;

    // Handlers.
    void socket_HeadReceived(const platform::HttpReply &head);
    void socket_ReceiveProgress(qint64 received, qint64 total, QByteArrayView piece);
    void socket_PageReceived(const platform::HttpReply &reply);
    void socket_Error(int code);
    void dlstop_Action();

protected:
    // The close box, like Cancel, abandons the transfer and leaves no file.
    void closeEvent(QCloseEvent *event) override;

private:
    void abandon();
    void finish(const platform::HttpReply &reply);
    void retryLater();
    void retry();
    void showReconnecting(bool on);
    QString usualTitle() const;
    // Ends the transfer after a failure: no file kept, a message, the window closed.
    void failWith(const QString &text);
    // Asks whether the browser should fetch the file instead, and closes the window; unless a
    // new transfer has started in it while the question was up.
    void offerBrowser(const QString &question);
    QString link() const;

    Mod m_mod;
    download::PartFile m_part;
    download::HtmlSniffer m_sniffer;
    std::array<int, download::Resumption::maxRetries> m_retryWaits =
        download::Resumption::defaultWaitsMs;
    download::Resumption m_resume;
    QTimer m_retryTimer;
    bool m_reconnecting = false;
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
