/*
 * Builds the About dialog: a white band with the product name and version line, a one-pixel dark
 * rule under it, the date line on the pale body, and a button that accepts the dialog. Every child
 * is placed at fixed coordinates worked out from the dialog's fixed 380 by 210 size. The version
 * and date texts are set on each show. The dialog is centred on its owner only when the program
 * itself asked for the show.
 */
#include "ui/about/Utrelabout.h"

#include "ui/common/WindowPlacement.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace trel::ui {
namespace {

// The named Windows fonts first; where they are missing the platform's CJK fallback takes over.
QFont namedFont(const QString& family, int pixelSize)
{
    QFont font;
    // Qt tries the families in this order, so the named font wins wherever it is installed.
    font.setFamilies({family, QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Serif CJK SC")});
    font.setPixelSize(pixelSize);
    return font;
}

} // namespace

TFrmtrelabout::TFrmtrelabout(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("TFrmtrelabout"));
    // The size must be fixed first, since every child below reads width() and height(); the button
    // lands at x 380 - 110 = 270, y 210 - 46 = 164.
    setFixedSize(380, 210);
    setAutoFillBackground(true);
    QPalette body = palette();
    body.setColor(QPalette::Window, QColor(237, 246, 249));
    setPalette(body);

    auto* band = new QFrame(this);
    band->setObjectName(QStringLiteral("band"));
    band->setAutoFillBackground(true);
    QPalette white = band->palette();
    white.setColor(QPalette::Window, Qt::white);
    band->setPalette(white);
    // The band covers the top 90 pixels; the rule sits at y 90, just below it.
    band->setGeometry(0, 0, width(), 90);

    Label2 = new QLabel(QStringLiteral("岚拓网格服务器"), band);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setFont(namedFont(QStringLiteral("微软雅黑"), 24));
    Label2->setGeometry(20, 12, width() - 40, 40);

    lbltype = new QLabel(band);
    lbltype->setObjectName(QStringLiteral("lbltype"));
    lbltype->setFont(namedFont(QStringLiteral("宋体"), 12));
    lbltype->setStyleSheet(QStringLiteral("color: black;"));
    lbltype->setGeometry(22, 58, width() - 44, 20);

    auto* line = new QFrame(this);
    line->setObjectName(QStringLiteral("line"));
    line->setGeometry(0, 90, width(), 1);
    line->setAutoFillBackground(true);
    QPalette lineColour = line->palette();
    lineColour.setColor(QPalette::Window, QColor(76, 86, 130));
    line->setPalette(lineColour);

    lbldate = new QLabel(this);
    lbldate->setObjectName(QStringLiteral("lbldate"));
    lbldate->setFont(namedFont(QStringLiteral("宋体"), 12));
    lbldate->setStyleSheet(QStringLiteral("color: black;"));
    lbldate->setGeometry(22, 106, width() - 44, 20);

    Button1 = new QPushButton(QStringLiteral("确定"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(width() - 110, height() - 46, 90, 30);
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });

    FormCreate();
}

void TFrmtrelabout::FormCreate()
{
    setWindowTitle(QStringLiteral("关于"));
}

void TFrmtrelabout::showEvent(QShowEvent* event)
{
    FormShow();
    // Show events sent by the window system are not re-centred, so only a show the program asked
    // for moves the dialog.
    if (!event->spontaneous()) {
        centreOnOwner(*this);
    }
    QDialog::showEvent(event);
}

void TFrmtrelabout::FormShow()
{
    lbltype->setText(AboutVersionText);
    lbldate->setText(AboutDateText);
}

void TFrmtrelabout::Button1Click()
{
    accept();
}

} // namespace trel::ui
