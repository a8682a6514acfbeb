#pragma once

#include "ui/window.h"

#include <QLabel>
#include <QPixmap>
#include <QString>
#include <QWidget>

class QFrame;
class QPushButton;

namespace tarnvale {

namespace aboutbox {
// The logo, loaded from the program's resources on first use and kept for the run; every
// About window shows this one picture.
const QPixmap &logo2();
// The credits: twelve lines separated by carriage returns.
QString credits();
} // namespace aboutbox

// A picture that reports a press of the mouse on it, without taking the press. From the
// keyboard it is a button: Tab reaches it, Enter or Space press it, and screen readers see a
// button they can press.
class ImageWell : public QLabel {
    Q_OBJECT
public:
    explicit ImageWell(QWidget *parent = nullptr);
    // A press from the keyboard or a screen reader: reported at the picture's middle.
    void press();

signals:
    void mouseDown(int x, int y);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};

// The About window: the program's name, its logo and the credits.
class about : public Window<QWidget> {
    Q_OBJECT
public:
    explicit about(QWidget *parent = nullptr);

    // Controls, in the order they are created.
    QLabel *StaticText1;
    ImageWell *ImageWell1;
    QPushButton *donebtn;
    QLabel *StaticText2;
    QFrame *Separator1;

    // Handlers. A press on the logo opens the site and is not claimed.
    bool ImageWell1_MouseDown(int x, int y);
    void donebtn_Action();
};

// The open About window, or a new one belonging to `owner`.
namespace instance {
inline tarnvale::about *about(QWidget *owner = nullptr)
{
    return openOrCreate<tarnvale::about>(owner);
}
} // namespace instance

} // namespace tarnvale
