#pragma once

#include <QString>

#include <initializer_list>
#include <utility>

class QGridLayout;
class QLabel;
class QWidget;

namespace trel::ui {

// A caption with an object name (the settings dialogs' captions keep their historic names).
QLabel* namedLabel(QWidget* parent, const char* name, const QString& text);

// Puts the captions, right-aligned, in column 0 and their fields in column 1 of the grid, one
// pair a row from `firstRow` on; returns the row after the last.
int addCaptionedRows(QGridLayout* grid, std::initializer_list<std::pair<QLabel*, QWidget*>> rows, int firstRow = 0);

} // namespace trel::ui
