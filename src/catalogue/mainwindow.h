#pragma once

#include "catalogue/fetchstate.h"
#include "catalogue/keptlists.h"
#include "catalogue/modentries.h"
#include "catalogue/modmarks.h"
#include "platform/httprequest.h"
#include "protocol/form.h"
#include "protocol/modentry.h"
#include "submission/submission.h"
#include "ui/window.h"

#include <QMainWindow>

class QAction;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTreeView;

namespace tarnvale {

class BusyWheel;
class ModsModel;

// The main window: pick an edition, see its mods, download one, report problems, and reach
// the other windows. Its one request object carries the list fetches and the reports.
class main : public Window<QMainWindow> {
    Q_OBJECT
public:
    explicit main(QWidget *parent = nullptr);
    ~main() override;

    // Posts a form to the service's request script on `socket`; the answer is shown in
    // `phptxt`. A list fetch still in flight is abandoned.
    void postToRequestScript(const protocol::Form &form);
    // Shows the answer of a post to the request script.
    void showReply(const QByteArray &body);
    // Tells the user that a request to `url` failed: "Error: " and the code, then the
    // service's address and the reason in plain words.
    void showError(int code, const QString &url);
    // Takes over the request of a submission from the Get Listed window: its answer is shown
    // in `phptxt`, a failure as "Error: " and the code. Not socket_Error: that one also ends a
    // list fetch in flight on `socket`, which the submission does not touch. The entry is
    // kept should the service not take it.
    void takeSubmission(platform::HttpRequest *request, const submission::Entry &entry);

    QAction *brokenlinkmenu() const;

    // The entries of the last mod list received. Row i of `mods` shows entry i until the list
    // is sorted by a column; the model says which entry a row shows.
    ModEntries items;
    // The mod selected last (kept when the selection goes away): its author and file name are
    // `modauthor` and `modfile`.
    const Mod &selectedMod() const { return m_mod; }
    QString modauthor() const { return m_mod.author; }
    QString modfile() const { return m_mod.file; }

    // Controls, in the order they are created.
    platform::HttpRequest *socket;
    QPushButton *sitebtn;
    QPushButton *getlistedbtn;
    BusyWheel *loaderwheel;
    QComboBox *gameselect;
    QTreeView *mods;
    QPushButton *downloadbtn;
    QPlainTextEdit *phptxt;
    QPushButton *utilsbtn;
    QLineEdit *findtxt; // finds a mod in the list as the player types

    // Handlers.
    void sitebtn_Action();
    void getlistedbtn_Action();
    void utilsbtn_Action();
    void gameselect_Change();
    // The edition picked again from the popup while its kept list is shown: fetched again.
    void gameselect_Activated(int row);
    void socket_PageReceived(const platform::HttpReply &reply);
    void socket_Error(int code);
    void mods_Change();
    // A double-click or Return on a row: what "Download" does, for that row's mod.
    void mods_Activated(const QModelIndex &index);
    void downloadbtn_Action();
    // The text of `findtxt` changed: the list shows the mods that hold it, once found.
    void findtxt_Change();
    // The rows of the find field's text are shown: the selection is kept when its mod still
    // shows.
    void mods_Filtered();
    // Ctrl+F: the find field, its text selected for typing over.
    void _findmenu_Action();
    void _aboutbtn_Action();
    void _getlistedmenubtn_Action();
    void _reportbug_Action();
    void _brokenlinkmenu_Action();
    void _badmodmenu_Action();
    void _settingsbtn_Action();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Coming back to the window (from the settings, a download or another program): the marks
    // are looked at again.
    void changeEvent(QEvent *event) override;
    // Closing the window ends the program: a download still running asks first.
    void closeEvent(QCloseEvent *event) override;

private:
    void Open();
    void setUpMods();
    void connectMenu();
    void openGetListed();
    // The submission the service did not take, which the next Get Listed window offers again.
    submission::Unsent m_unsent;
    // The entry of the selected row; -1 when none is selected.
    qsizetype selectedEntry() const;
    // The wheel turns while a list is fetched or sorted.
    void updateWheel();
    bool isFetching() const { return m_fetch.kind == FetchState::Kind::Fetching; }
    // Moves the list area to a new state and shows it; the rows are the caller's.
    void setFetch(FetchState next);
    // The popup, the wheel and the kept list's sentence as the state has them.
    void showFetch();
    // A fetch failed or was abandoned: the edition's last good list when one is kept, with a
    // sentence in `phptxt` saying from when it is; otherwise an empty list.
    void fetchFailed();
    void postReport(std::string_view action, bool withLink);
    // The marks of the mods shown, against the download folder as the settings name it.
    void lookForMarks();
    // Whether the running download, if any, may be stopped for `instead` ("quit", "download
    // X.zip instead"): asks, naming its file and how much of it has arrived. True when none runs.
    bool mayStopDownload(const QString &instead);

    ModsModel *m_model;
    Mod m_mod;
    KeptLists m_kept;
    DownloadMarks *m_marks;
    // The entry selected when the rows were last made anew; -1 after a new list.
    qsizetype m_selectedBeforeReset = -1;
    FetchState m_fetch;
    // `phptxt` holds the kept list's sentence (no reply of the service has replaced it).
    bool m_sentenceShown = false;
};

// The open main window, or a new one.
namespace instance {
inline tarnvale::main *main()
{
    return openOrCreate<tarnvale::main>();
}
} // namespace instance

} // namespace tarnvale
