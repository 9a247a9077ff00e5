/*
 * Small builders for settings dialogs: captions that carry object names, and a two-column grid of
 * caption and field rows.
 */
#include "ui/common/DialogRows.h"

#include <QGridLayout>
#include <QLabel>

namespace trel::ui {

QLabel* namedLabel(QWidget* parent, const char* name, const QString& text)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

int addCaptionedRows(QGridLayout* grid, std::initializer_list<std::pair<QLabel*, QWidget*>> rows, int firstRow)
{
    int row = firstRow;
    // An empty list leaves the grid unchanged and returns firstRow.
    for (const auto& [caption, field] : rows) {
        caption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(caption, row, 0);
        grid->addWidget(field, row, 1);
        ++row;
    }
    return row;
}

} // namespace trel::ui
