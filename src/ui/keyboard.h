#pragma once

#include <QList>
#include <QString>
#include <initializer_list>
#include <utility>

class QWidget;

// Reaching every window from the keyboard and from screen readers, without adding or moving
// a control.
namespace tarnvale::keyboard {

// Installs what screen readers need of the program's windows and controls beyond the
// toolkit's own interfaces; once, before any window is made. The main window is a frame and
// every other window a dialog, each named by its title; a popup menu is named by what it is
// for, its rows are its children and its current row is the one selected among them.
void installAccessibility();

// The window's own controls that Tab can reach (named ones, not the parts inside them), in
// reading order: top to bottom by rows, left to right within a row. A control belongs to
// the row of the control above it while its middle lies within that control's height.
QList<QWidget *> readingOrder(QWidget *window);

// Makes Tab visit the controls in reading order.
void orderTabs(QWidget *window);

// The control that takes the keyboard when the window opens: the first in reading order that
// is enabled and is not a read-only text field, or null when there is none.
QWidget *firstUseful(QWidget *window);

// Names controls for screen readers, each found by its object name: the caption of its label,
// or a short phrase for a control with neither label nor caption.
void name(QWidget *window, std::initializer_list<std::pair<const char *, QString>> names);

} // namespace tarnvale::keyboard
