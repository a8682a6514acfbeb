#!/usr/bin/python3
"""Reads the program's windows as a screen reader does, through the accessibility bus
(AT-SPI): every window's role and title, both popup menus' rows and current rows (before and
after a choice), and the state of the read-only text fields. Run by run.sh, which provides
the display and the buses.

Usage: check_atspi.py FIXTURE   (the a11y_fixture executable)
"""

import subprocess
import sys
import time

import pyatspi

results = []


def check(what, ok, detail=''):
    results.append(ok)
    print(('PASS ' if ok else 'FAIL ') + what + ((': ' + detail) if detail and not ok else ''))


def find_app(pid, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            try:
                if app is not None and app.get_process_id() == pid and app.childCount >= 6:
                    return app
            except Exception:
                pass
        time.sleep(0.2)
    return None


def walk(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def named(window, role, name):
    for node in walk(window):
        if node.getRole() == role and node.name == name:
            return node
    return None


def has(node, state):
    return node.getState().contains(state)


def rows_of(popup):
    """The popup's rows and the names of the selected ones, read from its list."""
    if popup.childCount < 1:
        return [], []
    listing = popup.getChildAtIndex(0)
    rows = [listing.getChildAtIndex(i) for i in range(listing.childCount)]
    rows = [row for row in rows if row is not None and row.getRole() != pyatspi.ROLE_TABLE_COLUMN_HEADER]
    names = [row.name for row in rows]
    selected = [row.name for row in rows if has(row, pyatspi.STATE_SELECTED)]
    try:
        selection = listing.querySelection()
        chosen = [selection.getSelectedChild(i).name for i in range(selection.nSelectedChildren)]
        if chosen != selected:
            selected = ['selection %r, states %r' % (chosen, selected)]
    except NotImplementedError:
        pass
    return names, selected


def main():
    fixture = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True)
    try:
        line = fixture.stdout.readline().strip()
        if line != 'ready':
            print('FAIL the fixture did not start: %r' % line)
            return 1

        def tell(command):
            fixture.stdin.write(command + '\n')
            fixture.stdin.flush()
            return fixture.stdout.readline().strip() == 'done'

        app = find_app(fixture.pid)
        check('the program is on the accessibility bus', app is not None)
        if app is None:
            return 1

        windows = {app.getChildAtIndex(i).name: app.getChildAtIndex(i)
                   for i in range(app.childCount)}
        expected = {
            'Tarnvale V2': 'frame',
            'Get Listed': 'dialog',
            'Tarnvale 2 :: Utilities': 'dialog',
            'Tarnvale 2 :: Settings': 'dialog',
            'Tarnvale 2 :: About': 'dialog',
            'Download :: ': 'dialog',
        }
        for title, role in expected.items():
            window = windows.get(title)
            check('window "%s" is a %s' % (title, role),
                  window is not None and window.getRoleName() == role,
                  'found %r' % {name: w.getRoleName() for name, w in windows.items()})

        main_window = windows.get('Tarnvale V2')
        getlisted = windows.get('Get Listed')
        popups = [
            (main_window, 'Game edition', 'gameselect',
             ['--PC--', 'Trial', 'Full', '--X-Box--', 'Halo', 'Halo 2'], '--PC--', 2, 'Full'),
            (getlisted, 'Map', 'mapselect', ['Alpha', 'Beta', 'Gamma'], None, 1, 'Beta'),
        ]
        for window, name, control, rows, current, choice, chosen in popups:
            popup = named(window, pyatspi.ROLE_COMBO_BOX, name) if window else None
            check('popup "%s" keeps its name' % name, popup is not None)
            if popup is None:
                continue
            names, selected = rows_of(popup)
            check('popup "%s" exposes its rows' % name, names == rows, repr(names))
            check('popup "%s" exposes its current row' % name,
                  selected == ([current] if current else []), repr(selected))
            check('popup "%s": a choice is made' % name, tell('choose %s %d' % (control, choice)))
            time.sleep(0.3)  # the events reach the bus's cache
            names, selected = rows_of(popup)
            check('popup "%s" exposes the row chosen' % name, selected == [chosen], repr(selected))
            check('popup "%s" is still named so after the choice' % name, popup.name == name,
                  popup.name)

        fields = [
            ('Tarnvale 2 :: Utilities', 'Halo version', True),
            ('Download :: ', 'File name', True),
            ('Tarnvale V2', 'Reply from the catalogue', True),
            ('Tarnvale V2', 'Find a mod', False),
            ('Tarnvale 2 :: Settings', 'Download files to', False),
        ]
        for title, name, read_only in fields:
            window = windows.get(title)
            field = named(window, pyatspi.ROLE_TEXT, name) if window else None
            check('text field "%s" is found' % name, field is not None)
            if field is None:
                continue
            check('text field "%s" is %s' % (name, 'read-only' if read_only else 'editable'),
                  has(field, pyatspi.STATE_READ_ONLY) == read_only and
                  has(field, pyatspi.STATE_EDITABLE) == (not read_only),
                  'read-only %s, editable %s' % (has(field, pyatspi.STATE_READ_ONLY),
                                                 has(field, pyatspi.STATE_EDITABLE)))
        tell('quit')
    finally:
        try:
            fixture.wait(timeout=10)
        except subprocess.TimeoutExpired:
            fixture.kill()

    failed = results.count(False)
    print('%d passed, %d failed' % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
