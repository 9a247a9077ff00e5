#include "ui/common/WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace trel::ui {

QPoint centredPosition(QSize size, std::optional<QRect> ownerFrame, QRect screenArea)
{
    const QPoint centre = ownerFrame ? ownerFrame->center() : screenArea.center();
    QPoint corner(centre.x() - (size.width() - 1) / 2, centre.y() - (size.height() - 1) / 2);
    // Inside the screen; a window larger than the screen keeps its top-left corner on it.
    corner.setX(std::max(screenArea.left(), std::min(corner.x(), screenArea.right() + 1 - size.width())));
    corner.setY(std::max(screenArea.top(), std::min(corner.y(), screenArea.bottom() + 1 - size.height())));
    return corner;
}

void centreOnOwner(QWidget& window)
{
    const QWidget* owner = window.parentWidget() ? window.parentWidget()->window() : nullptr;
    // A minimized or hidden owner has no place on the screen to centre on.
    const bool ownerShown = owner && owner->isVisible() && !owner->isMinimized();
    const QScreen* screen = owner ? owner->screen() : window.screen();
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    if (!screen) {
        return;
    }
    window.move(centredPosition(window.frameGeometry().size(),
                                ownerShown ? std::optional(owner->frameGeometry()) : std::nullopt,
                                screen->availableGeometry()));
}

} // namespace trel::ui
