#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <optional>

class QWidget;

namespace trel::ui {

// Top-left corner that centres a window of `size` on `ownerFrame`, or on `screenArea` when there
// is no owner on screen, kept inside `screenArea` as far as the window fits.
QPoint centredPosition(QSize size, std::optional<QRect> ownerFrame, QRect screenArea);

// Moves a top-level window to the centre of its owner (its parent's window) when the owner is
// on screen; with the owner minimized, hidden or absent, to the centre of the screen it is on.
void centreOnOwner(QWidget& window);

} // namespace trel::ui
