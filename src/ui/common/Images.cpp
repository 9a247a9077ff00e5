/*
 * Draws the manager's built-in pictures in code with QPainter, on pixmaps that blank fills with
 * transparency. mainImage gives the start and stop images, and applicationIcon draws a grid of
 * nodes at five sizes. sidePicture paints a gradient with faint grid lines and draws the
 * application icon on it.
 */
#include "ui/common/Images.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace trel::ui::images {
namespace {

QPixmap blank(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

} // namespace

QPixmap mainImage(int index)
{
    QPixmap pixmap = blank(24);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Indices 1 and 3 are the disabled variants and are drawn grey; indices 0 and 1 draw the
    // triangle, and any higher index draws the square.
    const bool disabled = index == 1 || index == 3;
    if (index <= 1) {
        const QColor fill = disabled ? QColor(170, 170, 170) : QColor(46, 160, 67);
        painter.setBrush(fill);
        painter.setPen(QPen(fill.darker(130), 1));
        QPainterPath triangle;
        triangle.moveTo(7, 4);
        triangle.lineTo(20, 12);
        triangle.lineTo(7, 20);
        triangle.closeSubpath();
        painter.drawPath(triangle);
    } else {
        const QColor fill = disabled ? QColor(170, 170, 170) : QColor(210, 54, 54);
        painter.setBrush(fill);
        painter.setPen(QPen(fill.darker(130), 1));
        painter.drawRoundedRect(QRectF(5, 5, 14, 14), 2, 2);
    }
    return pixmap;
}

QIcon applicationIcon()
{
    QIcon icon;
    // One pixmap for each size lets QIcon pick the nearest size instead of scaling a single image.
    for (const int size : {16, 24, 32, 48, 64}) {
        QPixmap pixmap = blank(size);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal s = size;
        painter.setBrush(QColor(36, 118, 201));
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s / 6, s / 6);
        // A small grid of nodes: the server grid.
        painter.setBrush(Qt::white);
        // Quarter-size cells put nodes at 1/4, 2/4 and 3/4 of the side; for example, size 32 gives
        // cell 8, nodes at 8, 16 and 24, and a radius of about 2.9.
        const qreal cell = s / 4;
        for (int row = 0; row < 3; ++row) {
            for (int column = 0; column < 3; ++column) {
                const qreal r = s / 14 + 0.6;
                painter.drawEllipse(QPointF(cell * (column + 1), cell * (row + 1)), r, r);
            }
        }
        // The pen width grows with the size but never drops below one pixel; size 48 gives 2.
        painter.setPen(QPen(Qt::white, qMax<qreal>(1.0, s / 24)));
        for (int i = 1; i <= 3; ++i) {
            painter.drawLine(QPointF(cell, cell * i), QPointF(cell * 3, cell * i));
            painter.drawLine(QPointF(cell * i, cell), QPointF(cell * i, cell * 3));
        }
        // The painter is ended before the pixmap is copied into the icon, so painting on it has
        // finished.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QPixmap sidePicture(QSize size)
{
    // Not filled with transparency, because the gradient below covers every pixel.
    QPixmap pixmap(size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, 0, size.height());
    gradient.setColorAt(0, QColor(36, 118, 201));
    gradient.setColorAt(1, QColor(20, 60, 120));
    painter.fillRect(pixmap.rect(), gradient);
    painter.setPen(QPen(QColor(255, 255, 255, 60), 1));
    const int step = 16;
    for (int x = step; x < size.width(); x += step) {
        painter.drawLine(x, 0, x, size.height());
    }
    for (int y = step; y < size.height(); y += step) {
        painter.drawLine(0, y, size.width(), y);
    }
    const QPixmap logo = applicationIcon().pixmap(48, 48);
    // The 48-pixel logo is centred across the width, with its middle at a third of the height; a
    // 200 × 600 picture puts it at (76, 176).
    painter.drawPixmap((size.width() - 48) / 2, size.height() / 3 - 24, logo);
    return pixmap;
}

} // namespace trel::ui::images
