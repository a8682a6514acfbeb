#pragma once

#include "protocol/protocol.h"

#include <QDateTime>

namespace tarnvale {

// Where the main window's mod list stands. The window's list area follows from it alone: the
// wheel, whether the popup can be used and which row it shows, and the sentence about a kept
// list.
struct FetchState {
    enum class Kind {
        Idle,        // nothing fetched yet
        Fetching,    // `list` is on its way
        Showing,     // `list` as the catalogue sent it
        ShowingKept, // `list` as it was kept at `keptWhen`, the catalogue out of reach
        Failed,      // the fetch of `list` failed or was abandoned; the list is empty
    };
    Kind kind = Kind::Idle;
    const protocol::ModList *list = nullptr; // none when Idle, or a list no fetch asked for
    QDateTime keptWhen;                      // ShowingKept only

    bool operator==(const FetchState &) const = default;
};

// The popup's row in a state: the edition fetched or shown. With no list on screen, the heading
// of the group last asked for, so that picking the same edition again fetches it again.
constexpr int popupRow(const FetchState &state)
{
    constexpr int pcHeading = 0;
    constexpr int xboxHeading = 3;
    if (!state.list)
        return pcHeading;
    switch (state.kind) {
    case FetchState::Kind::Fetching:
    case FetchState::Kind::Showing:
    case FetchState::Kind::ShowingKept:
        return state.list->row;
    case FetchState::Kind::Failed:
        return state.list->row < xboxHeading ? pcHeading : xboxHeading;
    case FetchState::Kind::Idle:
        break;
    }
    return pcHeading;
}

} // namespace tarnvale
