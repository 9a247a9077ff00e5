#pragma once

#include <QIcon>
#include <QPixmap>

namespace trel::ui::images {

// The main window's 24 x 24 image list: 0 start, 1 start disabled, 2 stop, 3 stop disabled.
QPixmap mainImage(int index);
// Image 0 of the tray image list: the built-in application and tray icon.
QIcon applicationIcon();
// The built-in side picture of the main window.
QPixmap sidePicture(QSize size);

} // namespace trel::ui::images
