#pragma once

class QWidget;

namespace tolvaro::overlay {

// Shows the top-level `window` above the other windows without giving it the
// keyboard focus: the program the user is in (a player, a game) keeps its
// keys. A click into the window still activates it, as any window.
void show_without_focus(QWidget& window);
// Brings the shown `window` to the top of the stack, leaving the focus where it is.
void raise_without_focus(QWidget& window);

}  // namespace tolvaro::overlay
